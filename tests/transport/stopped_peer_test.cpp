// Nothing that drops a reference or sends a one-way call waits for the peer:
// a service stopped by a signal (as by a debugger) holds up none of its
// clients' threads, and once it runs again every count and call arrives.
// Threads blocked in calls to a stopped service sleep until it dies: they
// cost no CPU meanwhile, and its death wakes each of them.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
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

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

using Clock = std::chrono::steady_clock;

using StoppedPeerTest = ProcessFixture;

// The scheduler's view of one of this process's threads: its state letter
// ('S' while it sleeps in the kernel) and how often it gave up the CPU of its
// own accord, which is once per wake-up of a sleeping thread. -1 / '?' when
// /proc does not say.
struct TaskFacts {
    char state = '?';
    long voluntarySwitches = -1;
};

TaskFacts taskFacts(pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    TaskFacts facts;
    std::ifstream statFile(dir + "stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    if (const size_t name = stat.rfind(')'); name != std::string::npos && name + 2 < stat.size()) {
        facts.state = stat[name + 2];
    }
    // /proc/<tid> is the thread's own view, status included.
    facts.voluntarySwitches = procfacts::statusField(tid, "voluntary_ctxt_switches:");
    return facts;
}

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

TEST_F(StoppedPeerTest, CallersBlockedOnAStoppedServiceSleepWithoutWakingAndItsDeathWakesEveryOne) {
    // More callers than the connections kept to one peer: the first ones wait
    // for the reply on their connection (its ring, or its socket), the rest
    // for a free connection.
    constexpr int kCallers = 64;
    constexpr int kServing = 16;
    // Over a second of measured time, a thread that sleeps until an event
    // may still be woken once or twice by something else of the process; a
    // thread that looks every 10 ms wakes about a hundred times.
    constexpr long kMaxSwitchesPerSecond = 2;
    ASSERT_TRUE(world.start());
    Child* service = world.startService("frozen", kServing);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("frozen");
    ASSERT_NE(binder, nullptr);

    struct Caller {
        std::atomic<pid_t> tid{0};
        std::promise<status_t> outcome;
        std::future<status_t> result = outcome.get_future();
        Clock::time_point returned;
    };
    std::vector<Caller> callers(kCallers);
    std::vector<std::thread> threads;
    // However the test ends, the service dies first, so that every call
    // returns and the threads can be joined.
    struct Join {
        std::vector<std::thread>& threads;
        Child* service;
        ~Join() {
            service->kill9();
            for (auto& t : threads) t.join();
        }
    } join{threads, service};
    for (Caller& c : callers) {
        threads.emplace_back([&binder, &c] {
            c.tid = static_cast<pid_t>(syscall(SYS_gettid));
            Parcel request, reply;
            const status_t status = binder->transact(kBlock, request, &reply);
            c.returned = Clock::now();
            c.outcome.set_value(status);
        });
    }
    ASSERT_TRUE(service->waitForLines("in-call", kServing)) << "the first calls did not reach the service";
    ASSERT_TRUE(service->stop());

    // Every caller asleep at once: in its call, not on the way to it.
    const Clock::time_point settleBy = Clock::now() + kDeadline;
    auto allAsleep = [&] {
        return std::all_of(callers.begin(), callers.end(),
                           [](const Caller& c) { return c.tid != 0 && taskFacts(c.tid).state == 'S'; });
    };
    bool settled = false;
    while (!(settled = allAsleep()) && Clock::now() < settleBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(settled) << "not every caller came to wait";
    if (shmChannelOn()) {
        // The first ones wait in a ring: each of their connections has one.
        EXPECT_GE(mappedChannels(), kServing);
    }

    std::vector<long> before(kCallers);
    for (int i = 0; i < kCallers; ++i) before[i] = taskFacts(callers[i].tid).voluntarySwitches;
    const Clock::time_point from = Clock::now();
    // The interval measured, not waited on: nothing is meant to happen in it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<long> after(kCallers);
    for (int i = 0; i < kCallers; ++i) after[i] = taskFacts(callers[i].tid).voluntarySwitches;
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();

    long most = 0, total = 0;
    for (int i = 0; i < kCallers; ++i) {
        ASSERT_GE(before[i], 0) << "caller " << i << ": /proc has no switch count";
        const long woke = after[i] - before[i];
        most = std::max(most, woke);
        total += woke;
        EXPECT_LE(static_cast<double>(woke), kMaxSwitchesPerSecond * std::max(seconds, 1.0))
                << "caller " << i << " woke " << woke << " times in " << seconds << " s";
    }
    RecordProperty("most_wakeups_of_a_caller", std::to_string(most));
    std::printf("%d callers blocked on a stopped service: %ld wake-ups in %.3f s, at most %ld for one\n", kCallers,
                total, seconds, most);

    const Clock::time_point killed = Clock::now();
    service->kill9();
    Clock::duration slowest{};
    for (int i = 0; i < kCallers; ++i) {
        std::future<status_t>& f = callers[i].result;
        ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready) << "caller " << i << " was not woken";
        EXPECT_EQ(f.get(), DEAD_OBJECT) << "caller " << i;
        slowest = std::max(slowest, callers[i].returned - killed);
    }
    const double slowestMs = std::chrono::duration<double, std::milli>(slowest).count();
    RecordProperty("slowest_return_after_kill_ms", std::to_string(slowestMs));
    std::printf("slowest of %d callers returned %.2f ms after the kill\n", kCallers, slowestMs);
}

}  // namespace
}  // namespace camres::transport_test
