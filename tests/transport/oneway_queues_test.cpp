// The one-way queues in process: per target object, calls run in arrival
// order one at a time while other objects' calls go on beside them; calls
// whose target is still being claimed wait parked until the claim settles.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include "OnewayQueues.h"
// AsyncCall holds an sp<Peer>: destroying one needs the whole type.
#include "Peer.h"

namespace android::hardware::details {
namespace {

using namespace std::chrono_literals;

// Long enough for any machine: a wait that needs it has failed.
constexpr auto kPatience = 10s;

// A few threads of the test's own that run what is posted, in the order it
// was posted, as the binder pool does.
class ThreadPool {
  public:
    explicit ThreadPool(size_t count) {
        for (size_t i = 0; i < count; ++i) threads.emplace_back([this] { serve(); });
    }
    ~ThreadPool() { stop(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(std::move(work));
        }
        changed.notify_one();
    }
    // Runs what is queued, then ends the threads.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
    }

  private:
    void serve() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                work = std::move(queue.front());
                queue.pop_front();
            }
            work();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// A target that records the calls it serves, and how many of them ran at
// once. `during` runs inside each call, for tests that hold a call open.
class Recorder : public BHwBinder {
  public:
    std::function<void(uint32_t code)> during;

    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> guard(lock);
        return served;
    }
    // Waits until `n` calls were served.
    bool awaitServed(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return served.size() >= n; });
    }
    int mostAtOnce() const { return most.load(); }
    // The int32 each call carried, in the order they ran.
    std::vector<int32_t> payloads() {
        std::lock_guard<std::mutex> guard(lock);
        return carried;
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel*, uint32_t flags, TransactCallback) override {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        int32_t value = -1;
        (void)data.readInt32(&value);
        EXPECT_NE(flags & FLAG_ONEWAY, 0u);
        if (during) during(code);
        // Give another runner of this object, if there were one, time to
        // come in.
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        --active;
        {
            std::lock_guard<std::mutex> guard(lock);
            served.push_back(code);
            carried.push_back(value);
        }
        changed.notify_all();
        return OK;
    }

  private:
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> served;
    std::vector<int32_t> carried;
};

AsyncCall makeCall(const sp<IBinder>& target, uint32_t code, int32_t payload = 0) {
    AsyncCall call;
    call.target = target;
    call.code = code;
    call.pid = 100 + static_cast<pid_t>(code);
    call.uid = 1000;
    call.callId = 7000 + code;
    call.charge = 64 + code;
    call.data = std::make_unique<Parcel>();
    EXPECT_EQ(call.data->writeInt32(payload), OK);
    return call;
}

// How the transport runs a one-way call: on its target, as one-way.
void runOn(AsyncCall& call) { (void)call.target->transact(call.code, *call.data, nullptr, IBinder::FLAG_ONEWAY); }

std::vector<uint32_t> iota(uint32_t from, uint32_t count) {
    std::vector<uint32_t> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = from + i;
    return v;
}

// ---- on a pool of threads ---------------------------------------------------

class OnewayQueuesOnThreadsTest : public testing::Test {
  protected:
    void TearDown() override { pool.stop(); }  // before the queues go: runners use them

    ThreadPool pool{4};
    OnewayQueues queues{[this](std::function<void()> work) { pool.post(std::move(work)); }, runOn};
};

TEST_F(OnewayQueuesOnThreadsTest, OneTargetsCallsRunInArrivalOrderOneAtATime) {
    sp<Recorder> target = new Recorder();
    constexpr uint32_t kCalls = 400;
    for (uint32_t i = 0; i < kCalls; ++i) queues.enqueue(makeCall(target, i, static_cast<int32_t>(i) * 3));
    ASSERT_TRUE(target->awaitServed(kCalls));
    EXPECT_EQ(target->codes(), iota(0, kCalls));
    std::vector<int32_t> payloads = target->payloads();
    for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(payloads[i], static_cast<int32_t>(i) * 3) << "each its own data";
    EXPECT_EQ(target->mostAtOnce(), 1);
}

