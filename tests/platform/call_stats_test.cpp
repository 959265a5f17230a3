/*
 * Exercises the per-method call statistics by sending real parcels through a local binder object,
 * or through a proxy over a fake connection, and comparing the recorded numbers with what the test
 * itself did. A test fills a request, calls transact(), takes a snapshot with callStatistics() and
 * picks its entry by side, interface descriptor and code. The statistics belong to the whole
 * process, so the fixture resets them before each test, and observers that delay or fail calls are
 * registered only for a scope. Snapshots are taken once the calls have returned, except where a
 * call still in flight is the subject.
 */
#include <hidl/CallStatistics.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ProcessControl.h>
#include <hidl/Status.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include <nlohmann/json.hpp>

#include "observe/CallObservers.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_TRANSACTION;
using android::hardware::BHwBinder;
using android::hardware::BinderConnection;
using android::hardware::BpHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Status;
using namespace android::hardware::details;
using namespace std::chrono_literals;

// Two descriptors, so that the same code can be sent to two interfaces and must not be added up
// under one entry.
constexpr char kDescriptor[] = "vendor.test.stats@1.0::IEcho";
constexpr char kOtherDescriptor[] = "vendor.test.stats@1.0::IOther";

// Monotonic time, so a change of the wall clock can't distort a measured duration. The seconds are
// widened before the multiplication because a 32-bit product would overflow after about two
// seconds; 2 s and 5 ns give 2,000,000,005.
int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What the handler does with a call: reply with an ok status and `extra`
// bytes, reply with an exception, or fail.
enum class Answer { kOk, kException, kTransactionFailedStatus, kFail };

// Local object whose reply is chosen by the test. The plain fields are read without the lock, so
// they must be set before the call starts; the lock guards only entered and released.
class StatusBinder : public BHwBinder {
  public:
    Answer answer = Answer::kOk;
    // Bytes appended after the status, in whole 32-bit words: 12 writes three words, and 5 would
    // round up to two words, 8 bytes.
    size_t extra = 0;
    // When set, the handler says it entered and waits to be let go.
    bool hold = false;
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

  protected:
    // Runs inside the transact() being counted. An exception is carried in the reply while the
    // return value stays OK, so the two kinds of failure reach the statistics by different routes.
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (hold) {
            std::unique_lock<std::mutex> l(lock);
            entered = true;
            changed.notify_all();
            // The wait gives up the lock, which lets the test read entered and set released. The
            // predicate covers spurious wakeups and a release that came before the wait.
            changed.wait(l, [&] { return released; });
        }
        switch (answer) {
            case Answer::kOk:
                (void)android::hardware::writeToParcel(Status::ok(), reply);
                for (size_t i = 0; i < extra; i += 4) (void)reply->writeInt32(0);
                break;
            case Answer::kException:
                (void)android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT), reply);
                break;
            case Answer::kTransactionFailedStatus:
                (void)android::hardware::writeToParcel(Status::fromStatusT(DEAD_OBJECT), reply);
                break;
            // Returns before the callback, with nothing written to the reply.
            case Answer::kFail: return BAD_VALUE;
        }
        // The callback is optional, and calling an empty one would throw.
        if (cb) cb(*reply);
        return OK;
    }
};

// A proxy's connection that fails with `result` or replies an ok status.
class FakeConnection : public BinderConnection {
  public:
    status_t result = OK;
    status_t transact(uint64_t, uint32_t, const Parcel&, Parcel* reply, uint32_t flags) override {
        // A oneway call has no reply to fill, and the caller may pass none. On a failing result
        // the reply is left untouched as well.
        if (result == OK && reply != nullptr && (flags & IBinder::FLAG_ONEWAY) == 0) {
            (void)android::hardware::writeToParcel(Status::ok(), reply);
        }
        return result;
    }
    void releaseHandle(uint64_t) override {}
};

// One call's parcels: a request with the token and `extra` bytes.
struct Call {
    // The token has to come first, because the interface is read from the start of the request.
    // The extra bytes go out as 32-bit words, so 8 adds two of them.
    explicit Call(const char* descriptor, size_t extra = 0) {
        EXPECT_EQ(data.writeInterfaceToken(descriptor), OK);
        for (size_t i = 0; i < extra; i += 4) EXPECT_EQ(data.writeInt32(1), OK);
    }
    Parcel data;
    Parcel reply;
};

