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
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/Parcel.h>

#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::IBase;

class CallPoolTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start({}, World::ManagerLog::kToPipe)) << "service manager did not start";
    }
    static sp<IBinder> binderOf(const std::string& instance) {
        sp<IBase> base =
                ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, false, false);
        return base != nullptr ? ::android::hardware::getOrCreateCachedBinder(base.get()) : nullptr;
    }
};

status_t echo(const sp<IBinder>& binder, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* out) {
    Parcel request, reply;
    if (status_t err = request.writeBuffer(bytes.data(), bytes.size()); err != OK) return err;
    if (status_t err = binder->transact(kEcho, request, &reply); err != OK) return err;
    const void* data = nullptr;
    size_t length = 0;
    if (status_t err = reply.readBuffer(&data, &length); err != OK) return err;
    out->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return OK;
}

TEST_F(CallPoolTest, ThreadsBeyondTheConnectionLimitQueueAndAllGetTheirAnswers) {
    // More than the connections kept to one peer (16), against few service
    // threads: callers wait for connections that others give back.
    constexpr int kThreads = 24;
    constexpr int kCalls = 150;
    ASSERT_NE(world.startService("crowded", 4), nullptr);
    sp<IBinder> service = binderOf("crowded");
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
    sp<IBinder> service = binderOf("mortal");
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