TEST_F(OnewayQueuesOnThreadsTest, CallsFromManyThreadsKeepEachSendersOrderAndNeverOverlap) {
    sp<Recorder> target = new Recorder();
    constexpr uint32_t kSenders = 4, kEach = 150;
    std::vector<std::thread> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (uint32_t i = 0; i < kEach; ++i) queues.enqueue(makeCall(target, s * 1000 + i));
        });
    }
    for (std::thread& t : senders) t.join();
    ASSERT_TRUE(target->awaitServed(kSenders * kEach));
    std::map<uint32_t, std::vector<uint32_t>> bySender;
    for (uint32_t code : target->codes()) bySender[code / 1000].push_back(code);
    ASSERT_EQ(bySender.size(), kSenders);
    for (const auto& [s, codes] : bySender) EXPECT_EQ(codes, iota(s * 1000, kEach)) << "sender " << s;
    EXPECT_EQ(target->mostAtOnce(), 1);
}

TEST_F(OnewayQueuesOnThreadsTest, OtherTargetsGoOnWhileOneTargetsCallRuns) {
    sp<Recorder> slow = new Recorder();
    sp<Recorder> other = new Recorder();
    // The first call on `slow` holds its queue until `other` has served all
    // of its calls: that happens only when the two run side by side.
    constexpr uint32_t kOther = 5;
    std::atomic<bool> sawOtherDone{false};
    slow->during = [&](uint32_t code) {
        if (code == 0) sawOtherDone = other->awaitServed(kOther);
    };
    queues.enqueue(makeCall(slow, 0));
    queues.enqueue(makeCall(slow, 1));
    for (uint32_t i = 0; i < kOther; ++i) queues.enqueue(makeCall(other, 100 + i));
    ASSERT_TRUE(slow->awaitServed(2));
    EXPECT_TRUE(sawOtherDone) << "the other target waited for the first one's call";
    EXPECT_EQ(slow->codes(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(other->codes(), iota(100, kOther));
    EXPECT_EQ(slow->mostAtOnce(), 1) << "the call behind the held one waited for it";
    EXPECT_EQ(other->mostAtOnce(), 1);
}

// ---- run by hand ------------------------------------------------------------

// The posted runners are collected and run by the test: what runs when is
// then exact.
class OnewayQueuesByHandTest : public testing::Test {
  protected:
    // Runs what was posted, including what that posts, until nothing is left.
    void runPosted() {
        while (!posted.empty()) {
            std::function<void()> work = std::move(posted.front());
            posted.pop_front();
            work();
        }
    }

    std::deque<std::function<void()>> posted;
    OnewayQueues queues{[this](std::function<void()> work) { posted.push_back(std::move(work)); }, runOn};
};

TEST_F(OnewayQueuesByHandTest, AnIdleQueueGetsOneRunnerAndABusyOneNone) {
    sp<Recorder> a = new Recorder();
    sp<Recorder> b = new Recorder();
    queues.enqueue(makeCall(a, 1));
    queues.enqueue(makeCall(a, 2));
    queues.enqueue(makeCall(a, 3));
    EXPECT_EQ(posted.size(), 1u) << "one runner for the object";
    queues.enqueue(makeCall(b, 10));
    EXPECT_EQ(posted.size(), 2u) << "another object, another runner";
    EXPECT_TRUE(a->codes().empty()) << "nothing runs before its runner";

    // A call that comes while the object's runner runs joins that run.
    a->during = [&](uint32_t code) {
        if (code == 2) queues.enqueue(makeCall(a, 4));
    };
    std::function<void()> runner = std::move(posted.front());
    posted.pop_front();
    runner();
    EXPECT_EQ(a->codes(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(posted.size(), 1u) << "no second runner for a running object";
    runPosted();
    EXPECT_EQ(b->codes(), (std::vector<uint32_t>{10}));

    // Drained, the queue is idle again: the next call gets a runner.
    a->during = nullptr;
    queues.enqueue(makeCall(a, 5));
    EXPECT_EQ(posted.size(), 1u);
    runPosted();
    EXPECT_EQ(a->codes(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(OnewayQueuesByHandTest, ParkedCallsWaitForTheClaimAndThenRunInTheirOrder) {
    sp<Recorder> target = new Recorder();
    constexpr uint64_t kSerial = 3, kId = 0xabc;
    for (uint32_t i = 0; i < 3; ++i) queues.park(kSerial, kId, makeCall(nullptr, 20 + i, static_cast<int32_t>(i)));
    EXPECT_TRUE(posted.empty()) << "a parked call has nothing to run on";

    // Calls that came for the object meanwhile are ahead of the parked ones
    // only if they were queued before the release.
    queues.enqueue(makeCall(target, 10));
    EXPECT_TRUE(queues.release(kSerial, kId, target).empty()) << "given a target, they join its queue";
    EXPECT_EQ(posted.size(), 1u) << "the object's one runner";
    runPosted();
    EXPECT_EQ(target->codes(), (std::vector<uint32_t>{10, 20, 21, 22}));
    EXPECT_EQ(target->payloads(), (std::vector<int32_t>{0, 0, 1, 2}));

    // Released onto an idle object: its runner starts with them.
    for (uint32_t i = 0; i < 2; ++i) queues.park(kSerial, kId, makeCall(nullptr, 30 + i));
    EXPECT_TRUE(queues.release(kSerial, kId, target).empty());
    EXPECT_EQ(posted.size(), 1u);
    runPosted();
    EXPECT_EQ(target->codes(), (std::vector<uint32_t>{10, 20, 21, 22, 30, 31}));
    EXPECT_TRUE(queues.release(kSerial, kId, target).empty()) << "released once";
    EXPECT_TRUE(posted.empty());
}

TEST_F(OnewayQueuesByHandTest, ARefusedClaimGivesItsParkedCallsBackAndLeavesOthersParked) {
    sp<Recorder> target = new Recorder();
    // One object's parked calls per (peer serial, object id).
    queues.park(1, 10, makeCall(nullptr, 1, 11));
    queues.park(1, 10, makeCall(nullptr, 2, 12));
    queues.park(2, 10, makeCall(nullptr, 3, 13));
    queues.park(1, 11, makeCall(nullptr, 4, 14));

    EXPECT_TRUE(queues.release(9, 9, target).empty()) << "nothing parked there";
    EXPECT_TRUE(queues.release(9, 9, nullptr).empty());

    std::deque<AsyncCall> back = queues.release(1, 10, nullptr);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < back.size(); ++i) {
        const AsyncCall& call = back[i];
        const uint32_t code = static_cast<uint32_t>(i) + 1;
        EXPECT_EQ(call.code, code) << "in their order";
        EXPECT_EQ(call.target, nullptr);
        EXPECT_EQ(call.pid, 100 + static_cast<pid_t>(code));
        EXPECT_EQ(call.callId, 7000u + code);
        EXPECT_EQ(call.charge, 64u + code) << "its space, to be given back";
        ASSERT_NE(call.data, nullptr);
        int32_t payload = 0;
        call.data->setDataPosition(0);
        EXPECT_EQ(call.data->readInt32(&payload), OK);
        EXPECT_EQ(payload, static_cast<int32_t>(10 + code));
    }
    EXPECT_TRUE(queues.release(1, 10, nullptr).empty()) << "given back once";
    EXPECT_TRUE(posted.empty()) << "nothing of a refused claim runs";

    // The other claims are untouched by that one.
    EXPECT_TRUE(queues.release(2, 10, target).empty());
    std::deque<AsyncCall> other = queues.release(1, 11, nullptr);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other.front().code, 4u);
    runPosted();
    EXPECT_EQ(target->codes(), (std::vector<uint32_t>{3}));
}

}  // namespace
}  // namespace android::hardware::details
