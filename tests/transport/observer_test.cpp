// The transaction observers across processes: the caller's and the callee's
// events of one call carry the same call id and say who called whom, for
// two-way and one-way calls, on either channel; and an observer on either
// side can replace a call's outcome.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::PERMISSION_DENIED;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::details::CallAction;
using ::android::hardware::details::CallEvent;
using ::android::hardware::details::CallPhase;
using ::android::hardware::details::CallSide;
using ::android::hidl::base::V1_0::IBase;

// Both calls in the pairing test are methods of IBase itself, so caller and callee must each
// report this descriptor.
constexpr char kBaseDescriptor[] = "android.hidl.base@1.0::IBase";

// One event as either process saw it.
struct Seen {
    // fromEvent fills this struct by position, so the order of the fields must match its
    // initializer list. The four pid and tid fields share one type, and swapping two of them would
    // still compile.
    bool server = false;
    bool start = false;
    uint64_t callId = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    status_t status = OK;
    pid_t callingPid = 0, callingTid = 0, servingPid = 0, servingTid = 0;
    std::string descriptor;
};

// The descriptor is copied into a string of its own, so a record stays usable after the callback
// returns. An empty one becomes "-", because parseLine reads whitespace-separated words and could
// not read an empty one.
Seen fromEvent(const CallEvent& e) {
    return Seen{e.side == CallSide::kServer,
                e.phase == CallPhase::kStart,
                e.callId,
                e.code,
                e.flags,
                e.status,
                e.callingPid,
                e.callingTid,
                e.servingPid,
                e.servingTid,
                e.interfaceDescriptor.empty() ? "-" : std::string(e.interfaceDescriptor)};
}

// A line of the observed service (transport_peer observed).
std::optional<Seen> parseLine(const std::string& line) {
    // Numbers are decimal except the call id, which is taken as a word first and converted from
    // hex below. A line with too few fields, a malformed number or another first word gives
    // nullopt, so callers can skip unrelated output.
    std::istringstream in(line);
    std::string word, side, phase, id;
    Seen s;
    if (!(in >> word >> side >> phase >> id >> s.code >> s.flags >> s.status >> s.callingPid >> s.callingTid >>
          s.servingPid >> s.servingTid >> s.descriptor) ||
        word != "observed") {
        return std::nullopt;
    }
    s.server = side == "s";
    s.start = phase == "start";
    // Base 16: the word "1f" becomes call id 31, comparable with the number the client side
    // recorded.
    s.callId = std::stoull(id, nullptr, 16);
    return s;
}

// Records this process's events; may replace the outcome of one code at the
// client's start.
class Recorder : public ::android::hardware::details::TransactionObserver {
  public:
    void onTransaction(const CallEvent& e, CallAction* action) override {
        std::lock_guard<std::mutex> guard(lock);
        // The event is recorded before any replacement is chosen, so the start record shows the
        // status as it arrived; the replaced outcome shows in the end event.
        seen.push_back(fromEvent(e));
        if (e.side == CallSide::kClient && e.phase == CallPhase::kStart && e.code == replaceCode) {
            action->replace = true;
            action->status = replaceStatus;
        }
    }
    // Returns a copy made under the lock, so a test can walk it while further events are being
    // recorded.
    std::vector<Seen> events() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    // Set both before making the call they apply to. Zero is how the tests switch replacement off,
    // which works as long as the calls they make do not use code 0.
    uint32_t replaceCode = 0;
    status_t replaceStatus = OK;

  private:
    std::mutex lock;
    std::vector<Seen> seen;
};

class ObserverTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        recorder = new Recorder();
        ::android::hardware::details::addTransactionObserver(recorder);
    }
    // The recorder is removed before the base fixture tears down, so calls made during that
    // teardown are not recorded.
    void TearDown() override {
        ::android::hardware::details::removeTransactionObserver(recorder);
        ProcessFixture::TearDown();
    }

    // Starts the observed service; `replace` makes it replace the outcome of
    // one code at its start.
    sp<IBinder> startObserved(const std::vector<std::string>& replace = {}) {
        // The service registers under the second argument, the name binderOf looks up below.
        // `replace` is empty or a code followed by a status, both as decimal text.
        std::vector<std::string> args{"observed", "watched"};
        args.insert(args.end(), replace.begin(), replace.end());
        service = world.spawnRegistered(CAMRES_TRANSPORT_PEER_PATH, args);
        // Callers must check for null before they use the binder or read from `service`.
        if (service == nullptr) return nullptr;
        return world.binderOf("watched");
    }

    // This process's events of `code` (the last call of it), start then end.
    std::vector<Seen> clientEvents(uint32_t code) {
        std::vector<Seen> mine;
        for (const Seen& s : recorder->events()) {
            if (s.code == code && !s.server) mine.push_back(s);
        }
        // Two calls of one code leave start, end, start, end; dropping the first two keeps the
        // latest call. This relies on calls of the same code being made one after another, each
        // with two events.
        if (mine.size() > 2) mine.erase(mine.begin(), mine.end() - 2);
        return mine;
    }

    // Reads the service's lines until both server events of `callId` came.
    std::vector<Seen> serverEvents(uint64_t callId) {
        std::vector<Seen> found;
        std::string line;
        // Lines read here are consumed, including those of other calls, so ask for calls in the
        // order they were made. If the output ends early the result holds fewer than two events,
        // which callers check by its size.
        while (found.size() < 2 && service->readLine(&line)) {
            std::optional<Seen> s = parseLine(line);
            if (s.has_value() && s->server && s->callId == callId) found.push_back(*s);
        }
        return found;
    }

    sp<Recorder> recorder;
    Child* service = nullptr;
};

TEST_F(ObserverTest, BothSidesOfATwoWayAndAOneWayCallPairByTheirCallId) {
    sp<IBinder> binder = startObserved();
    ASSERT_NE(binder, nullptr);
    sp<IBase> base = ::android::hardware::fromBinder<IBase, ::android::hidl::base::V1_0::BpHwBase,
                                                     ::android::hidl::base::V1_0::BnHwBase>(binder);
    ASSERT_NE(base, nullptr);
    // The test makes its calls on this thread, so its own pid and tid are what both processes must
    // report as the caller.
    const pid_t self = getpid();
    const pid_t tid = gettid();

    struct Case {
        const char* name;
        uint32_t code;
        bool oneway;
    };
    const Case cases[] = {
            {"two-way interfaceChain", ::android::hidl::base::V1_0::kInterfaceChainTransaction, false},
            {"one-way notifySyspropsChanged", ::android::hidl::base::V1_0::kNotifySyspropsChangedTransaction, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.oneway) {
            ASSERT_TRUE(base->notifySyspropsChanged().isOk());
        } else {
            // The returned chain is ignored: only the events of the call matter here.
            ASSERT_TRUE(base->interfaceChain([](const auto&) {}).isOk());
        }
        const std::vector<Seen> client = clientEvents(c.code);
        ASSERT_EQ(client.size(), 2u);
        EXPECT_TRUE(client[0].start);
        EXPECT_FALSE(client[1].start);
        const uint64_t id = client[0].callId;
        EXPECT_NE(id, 0u);
        EXPECT_EQ(client[1].callId, id);
        for (const Seen& s : client) {
            EXPECT_EQ(s.descriptor, kBaseDescriptor);
            EXPECT_EQ(s.callingPid, self);
            EXPECT_EQ(s.callingTid, tid);
            EXPECT_EQ((s.flags & IBinder::FLAG_ONEWAY) != 0, c.oneway);
        }
        // For the one-way call this says only that sending succeeded, as the caller gets no result
        // from the handler.
        EXPECT_EQ(client[1].status, OK);

        // Reading until both events arrive also waits for the one-way call, which may still be
        // running in the service after the caller has returned.
        const std::vector<Seen> server = serverEvents(id);
        ASSERT_EQ(server.size(), 2u) << "the service did not see both ends of call " << id;
        EXPECT_TRUE(server[0].start);
        EXPECT_FALSE(server[1].start);
        for (const Seen& s : server) {
            EXPECT_EQ(s.code, c.code);
            EXPECT_EQ(s.descriptor, kBaseDescriptor);
            EXPECT_EQ(s.callingPid, self) << "the callee names its caller";
            EXPECT_EQ(s.callingTid, tid);
            EXPECT_EQ(s.servingPid, service->pid());
            // The service picks the thread, so its tid cannot be predicted, only required to be
            // set; the two-way case below compares it with what the caller learned.
            EXPECT_NE(s.servingTid, 0);
        }
        // A one-way call has no reply to carry the server's identity, so nothing is required of
        // the client's serving fields there.
        if (!c.oneway) {
            // The caller learns who served it with the reply.
            EXPECT_EQ(client[1].servingPid, service->pid());
            EXPECT_EQ(client[1].servingTid, server[0].servingTid);
        }
    }
}

