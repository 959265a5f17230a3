// A call chain that comes back into a process runs on that process's thread
// that waits in the chain, as a binder driver hands it over, whatever the
// pool sizes: A -> B -> C -> A with a pool of one in every process.

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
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
        beforeServices();
        ASSERT_TRUE(world.start());
        for (const char* name : {"chainA", "chainB", "chainC"}) {
            Child* c = world.startService(name, 1);
            ASSERT_NE(c, nullptr) << name;
            pids.push_back(c->pid());
        }
    }

    // Calls `first` with `path`; the (pid, tid) of each handler, innermost first.
    static std::vector<std::pair<int32_t, int32_t>> relay(const sp<IBinder>& first,
                                                          const std::vector<sp<IBinder>>& path,
                                                          status_t* status = nullptr) {
        Parcel request, reply;
        request.writeInt32(static_cast<int32_t>(path.size()));
        for (const sp<IBinder>& b : path) request.writeStrongBinder(b);
        const status_t err = first->transact(kRelay, request, &reply);
        if (status != nullptr) *status = err;
        if (err != OK) return {};
        return readRelayTrail(reply);
    }

    // Runs before the services start, so that they inherit what it sets.
    virtual void beforeServices() {}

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

// The same cycles while two busy loops share the cores of every process of the
// chain: a thread is often preempted between any two of its steps, e.g. right
// after it sent its call and before it waits for the reply, while the chain
// goes round without it.
class CallChainUnderLoadTest : public CallChainTest {
  protected:
    void beforeServices() override {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        CPU_ZERO(&cores);
        for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &cores);
                ++picked;
            }
        }
        // Every thread of this process (the transport's too), and through the
        // spawning thread every child.
        ASSERT_TRUE(pinAllThreads(cores));
        for (int i = 0; i < 2; ++i) {
            spinners.push_back(std::make_unique<ForkedChild>([] {
                // Bounded even if the test dies without killing it.
                const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
                const pid_t parent = getppid();
                volatile unsigned long spins = 0;
                while (getppid() == parent && std::chrono::steady_clock::now() < end) {
                    for (int k = 0; k < 100000; ++k) spins = spins + 1;
                }
                _exit(0);
            }));
            ASSERT_GT(spinners.back()->pid(), 0);
        }
    }

    void TearDown() override {
        spinners.clear();
        CallChainTest::TearDown();
    }

    static bool pinAllThreads(const cpu_set_t& set) {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return false;
        bool ok = true;
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            ok = sched_setaffinity(static_cast<pid_t>(std::stol(e->d_name)), sizeof(set), &set) == 0 && ok;
        }
        closedir(tasks);
        return ok;
    }

    cpu_set_t cores;
    std::vector<std::unique_ptr<ForkedChild>> spinners;
};

TEST_F(CallChainUnderLoadTest, CyclesRunOnTheirWaitingThreadsAndNeverStall) {
    sp<IBinder> a = world.binderOf("chainA"), b = world.binderOf("chainB"), c = world.binderOf("chainC");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    sp<IBinder> local = new Relay();
    struct Cycle {
        const char* name;
        sp<IBinder> first;
        std::vector<sp<IBinder>> path;
        size_t length;
        // In the trail: the handler of the call back, and the handler whose
        // thread waits for it (-1: the thread that makes the call).
        size_t callBack;
        int waiting;
    };
    const Cycle cycles[] = {
            {"this process -> B -> C -> this process", b, {c, local}, 3, 0, -1},
            {"A -> B -> C -> A", a, {b, c, a}, 4, 3, 0},
    };
    constexpr int kRounds = 100;
    // On a thread of its own, so that a stalled chain fails the test at its
    // deadline instead of hanging it: ending the services ends the calls.
    auto run = std::async(std::launch::async, [&]() -> std::string {
        const std::pair<int32_t, int32_t> self{getpid(), gettid()};
        for (int round = 0; round < kRounds; ++round) {
            for (const Cycle& cycle : cycles) {
                status_t status = OK;
                const auto trail = relay(cycle.first, cycle.path, &status);
                const std::string where = std::string(cycle.name) + ", round " + std::to_string(round) + ": ";
                if (trail.size() != cycle.length) {
                    return where + "the chain did not complete: " + ::android::statusToString(status);
                }
                const auto waiter = cycle.waiting < 0 ? self : trail[static_cast<size_t>(cycle.waiting)];
                if (trail[cycle.callBack] != waiter) {
                    return where + "the call back ran on thread " + std::to_string(trail[cycle.callBack].second) +
                           " of pid " + std::to_string(trail[cycle.callBack].first) + ", not on the waiting thread " +
                           std::to_string(waiter.second);
                }
            }
        }
        return "";
    });
    if (run.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        world.stop();
        ADD_FAILURE() << "a cycle stalled";
        run.wait();
        return;
    }
    EXPECT_EQ(run.get(), "");
}

}  // namespace
}  // namespace camres::transport_test