// Returns a copy of the first match, so callers can pass the temporary vector from
// callStatistics() and keep the result after it is gone.
std::optional<MethodStats> find(const std::vector<MethodStats>& all, CallSide side, const std::string& descriptor,
                                uint32_t code) {
    for (const MethodStats& s : all) {
        if (s.side == side && s.interfaceDescriptor == descriptor && s.code == code) return s;
    }
    return std::nullopt;
}

// A name that is not listed counts as 0, which lets a caller add up two lists when the name stands
// in only one of them.
uint64_t countOf(const std::vector<NamedCount>& counts, const std::string& name) {
    for (const NamedCount& c : counts) {
        if (c.name == name) return c.count;
    }
    return 0;
}

// Keeps an observer registered for the lifetime of a scope, so it is removed on an early return
// from a failed assertion too. Registration uses the member, since the parameter has been moved
// from by then.
class Installed {
  public:
    explicit Installed(sp<TransactionObserver> o) : observer(std::move(o)) { addTransactionObserver(observer); }
    ~Installed() { removeTransactionObserver(observer); }

  private:
    const sp<TransactionObserver> observer;
};

// Acts on the server's kStart of calls of one code.
class ActOnServerStart : public TransactionObserver {
  public:
    ActOnServerStart(uint32_t c, CallAction a) : code(c), action(a) {}
    // Leaves the action as it was for other codes, for the client side and for later phases, so
    // unrelated calls run undisturbed.
    void onTransaction(const CallEvent& e, CallAction* out) override {
        if (e.side == CallSide::kServer && e.phase == CallPhase::kStart && e.code == code) *out = action;
    }

  private:
    const uint32_t code;
    const CallAction action;
};

class CallStatsTest : public ::testing::Test {
  protected:
    // Counts left by an earlier test in this process would otherwise add to this one's.
    void SetUp() override { resetCallStatistics(); }
    // Recording is a process-wide switch; a test that left it off would leave the following ones
    // with nothing to count.
    void TearDown() override { setCallStatisticsEnabled(true); }
};

// ==== Counts, bytes and outcomes =============================================

