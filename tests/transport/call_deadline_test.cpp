// A client may bound how long its calls wait for a reply
// (hidl/CallDeadline.h): a call to a service that stopped answering fails
// with TIMED_OUT at its deadline instead of waiting until the service dies,
// and once the service runs again the next call gets its own reply, never
// the late one. Runs on both channels (CMakeLists.txt).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/CallDeadline.h>
#include <hwbinder/IBinder.h>
#include <utils/ParseInt.h>

#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::TIMED_OUT;
using ::android::hardware::IBinder;
using ::android::hardware::details::callTimeout;
using ::android::hardware::details::ScopedCallDeadline;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{300};

struct Timed {
    status_t status;
    milliseconds took;
    std::vector<uint8_t> back;
};

Timed timedEcho(const sp<IBinder>& binder, const std::vector<uint8_t>& bytes) {
    Timed t;
    const auto start = Clock::now();
    t.status = echo(binder, bytes, &t.back);
    t.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return t;
}

TEST(CallDeadlineScopeTest, TheInnermostScopeBoundsTheThreadsCallsAndTheOuterOneComesBack) {
    // Whatever CAMRES_CALL_TIMEOUT_MS says outside every scope.
    const milliseconds setting = callTimeout();
    {
        ScopedCallDeadline outer(milliseconds(5000));
        EXPECT_EQ(callTimeout(), milliseconds(5000));
        {
            ScopedCallDeadline none(milliseconds(0));
            EXPECT_EQ(callTimeout(), milliseconds(0)) << "zero lifts the bound";
            ScopedCallDeadline inner(milliseconds(40));
            EXPECT_EQ(callTimeout(), milliseconds(40));
        }
        EXPECT_EQ(callTimeout(), milliseconds(5000));
        // Another thread's calls are its own business.
        EXPECT_EQ(std::async(std::launch::async, [] { return callTimeout(); }).get(), setting);
    }
    EXPECT_EQ(callTimeout(), setting);
}

using CallDeadlineTest = ProcessFixture;

// More threads at once than a process keeps connections to one peer (16):
// those on a connection wait for a reply, the others for a connection (or a
// new one's set-up), and every one of them times out at its deadline. After
// SIGCONT every one gets the reply to its next call, with that call's bytes.
TEST_F(CallDeadlineTest, CallsToAStoppedServiceFailAtTheirDeadlineAndTheNextCallsGetTheirOwnReplies) {
    ASSERT_TRUE(world.start());
    Child* service = world.startService("stopped", 4);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("stopped");
    ASSERT_NE(binder, nullptr);
    // The threads' connections are open from a first call.
    constexpr int kThreads = 20;
    std::vector<std::future<status_t>> warm;
    for (int t = 0; t < kThreads; ++t) {
        warm.push_back(std::async(std::launch::async, [&] { return echo(binder, {1}); }));
    }
    for (auto& w : warm) ASSERT_EQ(w.get(), OK);

    ASSERT_TRUE(service->stop());
    std::vector<std::future<Timed>> late;
    for (int t = 0; t < kThreads; ++t) {
        late.push_back(std::async(std::launch::async, [&, t] {
            ScopedCallDeadline deadline(kBound);
            return timedEcho(binder, {static_cast<uint8_t>(0x10 + t)});
        }));
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const Timed first = late[t].get();
        EXPECT_EQ(first.status, TIMED_OUT);
        EXPECT_GE(first.took, kBound) << "not before its deadline";
        EXPECT_LT(first.took, kBound + kDeadline) << "at its deadline, not when the service runs again";
    }

    // The late replies come now; none of them reaches a later call.
    ASSERT_TRUE(service->resume());
    std::vector<std::future<Timed>> next;
    for (int t = 0; t < kThreads; ++t) {
        next.push_back(std::async(std::launch::async, [&, t] {
            ScopedCallDeadline deadline(kDeadline);
            return timedEcho(binder, {static_cast<uint8_t>(0x20 + t), 0x77});
        }));
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const Timed second = next[t].get();
        EXPECT_EQ(second.status, OK);
        EXPECT_EQ(second.back, (std::vector<uint8_t>{static_cast<uint8_t>(0x20 + t), 0x77}));
    }
    // Without a scope, this test's calls wait as long as it takes.
    const Timed unbounded = timedEcho(binder, {0x30});
    EXPECT_EQ(unbounded.status, OK);
    EXPECT_EQ(unbounded.back, std::vector<uint8_t>{0x30});
}

