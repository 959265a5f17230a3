#include <hidl/TaskRunner.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/RefBase.h>

namespace {

using android::hardware::details::TaskRunner;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// A one-shot event with a bounded wait. Notifies under the lock: a waiter
// may destroy the event as soon as it sees it set, so the notifier must be
// done with it by then.
class Event {
  public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return flag; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool flag = false;
};

// Counts up; waits for a count to be reached.
class Counter {
  public:
    void add(int value) {
        std::lock_guard<std::mutex> lock(mutex);  // notify under it, as Event does
        addedValues.push_back(value);
        addingThreads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return addedValues.size() >= n; });
    }
    std::vector<int> values() {
        std::lock_guard<std::mutex> lock(mutex);
        return addedValues;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return addingThreads;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> addedValues;
    std::vector<std::thread::id> addingThreads;
};

// Holds the worker inside a task until released; tells when it got there.
struct Blocker {
    Event running;
    Event release;
    TaskRunner::Task task() {
        return [this] {
            running.set();
            EXPECT_TRUE(release.wait()) << "test never released the blocker";
        };
    }
};

TEST(TaskRunner, RunsAcceptedTasksInOrderOnOneWorkerThread) {
    TaskRunner runner;
    runner.start(100);
    Counter ran;
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(runner.push([&ran, i] { ran.add(i); }));
    ASSERT_TRUE(ran.waitFor(kTasks));
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i) expected[i] = i;
    EXPECT_EQ(ran.values(), expected);
    const auto threads = ran.threads();
    for (const auto& t : threads) EXPECT_EQ(t, threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(TaskRunner, RefusesAtOnceAtTheLimitAndNeverRunsARefusedTask) {
    TaskRunner runner;
    runner.start(3);
    Blocker blocker;
    ASSERT_TRUE(runner.push(blocker.task()));
    ASSERT_TRUE(blocker.running.wait());  // the running task no longer waits

    Counter ran;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(runner.push([&ran, i] { ran.add(i); })) << i;
    std::atomic<bool> refusedRan{false};
    EXPECT_FALSE(runner.push([&refusedRan] { refusedRan = true; }));

    blocker.release.set();
    ASSERT_TRUE(ran.waitFor(3));
    EXPECT_EQ(ran.values(), (std::vector<int>{0, 1, 2}));

    // Room again: a task after the drain is accepted and runs after the three,
    // so the refused one would have shown up by now.
    Event after;
    ASSERT_TRUE(runner.push([&after] { after.set(); }));
    ASSERT_TRUE(after.wait());
    EXPECT_FALSE(refusedRan);
}

TEST(TaskRunner, RefusesBeforeStartAndEmptyTasks) {
    TaskRunner runner;
    std::atomic<bool> ran{false};
    EXPECT_FALSE(runner.push([&ran] { ran = true; }));
    runner.start(1);
    EXPECT_FALSE(runner.push(TaskRunner::Task()));
    Event done;
    ASSERT_TRUE(runner.push([&done] { done.set(); }));
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(ran) << "a task refused before start() must never run";

    TaskRunner zero;
    zero.start(0);
    EXPECT_FALSE(zero.push([] {}));
}

TEST(TaskRunner, DestructionDoesNotWaitAndLosesNoAcceptedTask) {
    auto runner = std::make_unique<TaskRunner>();
    runner->start(10);
    Blocker blocker;
    ASSERT_TRUE(runner->push(blocker.task()));
    Counter ran;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runner->push([&ran, i] { ran.add(i); }));
    ASSERT_TRUE(blocker.running.wait());

    // The worker is stuck in the blocker, so a destructor that waited for it
    // would never return: reaching the next line shows that it does not.
    runner.reset();
    EXPECT_TRUE(ran.values().empty());

    blocker.release.set();
    ASSERT_TRUE(ran.waitFor(5)) << "accepted tasks were dropped";
    EXPECT_EQ(ran.values(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// An object that owns a runner, as a passthrough wrapper does.
class Owner : public virtual android::RefBase {
  public:
    Owner(Event* destroyed, std::thread::id* destroyedOn) : destroyedEvent(destroyed), destroyedOnThread(destroyedOn) {
        runner.start(10);
    }
    ~Owner() override {
        *destroyedOnThread = std::this_thread::get_id();
        destroyedEvent->set();
    }
    TaskRunner runner;

  private:
    Event* destroyedEvent;
    std::thread::id* destroyedOnThread;
};

TEST(TaskRunner, LastReferenceToTheOwnerGoingOnTheWorkerDoesNotDeadlock) {
    struct Variant {
        const char* name;
        bool dropInsideBody;  // else: the task object's destruction drops it
    };
    for (const Variant v :
         {Variant{"dropped inside the task body", true}, Variant{"dropped with the task object", false}}) {
        SCOPED_TRACE(v.name);
        Event destroyed;
        std::thread::id destroyedOn;
        Counter ran;
        Blocker blocker;
        android::sp<Owner> owner = new Owner(&destroyed, &destroyedOn);
        Owner* raw = owner.get();
        ASSERT_TRUE(raw->runner.push(blocker.task()));
        auto holder = std::make_shared<android::sp<Owner>>(owner);
        owner.clear();  // from now on only the task keeps the owner
        if (v.dropInsideBody) {
            ASSERT_TRUE(raw->runner.push([holder, &ran] {
                ran.add(1);
                holder->clear();
            }));
        } else {
            ASSERT_TRUE(raw->runner.push([h = std::move(holder), &ran] {
                (void)h;
                ran.add(1);
            }));
            holder.reset();
        }
        // Accepted after the fatal task: must still run after ~TaskRunner.
        ASSERT_TRUE(raw->runner.push([&ran] { ran.add(2); }));
        if (v.dropInsideBody) holder.reset();

        blocker.release.set();
        ASSERT_TRUE(destroyed.wait()) << "owner never destroyed: deadlock or leak";
        ASSERT_TRUE(ran.waitFor(2));
        EXPECT_EQ(ran.values(), (std::vector<int>{1, 2}));
        EXPECT_EQ(destroyedOn, ran.threads()[0]) << "expected destruction on the worker";
    }
}

TEST(TaskRunner, ConcurrentProducersEachTaskRunsExactlyOnce) {
    TaskRunner runner;
    runner.start(1000000);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::atomic<int> accepted{0};
    std::atomic<int> executed{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                if (runner.push([&executed] { executed.fetch_add(1); })) accepted.fetch_add(1);
            }
        });
    }
    for (auto& p : producers) p.join();
    Event done;
    ASSERT_TRUE(runner.push([&done] { done.set(); }));
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(accepted, kThreads * kPerThread);
    EXPECT_EQ(executed, accepted.load());
}

}  // namespace