TEST_F(CallStatsTest, CallsBytesAndOutcomesAreCountedPerMethodAndSide) {
    struct Case {
        const char* name;
        bool proxy;  // else a local object, counted on the server side
        const char* descriptor;
        uint32_t code;
        Answer answer;
        status_t connection;  // proxy only
        int calls;
        size_t requestExtra, replyExtra;
        // What transact() returns, which is separate from the counted error: a reply with an
        // exception returns OK and still counts as an error.
        status_t expected;
        const char* error;  // the name counted, or "" for none
    };
    const Case cases[] = {
            {"local, ok", false, kDescriptor, 3, Answer::kOk, OK, 5, 8, 12, OK, ""},
            {"local, another code of that interface", false, kDescriptor, 4, Answer::kOk, OK, 2, 0, 0, OK, ""},
            {"local, another interface, same code", false, kOtherDescriptor, 3, Answer::kOk, OK, 3, 4, 0, OK, ""},
            {"local, handler fails", false, kDescriptor, 5, Answer::kFail, OK, 4, 0, 0, BAD_VALUE, "BAD_VALUE"},
            {"local, reply carries an exception", false, kDescriptor, 6, Answer::kException, OK, 3, 0, 0, OK,
             "EX_ILLEGAL_ARGUMENT"},
            {"local, reply carries a transport failure", false, kDescriptor, 7, Answer::kTransactionFailedStatus, OK, 2,
             0, 0, OK, "EX_TRANSACTION_FAILED"},
            {"local, a base method by name", false, kDescriptor, android::hidl::base::V1_0::kPingTransaction,
             Answer::kOk, OK, 1, 0, 0, OK, ""},
            {"proxy, ok", true, kDescriptor, 3, Answer::kOk, OK, 6, 16, 0, OK, ""},
            {"proxy, dead peer", true, kDescriptor, 9, Answer::kOk, DEAD_OBJECT, 2, 0, 0, DEAD_OBJECT, "DEAD_OBJECT"},
            {"proxy, unknown code", true, kDescriptor, 10, Answer::kOk, UNKNOWN_TRANSACTION, 3, 0, 0,
             UNKNOWN_TRANSACTION, "UNKNOWN_TRANSACTION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share codes, so each starts empty. Without this, the server entry for code 3 from
        // the first row would still be there when the proxy row with code 3 checks that the server
        // side has none.
        resetCallStatistics();
        sp<StatusBinder> local = new StatusBinder;
        local->answer = c.answer;
        local->extra = c.replyExtra;
        sp<FakeConnection> connection = new FakeConnection;
        connection->result = c.connection;
        // Both arms are converted to the same pointer type, as the conditional operator needs. The
        // proxy sends to the fake connection, so the local object is never called in those rows.
        sp<IBinder> target = c.proxy ? sp<IBinder>(new BpHwBinder(connection, 1)) : sp<IBinder>(local);
        size_t requestSize = 0, replySize = 0;
        for (int i = 0; i < c.calls; ++i) {
            Call call(c.descriptor, c.requestExtra);
            EXPECT_EQ(target->transact(c.code, call.data, &call.reply), c.expected);
            // Sizes are taken from the parcels, so the expected totals include the token and
            // padding without spelling them out.
            requestSize += call.data.dataSize();
            // Only successful calls are expected to add reply bytes; a row that returns BAD_VALUE
            // or DEAD_OBJECT must end at 0.
            replySize += c.expected == OK ? call.reply.dataSize() : 0;
        }
        const std::vector<MethodStats> all = callStatistics();
        const CallSide side = c.proxy ? CallSide::kClient : CallSide::kServer;
        std::optional<MethodStats> s = find(all, side, c.descriptor, c.code);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->calls, static_cast<uint64_t>(c.calls));
        // The base methods by name, the others by code.
        EXPECT_EQ(s->method, c.code == android::hidl::base::V1_0::kPingTransaction ? "ping" : std::to_string(c.code));
        EXPECT_EQ(s->requestBytes, requestSize);
        EXPECT_EQ(s->replyBytes, replySize);
        EXPECT_EQ(s->inFlight, 0);
        EXPECT_EQ(s->injected, 0u);
        const std::string error = c.error;
        // All calls of a row end alike, so either none or all are errors: the dead peer row makes
        // 2 calls and expects 2 errors, both named DEAD_OBJECT.
        EXPECT_EQ(s->errors, error.empty() ? 0u : static_cast<uint64_t>(c.calls));
        if (!error.empty()) {
            // Status codes and exceptions are kept in separate lists. The sum accepts the name in
            // either, so the table need not say which.
            EXPECT_EQ(countOf(s->statusErrors, error) + countOf(s->exceptions, error), static_cast<uint64_t>(c.calls));
        }
        // Only this side counted it: the other side of these calls is not
        // one this process sees.
        EXPECT_FALSE(find(all, c.proxy ? CallSide::kServer : CallSide::kClient, c.descriptor, c.code).has_value());
        // Failed calls are timed too. The rows are short enough for every call to be timed, so the
        // buckets must add up to the exact number of calls.
        uint64_t timed = 0;
        for (const LatencyBucket& b : s->latency) timed += b.calls;
        EXPECT_EQ(timed, static_cast<uint64_t>(c.calls));
    }
}

TEST_F(CallStatsTest, RequestWithoutATokenIsCountedUnderNoInterface) {
    sp<StatusBinder> local = new StatusBinder;
    // Built by hand, because Call would write a token first.
    Parcel data;
    ASSERT_EQ(data.writeInt32(-5), OK);  // not a token: a length of -5
    Parcel reply;
    ASSERT_EQ(local->transact(2, data, &reply), OK);
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, "", 2);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->calls, 1u);
}

// ==== Latency ================================================================

