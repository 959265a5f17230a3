// The binder thread pool and the event loop in one process, without the
// transport around them: when the loop stands in for a saturated pool, and
// the loop's due calls. Every test runs in a process of its own (ctest runs
// each case alone), so each one meets a fresh pool().

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EventLoop.h"

namespace camres::transport_test {
namespace {

using android::hardware::details::EventLoop;
using android::hardware::details::Message;
using android::hardware::details::Pool;
using android::hardware::details::pool;
using android::hardware::details::Watch;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(20);

// What the pool's handlers and the loop's stand-in saw, and the gate that
// holds the pool threads in their calls.
struct World {
    std::mutex lock;
    std::condition_variable changed;
    std::map<Watch*, int> fds;
    bool holdCalls = true;
    int inCalls = 0;
    int served = 0;  // calls the pool threads finished
    int saturatedCalls = 0;
    std::vector<std::thread::id> saturatedOn;
    std::vector<Watch*> takenByLoop;
    EventLoop* loop = nullptr;

    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kBound, pred);
    }
};

World& world() {
    static auto* w = new World();  // pool threads may still use it at exit
    return *w;
}

// One loop per process, as in the transport; never destroyed.
EventLoop* sharedLoop() {
    static EventLoop* loop = [] {
        auto* l = new EventLoop();
        return l->start([] {}, std::chrono::milliseconds(100)) ? l : nullptr;
    }();
    return loop;
}

// A pool thread's call: takes the byte, waits at the gate, gives the
// connection back.
void onCall(Watch* w) {
    World& wd = world();
    int fd;
    {
        std::unique_lock<std::mutex> guard(wd.lock);
        fd = wd.fds.at(w);
        ++wd.inCalls;
        wd.changed.notify_all();
        wd.changed.wait(guard, [&] { return !wd.holdCalls; });
        --wd.inCalls;
        ++wd.served;
        wd.changed.notify_all();
    }
    char c;
    (void)!read(fd, &c, 1);
    pool().rearm(fd, w);
}

void onBacklog(Watch*, Message) {}

void watchTheSet();

// What the transport does: on the loop, take what the set has while the
// pool wants the loop to stand in, and watch the set for more while it does.
void standIn() {
    World& wd = world();
    std::vector<Watch*> taken;
    while (pool().isSaturated()) {
        Watch* w = pool().takeEventNow();
        if (w == nullptr) break;
        taken.push_back(w);
    }
    {
        std::lock_guard<std::mutex> guard(wd.lock);
        wd.takenByLoop.insert(wd.takenByLoop.end(), taken.begin(), taken.end());
        wd.changed.notify_all();
    }
    if (pool().isSaturated()) watchTheSet();
}

class SetWatcher : public ::android::hardware::details::LoopHandler {
  public:
    void onEvent(uint32_t) override { standIn(); }
};

// On the loop: the pool's set in the loop's, for one event at a time.
void watchTheSet() {
    static const std::shared_ptr<SetWatcher> watcher = std::make_shared<SetWatcher>();
    static bool added = false;
    const int fd = pool().epollDescriptor();
    if (!added) {
        added = true;
        world().loop->add(fd, EPOLLIN | EPOLLONESHOT, watcher);
    } else {
        world().loop->modify(fd, EPOLLIN | EPOLLONESHOT, watcher.get());
    }
}