TEST_F(ObserverTest, AnObserverOnEitherSideReplacesTheOutcome) {
    // The service fails every kEcho with PERMISSION_DENIED before its
    // handler runs.
    sp<IBinder> binder = startObserved({std::to_string(kEcho), std::to_string(PERMISSION_DENIED)});
    ASSERT_NE(binder, nullptr);
    // Each call builds a fresh request of 9 bytes: the eight letters and the terminating zero that
    // sizeof counts.
    auto echo = [&](Parcel* reply) {
        Parcel request;
        const char bytes[] = "observed";
        request.writeBuffer(bytes, sizeof(bytes));
        return binder->transact(kEcho, request, reply);
    };
    Parcel reply;
    EXPECT_EQ(echo(&reply), PERMISSION_DENIED) << "the service's observer replaced the handler's answer";
    std::vector<Seen> client = clientEvents(kEcho);
    ASSERT_EQ(client.size(), 2u);
    EXPECT_EQ(client[1].status, PERMISSION_DENIED);
    // Besides checking the callee's view, this consumes both lines of the first echo. The loop at
    // the end needs that, or the first server event it finds would belong to this call.
    std::vector<Seen> server = serverEvents(client[0].callId);
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[1].status, PERMISSION_DENIED);

    // Here, replaced at the client's start: the call never leaves. The
    // next call the service sees is the one after it.
    recorder->replaceCode = kCaller;
    // A status other than the service's PERMISSION_DENIED, so the result shows which side replaced
    // the outcome.
    recorder->replaceStatus = DEAD_OBJECT;
    Parcel request, pingReply;
    EXPECT_EQ(binder->transact(kCaller, request, &pingReply), DEAD_OBJECT);
    client = clientEvents(kCaller);
    // A call that is never sent still produces both a start and an end event on the client.
    ASSERT_EQ(client.size(), 2u);
    EXPECT_EQ(client[1].status, DEAD_OBJECT);
    const uint64_t replaced = client[0].callId;
    recorder->replaceCode = 0;
    // This second echo gives the service something to report, so the absence of the replaced call
    // can be shown by comparing ids instead of waiting for a timeout.
    EXPECT_EQ(echo(&reply), PERMISSION_DENIED);
    // clientEvents keeps just the latest pair, so element 0 is the start of the second echo, not
    // the first.
    const uint64_t next = clientEvents(kEcho)[0].callId;
    std::string line;
    std::optional<Seen> first;
    // Skips lines that do not parse and client-side events of the service's own, stopping at the
    // first server event or when the output ends.
    while (!first.has_value() && service->readLine(&line)) {
        first = parseLine(line);
        if (first.has_value() && !first->server) first.reset();
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->callId, replaced) << "a call replaced at its start reached the service";
    // Stronger than the check above: the first call the service saw after the first echo is
    // exactly the second echo, with nothing in between.
    EXPECT_EQ(first->callId, next);
}

}  // namespace
}  // namespace camres::transport_test