// Calls whose handler an observer holds for known times: the percentiles
// fall into the buckets of what the caller measured around each call, which
// may be longer than asked on a loaded machine but never shorter.
TEST_F(CallStatsTest, PercentilesAndMaxComeFromTheLatenciesOfTheCalls) {
    constexpr uint32_t kCode = 11;
    // With 50 calls, the median is rank 25, well inside the short group, and the 99th percentile
    // is rank 50 (49.5 rounded up), one of the two long calls.
    constexpr int kShort = 48, kLong = 2;
    sp<StatusBinder> local = new StatusBinder;
    std::vector<int64_t> measured;
    auto callsWithDelay = [&](std::chrono::nanoseconds delay, int n) {
        // Only delays: the call is not failed and goes on to the handler. The observer lives for
        // one run of the lambda, so the 1 ms delay is gone before the 30 ms one is installed.
        Installed observer(new ActOnServerStart(kCode, CallAction{delay, false, OK, false}));
        for (int i = 0; i < n; ++i) {
            Call call(kDescriptor);
            const int64_t start = nowNs();
            ASSERT_EQ(local->transact(kCode, call.data, &call.reply), OK);
            // Measured around the whole transact(), so it is an upper bound on the time recorded
            // inside it; the check of maxNs below relies on that.
            measured.push_back(nowNs() - start);
        }
    };
    callsWithDelay(1ms, kShort);
    callsWithDelay(30ms, kLong);
    std::sort(measured.begin(), measured.end());
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->calls, static_cast<uint64_t>(kShort + kLong));

    // A bucket is 19% wide: the reported ceiling is at most that above the
    // true rank and never below it; what the caller measured includes a
    // little more than the handler's time.
    auto near = [](uint64_t reported, int64_t truth) {
        return static_cast<double>(reported) >= static_cast<double>(truth) * 0.95 &&
               static_cast<double>(reported) <= static_cast<double>(truth) * 1.25;
    };
    // Ranks count from 1 and the sorted vector from 0: (50 + 1) / 2 is 25 in whole numbers, so
    // this is index 24.
    const int64_t median = measured[(kShort + kLong + 1) / 2 - 1];
    const int64_t p99 = measured[kShort + kLong - 1];  // rank 50 of 50
    EXPECT_GE(s->p50Ns, 1'000'000u);
    EXPECT_TRUE(near(s->p50Ns, median)) << s->p50Ns << " vs " << median;
    EXPECT_GE(s->p99Ns, 30'000'000u);
    EXPECT_TRUE(near(s->p99Ns, p99)) << s->p99Ns << " vs " << p99;
    EXPECT_GE(s->maxNs, 30'000'000u);
    EXPECT_LE(s->maxNs, static_cast<uint64_t>(measured.back()));
    // The rank 50 call is also the slowest, and the ceiling of its bucket can lie above it, so
    // this holds only if the reported percentile is capped at the maximum.
    EXPECT_LE(s->p99Ns, s->maxNs);
    // The histogram holds both groups apart.
    ASSERT_GE(s->latency.size(), 2u);
    // Relies on the buckets being listed from fastest to slowest.
    EXPECT_LT(s->latency.front().ceilingNs, s->latency.back().floorNs);
    // The bucket holding a 30 ms call may begin below 30 ms, so the bound is relaxed to
    // 24,000,000. The intermediate 3,000,000,000 fits a 32-bit unsigned but not a signed int, so
    // the suffix matters.
    EXPECT_GE(s->latency.back().floorNs, 30'000'000u * 100 / 125);
}

TEST_F(CallStatsTest, PastAThreadsFirstCallsOneInEightIsTimedAndCallsStayExact) {
    constexpr uint32_t kCode = 12;
    // The part past 256 is a whole multiple of 8: 800 calls give 100 samples that stand for 8
    // calls each, so the buckets can add up to exactly 1056.
    constexpr int kCalls = 256 + 8 * 100;
    sp<StatusBinder> local = new StatusBinder;
    for (int i = 0; i < kCalls; ++i) {
        Call call(kDescriptor);
        ASSERT_EQ(local->transact(kCode, call.data, &call.reply), OK);
    }
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->calls, static_cast<uint64_t>(kCalls));
    uint64_t timed = 0;
    for (const LatencyBucket& b : s->latency) timed += b.calls;
    EXPECT_EQ(timed, static_cast<uint64_t>(kCalls));  // 256 timed + 100 samples of 8
}

// ==== Injected faults, calls in flight, callers ==============================

TEST_F(CallStatsTest, InjectedFaultsAreCountedApartFromErrorsAndLatency) {
    constexpr uint32_t kCode = 13;
    sp<StatusBinder> local = new StatusBinder;
    {
        // No delay, fail with DEAD_OBJECT, and mark the failure as injected. The handler would
        // answer ok, so the error can come only from the observer.
        Installed observer(new ActOnServerStart(kCode, CallAction{0ns, true, DEAD_OBJECT, true}));
        for (int i = 0; i < 3; ++i) {
            Call call(kDescriptor);
            EXPECT_EQ(local->transact(kCode, call.data, &call.reply), DEAD_OBJECT);
        }
    }
    {
        // The same failure, not injected: an error of the system's own.
        Installed observer(new ActOnServerStart(kCode, CallAction{0ns, true, DEAD_OBJECT, false}));
        Call call(kDescriptor);
        EXPECT_EQ(local->transact(kCode, call.data, &call.reply), DEAD_OBJECT);
    }
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    // Injected calls still count as calls: 3 injected and 1 plain failure make 4, while the errors
    // and the histogram hold only the plain one.
    EXPECT_EQ(s->calls, 4u);
    EXPECT_EQ(s->injected, 3u);
    EXPECT_EQ(s->errors, 1u);
    EXPECT_EQ(countOf(s->statusErrors, "DEAD_OBJECT"), 1u);
    uint64_t timed = 0;
    for (const LatencyBucket& b : s->latency) timed += b.calls;
    EXPECT_EQ(timed, 1u);
}

