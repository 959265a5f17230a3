// The client's call connections to one peer: more threads than it keeps
// connections for queue for one and all get their own answers; the idle
// connection kept for a thread's next call does not outlive the peer's death
// as a way to hang.

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;

class CallPoolTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start({}, World::ManagerLog::kToPipe)) << "service manager did not start";
    }
};

TEST_F(CallPoolTest, ThreadsBeyondTheConnectionLimitQueueAndAllGetTheirAnswers) {
    // More than the connections kept to one peer (16), against few service
    // threads: callers wait for connections that others give back.
    constexpr int kThreads = 24;
    constexpr int kCalls = 150;
    ASSERT_NE(world.startService("crowded", 4), nullptr);
    sp<IBinder> service = world.binderOf("crowded");
    ASSERT_NE(service, nullptr);
    std::vector<std::future<std::string>> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.push_back(std::async(std::launch::async, [&, t]() -> std::string {
            for (int i = 0; i < kCalls; ++i) {
                const std::vector<uint8_t> bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i),
                                                 static_cast<uint8_t>(i >> 8)};
                std::vector<uint8_t> back;
                if (status_t err = echo(service, bytes, &back); err != OK) {
                    return "call " + std::to_string(i) + " failed: " + std::to_string(err);
                }
                if (back != bytes) return "call " + std::to_string(i) + " got another call's answer";
            }
            return "";
        }));
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(callers[t].wait_for(kDeadline), std::future_status::ready) << "thread " << t << " hangs";
        EXPECT_EQ(callers[t].get(), "") << "thread " << t;
    }
}

TEST_F(CallPoolTest, ACallAfterThePeerDiedFailsOnTheConnectionKeptForIt) {
    Child* peer = world.startService("mortal", 2);
    ASSERT_NE(peer, nullptr);
    sp<IBinder> service = world.binderOf("mortal");
    ASSERT_NE(service, nullptr);
    std::vector<uint8_t> back;
    // Two calls: the second reuses the connection the first left idle.
    ASSERT_EQ(echo(service, {1}, &back), OK);
    ASSERT_EQ(echo(service, {2}, &back), OK);
    peer->kill9();
    ASSERT_TRUE(peer->waitExit().has_value());
    auto call = std::async(std::launch::async, [&] { return echo(service, {3}, &back); });
    ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready) << "a call to a dead peer hangs";
    EXPECT_EQ(call.get(), DEAD_OBJECT);
}

}  // namespace
}  // namespace camres::transport_test