// A bound the service keeps within changes nothing: every call gets its own
// reply on the connection it keeps.
TEST_F(CallDeadlineTest, ABoundLargeEnoughChangesNothing) {
    ASSERT_TRUE(world.start());
    Child* service = world.startService("running", 4);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("running");
    ASSERT_NE(binder, nullptr);
    ScopedCallDeadline deadline(kDeadline);
    for (uint8_t i = 0; i < 50; ++i) {
        const Timed t = timedEcho(binder, {i, static_cast<uint8_t>(i ^ 0xff)});
        ASSERT_EQ(t.status, OK);
        ASSERT_EQ(t.back, (std::vector<uint8_t>{i, static_cast<uint8_t>(i ^ 0xff)}));
    }
}

std::vector<long long> numbersOf(const std::string& line) {
    std::vector<long long> numbers;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (auto n = ::android::parseInt<long long>(line.substr(at, end - at))) numbers.push_back(*n);
        at = end + 1;
    }
    return numbers;
}

// The process-wide setting: a client started with CAMRES_CALL_TIMEOUT_MS has
// every call bounded without code of its own.
TEST_F(CallDeadlineTest, TheSettingBoundsEveryCallOfAProcess) {
    ASSERT_TRUE(world.start());
    Child* service = world.startService("setting", 4);
    ASSERT_NE(service, nullptr);
    ASSERT_NE(world.binderOf("setting"), nullptr);
    ASSERT_TRUE(service->stop());
    std::unique_ptr<Child> client = Child::spawn(CAMRES_TRANSPORT_PEER_PATH, {"echo-until-ok", "setting"},
                                                 {"CAMRES_CALL_TIMEOUT_MS=" + std::to_string(kBound.count())});
    ASSERT_NE(client, nullptr);
    std::string line;
    ASSERT_TRUE(client->readLine(&line));
    std::vector<long long> first = numbersOf(line);
    ASSERT_EQ(first.size(), 3u) << line;
    EXPECT_EQ(first[1], TIMED_OUT) << line;
    EXPECT_GE(first[2], kBound.count()) << line;
    ASSERT_TRUE(service->resume());
    // It goes on calling until one call comes back: with its own bytes.
    std::string last;
    while (client->readLine(&line) && line != "echo-done") last = line;
    EXPECT_EQ(line, "echo-done");
    const std::vector<long long> ok = numbersOf(last);
    ASSERT_EQ(ok.size(), 3u) << last;
    EXPECT_EQ(ok[1], OK) << last;
    EXPECT_TRUE(last.ends_with(" same")) << last;
}

// A value that is not a bound is refused with a warning that names the
// setting and the value, and calls wait as without it.
TEST_F(CallDeadlineTest, ASettingThatIsNotABoundIsRefusedWithAWarning) {
    ASSERT_TRUE(world.start());
    ASSERT_NE(world.startService("refused", 4), nullptr);
    for (const char* value : {"abc", "0", "-5", "12ms", "86400001", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        // Its log on its output: the warning, then the call's line.
        std::unique_ptr<Child> client =
                Child::spawn("/bin/sh", {"-c", "exec \"$0\" echo-until-ok refused 2>&1", CAMRES_TRANSPORT_PEER_PATH},
                             {std::string("CAMRES_CALL_TIMEOUT_MS=") + value});
        ASSERT_NE(client, nullptr);
        std::string line;
        std::vector<std::string> warnings;
        std::string call;
        while (client->readLine(&line) && line != "echo-done") {
            if (line.find("CAMRES_CALL_TIMEOUT_MS") != std::string::npos) warnings.push_back(line);
            if (line.starts_with("echo ")) call = line;
        }
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
        EXPECT_NE(warnings[0].find(std::string("CAMRES_CALL_TIMEOUT_MS=") + value + " is not a number of milliseconds"),
                  std::string::npos)
                << warnings[0];
        EXPECT_NE(warnings[0].find("without a deadline"), std::string::npos) << warnings[0];
        EXPECT_TRUE(call.starts_with("echo 1 0 ") && call.ends_with(" same")) << call;
    }
}

}  // namespace
}  // namespace camres::transport_test