TEST_F(CallStatsTest, CallInFlightIsCountedUntilItEndsAndSurvivesAReset) {
    constexpr uint32_t kCode = 14;
    sp<StatusBinder> local = new StatusBinder;
    // Set before the thread starts, since the handler reads it without the lock.
    local->hold = true;
    std::thread caller([&] {
        Call call(kDescriptor);
        EXPECT_EQ(local->transact(kCode, call.data, &call.reply), OK);
    });
    {
        std::unique_lock<std::mutex> l(local->lock);
        ASSERT_TRUE(local->changed.wait_for(l, 60s, [&] { return local->entered; }));
    }
    // The handler stays parked until released is set, so this snapshot falls inside the call. It
    // shows as in flight but not yet among the calls, which are counted when they end.
    std::vector<MethodStats> all = callStatistics();
    std::optional<MethodStats> s = find(all, CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->inFlight, 1);
    EXPECT_EQ(s->calls, 0u);
    resetCallStatistics();
    all = callStatistics();
    s = find(all, CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    // The reset must leave this alone: if it went to 0, the end of the call would take it below
    // zero.
    EXPECT_EQ(s->inFlight, 1);
    {
        std::lock_guard<std::mutex> l(local->lock);
        // Changed under the lock so that the handler can't check the predicate, miss the
        // notification and then sleep on.
        local->released = true;
    }
    local->changed.notify_all();
    // The call has surely ended only after the join; the counts are read after that.
    caller.join();
    all = callStatistics();
    s = find(all, CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->inFlight, 0);
    // A call that began before the reset is counted in the period in which it ends.
    EXPECT_EQ(s->calls, 1u);
}

TEST_F(CallStatsTest, TopCallersAreTheEightWithTheMostCallsAndTheRestOther) {
    constexpr uint32_t kCode = 15;
    sp<StatusBinder> local = new StatusBinder;
    // Ten callers of other processes (as a transport hands their calls
    // over): caller i makes i + 1 calls.
    uint64_t id = 1000;
    for (pid_t caller = 0; caller < 10; ++caller) {
        for (int i = 0; i <= caller; ++i) {
            // Set anew before each call, with a new id each time. The last part of this test calls
            // without it and expects this process's own pid.
            setIncomingCall(IncomingCall{++id, 5000 + caller, 1});
            Call call(kDescriptor);
            ASSERT_EQ(local->transact(kCode, call.data, &call.reply), OK);
        }
    }
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->topCallers.size(), kTopCallers);
    // Each thread keeps eight callers by pid: the ninth and tenth to come
    // (19 calls) are other.
    for (size_t i = 0; i < kTopCallers; ++i) {
        EXPECT_EQ(s->topCallers[i].pid, 5007 - static_cast<pid_t>(i));
        EXPECT_EQ(s->topCallers[i].calls, 8u - i);
    }
    // 5008 and 5009 made the most calls but came after the eight places were taken. Together with
    // the 36 calls of the kept callers, these 19 account for all 55.
    EXPECT_EQ(s->otherCallers, 9u + 10u);

    // A call from within this process has this process as its caller.
    resetCallStatistics();
    Call call(kDescriptor);
    ASSERT_EQ(local->transact(kCode, call.data, &call.reply), OK);
    const std::vector<MethodStats> after = callStatistics();
    s = find(after, CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->topCallers.size(), 1u);
    EXPECT_EQ(s->topCallers[0].pid, getpid());
}

TEST_F(CallStatsTest, ThreadsAddUpAndTheirCountsOutliveThem) {
    constexpr uint32_t kCode = 16;
    // 300 calls take each thread past the 256 that are all timed, so the total of 1200 also shows
    // that sampling the times does not thin out the counts.
    constexpr int kThreads = 4, kCalls = 300;
    sp<StatusBinder> local = new StatusBinder;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                Call call(kDescriptor);
                EXPECT_EQ(local->transact(kCode, call.data, &call.reply), OK);
            }
        });
    }
    // The snapshot is taken only after the threads have exited, so it depends on their counts
    // having been kept.
    for (std::thread& t : threads) t.join();
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->calls, static_cast<uint64_t>(kThreads * kCalls));
    EXPECT_EQ(s->inFlight, 0);
}

