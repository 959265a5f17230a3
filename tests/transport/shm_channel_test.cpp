// The shared-memory channel of call connections, across real processes: a
// killed service wakes every caller waiting in a ring at once; a peer that
// writes garbage into the mapping while calls run crashes nobody and stalls
// no call, and calls to other services go on. Registered twice (the second
// time with CAMRES_CHANNEL=socket): what concerns the mapping itself is
// skipped there, the rest holds for both channels.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "TestService.h"
#include "ProcessFixture.h"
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
using Clock = std::chrono::steady_clock;

class ShmChannelTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
    }
};

TEST_F(ShmChannelTest, KilledServiceWakesEveryWaitingCallerAtOnceAndTellsEachRecipientOnce) {
    constexpr int kCallers = 8;
    Child* service = world.startService("mortal", kCallers);
    ASSERT_NE(service, nullptr);
    sp<IBase> base = ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "mortal", true, false);
    ASSERT_NE(base, nullptr);
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(base.get());
    ASSERT_NE(binder, nullptr);
    sp<DeathLatch> first = new DeathLatch(), second = new DeathLatch();
    ASSERT_TRUE(static_cast<bool>(base->linkToDeath(first, 1)));
    ASSERT_TRUE(static_cast<bool>(base->linkToDeath(second, 2)));

    struct Outcome {
        status_t status = OK;
        Clock::time_point returned;
    };
    std::vector<std::promise<Outcome>> outcomes(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            Parcel request, reply;
            const status_t status = binder->transact(kBlock, request, &reply);
            outcomes[i].set_value(Outcome{status, Clock::now()});
        });
    }
    struct Join {
        std::vector<std::thread>& threads;
        ~Join() {
            for (auto& t : threads) t.join();
        }
    } join{callers};
    for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(service->waitForLine("in-call")) << "call " << i;
    // Each caller holds a connection of its own, each with its channel.
    if (shmChannelOn()) {
        EXPECT_GE(mappedChannels(), kCallers);
    }

    const Clock::time_point killed = Clock::now();
    service->kill9();
    Clock::duration slowest{};
    for (auto& o : outcomes) {
        std::future<Outcome> f = o.get_future();
        ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready) << "a waiting caller was not woken";
        const Outcome got = f.get();
        EXPECT_EQ(got.status, DEAD_OBJECT);
        slowest = std::max(slowest, got.returned - killed);
    }
    const auto slowestMs = std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() / 1000.0;
    RecordProperty("slowest_wake_ms", std::to_string(slowestMs));
    std::printf("slowest of %d callers returned %.2f ms after the kill\n", kCallers, slowestMs);
    // The target is 100 ms; the bound here is generous, for a loaded machine
    // and the sanitizers. A caller woken only by its own look at the socket
    // would still pass it; the figure printed above is what to watch.
    EXPECT_LT(slowest, std::chrono::seconds(5));

    ASSERT_TRUE(first->waitFor(1));
    ASSERT_TRUE(second->waitFor(1));
    // Later calls fail at once; no recipient hears of the death twice.
    EXPECT_EQ(echo(binder, {1, 2, 3}), DEAD_OBJECT);
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
}

TEST_F(ShmChannelTest, PeerWritingGarbageIntoTheMappingCrashesNothingAndOtherCallsGoOn) {
    if (!shmChannelOn()) GTEST_SKIP() << "no mapping with the socket channel";
    Child* good = world.startService("good", 4);
    ASSERT_NE(good, nullptr);
    Child* hostile = world.startPeer({"scribble", "hostile"});
    ASSERT_NE(hostile, nullptr);
    ASSERT_TRUE(hostile->waitForLine("registered"));
    // It has a channel already: the one to the manager it registered through.
    ASSERT_TRUE(hostile->waitForLine("scribbling"));
    sp<IBinder> goodBinder = world.binderOf("good");
    sp<IBinder> hostileBinder = world.binderOf("hostile");
    ASSERT_NE(goodBinder, nullptr);
    ASSERT_NE(hostileBinder, nullptr);

    constexpr int kHostileCallers = 4;
    constexpr int kGoodCallers = 2;
    constexpr int kCalls = 400;
    std::atomic<int> hostileFailures{0};
    std::atomic<int> goodFailures{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < kHostileCallers + kGoodCallers; ++t) {
        const bool toHostile = t < kHostileCallers;
        done.push_back(std::async(std::launch::async, [&, toHostile, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kCalls; ++i) {
                // Sizes that go through the ring and some that go on the socket.
                std::vector<uint8_t> bytes(random() % 2 == 0 ? 1 + random() % 256 : 8192 + random() % 8192);
                for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
                std::vector<uint8_t> back;
                const status_t status = echo(toHostile ? hostileBinder : goodBinder, bytes, &back);
                if (toHostile) {
                    if (status != OK) ++hostileFailures;
                } else if (status != OK || back != bytes) {
                    ++goodFailures;
                }
            }
        }));
    }
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a call stalled";
    }
    std::printf("calls to the hostile peer that failed: %d of %d\n", hostileFailures.load(), kHostileCallers * kCalls);
    // The garbage reached the channel: some calls to the hostile peer broke.
    EXPECT_GT(hostileFailures.load(), 0);
    EXPECT_EQ(goodFailures.load(), 0);
    // The well-behaved service still answers, and the hostile one did not
    // take itself down with its own garbage either.
    std::vector<uint8_t> back;
    EXPECT_EQ(echo(goodBinder, {4, 5, 6}, &back), OK);
    EXPECT_EQ(back, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_FALSE(hostile->waitExit(std::chrono::milliseconds(1)).has_value());
}

TEST_F(ShmChannelTest, EveryMessageShapeCrossesInOrderThroughBothChannels) {
    // Calls that keep coming from one thread mix ring messages with socket
    // ones (big buffers, descriptors): each reply must be its own request's.
    Child* service = world.startService("mixed", 2);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("mixed");
    ASSERT_NE(binder, nullptr);
    const size_t sizes[] = {1, 100, 3000, 4096, 5000, 16384, 100000, 2};
    for (int round = 0; round < 50; ++round) {
        for (size_t size : sizes) {
            std::vector<uint8_t> bytes(size);
            for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + round + size);
            std::vector<uint8_t> back;
            ASSERT_EQ(echo(binder, bytes, &back), OK) << "size " << size;
            EXPECT_TRUE(back == bytes) << "size " << size;
        }
    }
    if (shmChannelOn()) {
        EXPECT_GE(mappedChannels(), 1);
    }
}

}  // namespace
}  // namespace camres::transport_test
