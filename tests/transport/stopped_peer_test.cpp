// Nothing that drops a reference or sends a one-way call waits for the peer:
// a service stopped by a signal (as by a debugger) holds up none of its
// clients' threads, and once it runs again every count and call arrives.

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

using StoppedPeerTest = ProcessFixture;

TEST_F(StoppedPeerTest, DropsAndOneWayCallsNeverWaitForAStoppedPeerAndAllArriveAfterItResumes) {
    ASSERT_TRUE(world.start());
    Child* service = world.startService("stopped", 4);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("stopped");
    ASSERT_NE(binder, nullptr);

    // A thousand of the service's objects, each held by one proxy here.
    constexpr int kObjects = 1000;
    std::vector<sp<IBinder>> witnesses;
    for (int i = 0; i < kObjects; ++i) {
        Parcel request, reply;
        request.writeInt32(i);
        sp<IBinder> witness;
        ASSERT_EQ(binder->transact(kMakeWitness, request, &reply), OK);
        ASSERT_EQ(reply.readStrongBinder(&witness), OK);
        witnesses.push_back(std::move(witness));
    }

    ASSERT_TRUE(service->stop());
    // Several threads drop their proxies (each drop gives counts back) and send
    // one-way calls: far more bytes than the socket takes while nobody reads.
    constexpr int kThreads = 4;
    constexpr int kNotesPerThread = 128;
    constexpr size_t kPadding = 1024;
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        std::vector<status_t> results(kThreads, OK);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < kObjects; i += kThreads) witnesses[static_cast<size_t>(i)].clear();
                const std::vector<uint8_t> pad(kPadding, 0x5a);
                for (int i = 0; i < kNotesPerThread; ++i) {
                    Parcel request;
                    request.writeInt32(t);
                    request.writeInt32(i);
                    request.writeBuffer(pad.data(), pad.size());
                    if (status_t err = binder->transact(kOnewayNote, request, nullptr, IBinder::FLAG_ONEWAY);
                        err != OK) {
                        results[static_cast<size_t>(t)] = err;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        return results;
    });
    // All of it is done while the service is still stopped: nothing waited.
    const bool returned = work.wait_for(kDeadline) == std::future_status::ready;
    ASSERT_TRUE(service->resume());
    ASSERT_TRUE(returned) << "a drop or a one-way send waited for the stopped peer";
    EXPECT_EQ(work.get(), std::vector<status_t>(kThreads, OK));

    // Every count arrived: every object is gone.
    EXPECT_TRUE(service->waitForLines("witness-gone", kObjects, kDeadline)) << "a reference count was lost";
    // Every call arrived, each thread's in its order.
    Parcel request, reply;
    request.writeInt32(kThreads * kNotesPerThread);
    ASSERT_EQ(binder->transact(kOnewayLog, request, &reply), OK);
    bool overlapped = true;
    int32_t n = 0;
    ASSERT_EQ(reply.readBool(&overlapped), OK);
    ASSERT_EQ(reply.readInt32(&n), OK);
    EXPECT_EQ(n, kThreads * kNotesPerThread);
    std::vector<int32_t> next(kThreads, 0);
    for (int32_t i = 0; i < n; ++i) {
        int32_t sender = 0, seq = 0;
        ASSERT_EQ(reply.readInt32(&sender), OK);
        ASSERT_EQ(reply.readInt32(&seq), OK);
        ASSERT_GE(sender, 0);
        ASSERT_LT(sender, kThreads);
        EXPECT_EQ(seq, next[static_cast<size_t>(sender)]++) << "thread " << sender << "'s calls out of order";
    }
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace camres::transport_test
