// A call chain that comes back into a process runs on that process's thread
// that waits in the chain, as a binder driver hands it over, whatever the
// pool sizes: A -> B -> C -> A with a pool of one in every process.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include "TestService.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

// A local object that answers kRelay like the services do.
class Relay : public BHwBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (code != kRelay) return ::android::UNKNOWN_TRANSACTION;
        if (status_t err = answerRelay(data, reply); err != OK) return err;
        if (cb) cb(*reply);
        return OK;
    }
};

class CallChainTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ASSERT_FALSE(testRuntimeDir().empty());
        // This process too has a pool of one.
        ::android::hardware::configureRpcThreadpool(1, false);
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        for (const char* name : {"chainA", "chainB", "chainC"}) {
            Child* c = world.startService(name, 1);
            ASSERT_NE(c, nullptr) << name;
            pids.push_back(c->pid());
        }
    }

    // Calls `first` with `path`; the (pid, tid) of each handler, innermost first.
    static std::vector<std::pair<int32_t, int32_t>> relay(const sp<IBinder>& first,
                                                          const std::vector<sp<IBinder>>& path) {
        Parcel request, reply;
        request.writeInt32(static_cast<int32_t>(path.size()));
        for (const sp<IBinder>& b : path) request.writeStrongBinder(b);
        if (first->transact(kRelay, request, &reply) != OK) return {};
        return readRelayTrail(reply);
    }

    std::vector<pid_t> pids;  // chainA, chainB, chainC
};

TEST_F(CallChainTest, ACallBackIntoTheCallersProcessRunsOnItsWaitingThread) {
    // A is this process; its main thread waits while B calls C and C calls A.
    sp<IBinder> b = world.binderOf("chainB"), c = world.binderOf("chainC");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    sp<IBinder> local = new Relay();
    const auto trail = relay(b, {c, local});
    ASSERT_EQ(trail.size(), 3u) << "the chain did not complete";
    EXPECT_EQ(trail[0], std::make_pair(static_cast<int32_t>(getpid()), static_cast<int32_t>(gettid())))
            << "the call back into this process did not run on the thread that waited for it";
    EXPECT_EQ(trail[1].first, pids[2]);
    EXPECT_EQ(trail[2].first, pids[1]);
}

TEST_F(CallChainTest, ACallBackIntoAServiceRunsOnItsOnlyPoolThreadThatWaits) {
    // A is a service whose one pool thread serves our call and waits in the
    // chain: nobody else in A could take the call that comes back.
    sp<IBinder> a = world.binderOf("chainA"), b = world.binderOf("chainB"), c = world.binderOf("chainC");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    const auto trail = relay(a, {b, c, a});
    ASSERT_EQ(trail.size(), 4u) << "the chain did not complete";
    EXPECT_EQ(trail[0].first, pids[0]);
    EXPECT_EQ(trail[3].first, pids[0]);
    EXPECT_EQ(trail[0].second, trail[3].second) << "A served the call back on another thread than the waiting one";
    EXPECT_EQ(trail[1].first, pids[2]);
    EXPECT_EQ(trail[2].first, pids[1]);
}

}  // namespace
}  // namespace camres::transport_test