void onSaturated() {
    World& wd = world();
    {
        std::lock_guard<std::mutex> guard(wd.lock);
        ++wd.saturatedCalls;
        wd.saturatedOn.push_back(std::this_thread::get_id());
        wd.changed.notify_all();
    }
    wd.loop->post(watchTheSet);
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pool is the process's: each case needs it fresh.
        static bool used = false;
        if (used) GTEST_SKIP() << "a pool case needs a process of its own (ctest runs each alone)";
        used = true;
        World& wd = world();
        wd.loop = sharedLoop();
        ASSERT_NE(wd.loop, nullptr);
        pool().setHandlers(onCall, onBacklog, onSaturated);
    }

    // A connection in the pool's set; the test keeps the other end.
    Watch* connect(bool armed = true) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        ends.push_back(sv[1]);
        std::lock_guard<std::mutex> guard(world().lock);
        Watch* w = pool().watch(sv[0], nullptr, armed);
        EXPECT_NE(w, nullptr);
        world().fds[w] = sv[0];
        return w;
    }

    void send(size_t index) { ASSERT_EQ(write(ends[index], "x", 1), 1); }

    // Both pool threads held in calls on the first two connections.
    void saturate() {
        pool().setMaxThreads(2);
        connect();
        connect();
        pool().ensureStarted();
        send(0);
        send(1);
        ASSERT_TRUE(world().waitFor([] { return world().inCalls == 2; })) << "the pool did not take both calls";
    }

    void release() {
        World& wd = world();
        {
            std::lock_guard<std::mutex> guard(wd.lock);
            wd.holdCalls = false;
        }
        wd.changed.notify_all();
        ASSERT_TRUE(wd.waitFor([] { return world().inCalls == 0; }));
    }

    // Runs `fn` on the loop and waits for its result.
    template <typename Fn>
    auto onLoop(Fn fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        decltype(fn()) result{};
        world().loop->post([&] {
            auto r = fn();
            std::lock_guard<std::mutex> guard(m);
            result = r;
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> guard(m);
        EXPECT_TRUE(cv.wait_for(guard, kBound, [&] { return done; })) << "the loop did not run it";
        return result;
    }

    std::vector<int> ends;
};

TEST_F(PoolTest, TheLoopStandsInWhileNoPoolThreadRunsYet) {
    // A process that only calls out has no pool thread: a call back for one
    // of its waiting threads is the loop's to take.
    Watch* w = connect();
    send(0);
    EXPECT_TRUE(onLoop([] { return pool().isSaturated(); }));
    EXPECT_EQ(onLoop([] { return pool().takeEventNow(); }), w);
}

TEST_F(PoolTest, BusyThreadsThatTakeNothingNewHaveTheLoopStandInUntilOneComesFree) {
    saturate();
    // Both threads stay in their calls: a call that comes now reaches the
    // loop once the stall check has seen them take nothing new.
    Watch* third = connect();
    send(2);
    ASSERT_TRUE(world().waitFor([&] {
        const auto& taken = world().takenByLoop;
        return std::find(taken.begin(), taken.end(), third) != taken.end();
    })) << "a stalled pool's call never reached the loop";
    EXPECT_TRUE(onLoop([] { return pool().isSaturated(); }));

    // A thread back in the set takes calls again: the loop stands aside.
    release();
    const auto deadline = Clock::now() + kBound;
    while (pool().busyThreads() != 0 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(pool().busyThreads(), 0u);
    EXPECT_FALSE(onLoop([] { return pool().isSaturated(); }));
    // The watch the loop took goes back to the set with its call still
    // unread: a pool thread, not the loop, takes it now.
    size_t takenBefore;
    int servedBefore;
    {
        std::lock_guard<std::mutex> guard(world().lock);
        takenBefore = world().takenByLoop.size();
        servedBefore = world().served;
    }
    pool().rearm(world().fds.at(third), third);
    ASSERT_TRUE(world().waitFor([&] { return world().served > servedBefore; })) << "no pool thread took the call";
    std::lock_guard<std::mutex> guard(world().lock);
    EXPECT_EQ(world().takenByLoop.size(), takenBefore);
}

TEST_F(PoolTest, AChainWaitOnASaturatedPoolCallsTheLoopAtOnce) {
    saturate();
    const size_t before = [] {
        std::lock_guard<std::mutex> guard(world().lock);
        return world().saturatedOn.size();
    }();
    // The waiting thread itself calls the loop, before its wait begins: a
    // call of its chain is not left for the stall check.
    pool().beginChainWait();
    {
        std::lock_guard<std::mutex> guard(world().lock);
        const auto& on = world().saturatedOn;
        EXPECT_NE(std::find(on.begin() + static_cast<std::ptrdiff_t>(before), on.end(), std::this_thread::get_id()),
                  on.end());
    }
    EXPECT_TRUE(onLoop([] { return pool().isSaturated(); }));
    Watch* third = connect();
    send(2);
    ASSERT_TRUE(world().waitFor([&] {
        const auto& taken = world().takenByLoop;
        return std::find(taken.begin(), taken.end(), third) != taken.end();
    })) << "a call for a chain never reached the loop";
    pool().endChainWait();
    release();
}

// A pool thread that reads its connection dry and gives it back, as the
// transport's does: bytes that come between its last read and the hand-back
// are counted on the watch, so it reads again instead of leaving them.
int gBytesRead = 0;  // under the world's lock

void onDrainingCall(Watch* w) {
    int fd;
    {
        std::lock_guard<std::mutex> guard(world().lock);
        fd = world().fds.at(w);
    }
    for (;;) {
        Pool::look(w);
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            std::lock_guard<std::mutex> guard(world().lock);
            gBytesRead += static_cast<int>(n);
            world().changed.notify_all();
        }
        // Widens the window in which a byte comes after the last read.
        std::this_thread::yield();
        if (pool().tryRearm(fd, w)) return;
    }
}

TEST_F(PoolTest, BytesThatComeWhileAThreadHoldsTheConnectionAreReadBeforeItGoesBack) {
    // Only the pool threads read here: a loaded machine may stall them long
    // enough for the loop to stand in, and the loop's stand-in here keeps
    // what it takes.
    pool().setHandlers(onDrainingCall, onBacklog, [] {});
    pool().setMaxThreads(3);
    constexpr size_t kConnections = 4;
    for (size_t i = 0; i < kConnections; ++i) connect();
    pool().ensureStarted();
    constexpr int kBytes = 20000;
    for (int i = 0; i < kBytes; ++i) {
        // The ends do not block: a full socket waits for the readers.
        pollfd room{ends[static_cast<size_t>(i) % kConnections], POLLOUT, 0};
        ASSERT_EQ(poll(&room, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
        ASSERT_EQ(write(room.fd, "x", 1), 1);
        if (i % 7 == 0) std::this_thread::yield();
    }
    EXPECT_TRUE(world().waitFor([] { return gBytesRead == kBytes; }))
            << gBytesRead << " of " << kBytes
            << " bytes read: the rest were left on a connection given back to the set";
}

TEST_F(PoolTest, QueuedWorkReachesAFreeThreadThoughItsSignalCameWithACall) {
    // Two threads, both waiting in the set. A call and a queued item that
    // arrive together may both reach one thread's wait; that thread serves
    // the call (held here), so the other one must still hear of the item.
    pool().setMaxThreads(2);
    World& wd = world();
    auto setHold = [&](bool hold) {
        std::lock_guard<std::mutex> guard(wd.lock);
        wd.holdCalls = hold;
        wd.changed.notify_all();
    };
    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) connect();
    pool().ensureStarted();
    // A held call makes the pool start its second thread.
    send(0);
    ASSERT_TRUE(wd.waitFor([] { return world().inCalls == 1; }));
    setHold(false);
    std::atomic<int> ran{0};
    for (int round = 1; round < kRounds; ++round) {
        ASSERT_TRUE(wd.waitFor([] { return world().inCalls == 0; }));
        const auto deadline = Clock::now() + kBound;
        while (pool().busyThreads() != 0 && Clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(pool().busyThreads(), 0u) << "round " << round;
        setHold(true);
        send(static_cast<size_t>(round));
        pool().post([&] {
            ran.fetch_add(1);
            std::lock_guard<std::mutex> guard(wd.lock);
            wd.changed.notify_all();
        });
        EXPECT_TRUE(wd.waitFor([&] { return ran.load() == round && world().inCalls == 1; }))
                << "round " << round << ": the item waited behind a held call while a thread was free";
        setHold(false);
    }
}

TEST(EventLoopTest, ADueCallRunsOnTheLoopThreadAndTheEarlierTimeIsKept) {
    EventLoop* loop = sharedLoop();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(EventLoop::running(), loop);
    static std::mutex lock;
    static std::condition_variable changed;
    static int runs = 0;
    static bool onLoopThread = true;
    static EventLoop* current = nullptr;
    current = loop;
    auto fn = +[] {
        std::lock_guard<std::mutex> guard(lock);
        ++runs;
        onLoopThread = onLoopThread && current->isLoopThread();
        changed.notify_all();
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds first;
        std::chrono::milliseconds second;
    };
    // Each case's earlier time is near; the later one is beyond the bound.
    const Case cases[] = {
            {"a nearer time moves a far one up", std::chrono::hours(1), std::chrono::milliseconds(1)},
            {"a farther time leaves a near one", std::chrono::milliseconds(1), std::chrono::hours(1)},
            {"a time already past", std::chrono::milliseconds(-5), std::chrono::hours(1)},
    };
    for (const Case& c : cases) {
        int before;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = runs;
        }
        loop->callAt(Clock::now() + c.first, fn);
        loop->callAt(Clock::now() + c.second, fn);
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, kBound, [&] { return runs > before; })) << c.name;
        EXPECT_EQ(runs, before + 1) << c.name;
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(onLoopThread);
}

}  // namespace
}  // namespace camres::transport_test