// ==== Reset and off ==========================================================

TEST_F(CallStatsTest, ResetStartsFromZeroAndOffCountsNothing) {
    constexpr uint32_t kCode = 17;
    sp<StatusBinder> local = new StatusBinder;
    auto call = [&] {
        Call call(kDescriptor);
        ASSERT_EQ(local->transact(kCode, call.data, &call.reply), OK);
    };
    call();
    call();
    ASSERT_TRUE(find(callStatistics(), CallSide::kServer, kDescriptor, kCode).has_value());
    resetCallStatistics();
    // After a reset a method with no call in flight is not listed at all, rather than listed with
    // zeros.
    EXPECT_FALSE(find(callStatistics(), CallSide::kServer, kDescriptor, kCode).has_value());
    call();
    std::optional<MethodStats> s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->calls, 1u);

    setCallStatisticsEnabled(false);
    call();
    setCallStatisticsEnabled(true);
    s = find(callStatistics(), CallSide::kServer, kDescriptor, kCode);
    ASSERT_TRUE(s.has_value());
    // Still the one call from before the switch: the call made while off is missing, and turning
    // recording off and on did not clear what was there.
    EXPECT_EQ(s->calls, 1u);
}

// ==== Reading through the control topic ======================================

TEST_F(CallStatsTest, StatsTopicAnswersInTextAndJsonAndResets) {
    constexpr uint32_t kCode = 18;
    sp<StatusBinder> local = new StatusBinder;
    // Each call returns OK yet counts as an error, which gives both output forms an exception to
    // name.
    local->answer = Answer::kException;
    for (int i = 0; i < 3; ++i) {
        Call call(kDescriptor);
        ASSERT_EQ(local->transact(kCode, call.data, &call.reply), OK);
    }
    std::string out;
    // Asks this very process, in text form. The answer is streamed into the failure message,
    // because it also explains a refused request.
    ASSERT_EQ(controlProcess(getpid(), "stats", {}, false, &out), OK) << out;
    EXPECT_NE(out.find("pid " + std::to_string(getpid())), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("server ") + kDescriptor), std::string::npos) << out;
    EXPECT_NE(out.find("errors: EX_ILLEGAL_ARGUMENT 3"), std::string::npos) << out;

    // One request both reads and resets, this time answering in JSON.
    ASSERT_EQ(controlProcess(getpid(), "stats", {"--reset"}, true, &out), OK) << out;
    const nlohmann::json doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["pid"], getpid());
    // Points into doc, which must outlive it; null means that no entry matched.
    const nlohmann::json* method = nullptr;
    for (const nlohmann::json& m : doc["methods"]) {
        if (m["interface"] == kDescriptor && m["code"] == kCode) method = &m;
    }
    ASSERT_NE(method, nullptr) << out;
    EXPECT_EQ((*method)["side"], "server");
    EXPECT_EQ((*method)["calls"], 3);
    EXPECT_EQ((*method)["errors"], 3);
    EXPECT_EQ((*method)["exceptions"]["EX_ILLEGAL_ARGUMENT"], 3);
    EXPECT_EQ((*method)["topCallers"][0]["pid"], getpid());
    uint64_t inBuckets = 0;
    // A bucket is an array of floor, ceiling and number of calls, so the third elements add up to
    // the 3 calls made.
    for (const nlohmann::json& b : (*method)["latency"]) {
        EXPECT_LT(b[0].get<uint64_t>(), b[1].get<uint64_t>());
        inBuckets += b[2].get<uint64_t>();
    }
    EXPECT_EQ(inBuckets, 3u);

    // The answer was read before the reset.
    EXPECT_FALSE(find(callStatistics(), CallSide::kServer, kDescriptor, kCode).has_value());
    // An unknown option is refused, and the answer must name it so that the user sees which one
    // was wrong.
    EXPECT_EQ(controlProcess(getpid(), "stats", {"--bogus"}, false, &out), BAD_VALUE);
    EXPECT_NE(out.find("--bogus"), std::string::npos) << out;
}

}  // namespace
