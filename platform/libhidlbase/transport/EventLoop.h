#pragma once

// The transport's event loop and pool bookkeeping: the epoll set that pool
// threads serve, the queue of work posted to them, and the gate that lets no
// more transactions run at once than the pool size.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace android::hardware::detail {

struct Connection;

// At most the pool size of transactions run at once.
//
// Thread rule: any thread. Lifetime rule: one per process, never destroyed.
class ServingGate {
  public:
    void setLimit(int n);
    void enter();
    void leave();
    uint32_t busy() const;
    uint32_t max() const;

  private:
    bool tryEnter();

    std::atomic<int> limit{1};
    std::atomic<int> inside{0};
    std::atomic<int> waiters{0};
    std::mutex lock;
    std::condition_variable wake;
};

ServingGate& servingGate();

// Handle of one descriptor in the epoll set. A connection's watch is deleted
// only by the thread that holds its one-shot event, after removing it from
// the set.
//
// One-shot events hand a connection from the thread that re-arms it to the
// next thread that gets its event. The kernel orders the two, but only the
// release/acquire pair on `handoff` says so in the language's terms (and to
// thread sanitizers); it costs one uncontended atomic per event.
struct Watch {
    enum class Kind { kListener, kWakeup, kConnection };
    Watch(Kind kind, std::shared_ptr<Connection> conn) : kind(kind), conn(std::move(conn)) {}
    const Kind kind;
    std::shared_ptr<Connection> conn;
    std::atomic<uint32_t> handoff{0};

    void release() { handoff.fetch_add(1, std::memory_order_release); }
    void acquire() const { (void)handoff.load(std::memory_order_acquire); }
};

// The epoll set served by the pool threads, with its wake-up descriptor and
// its queue of posted work.
//
// Thread rule: any thread. Lifetime rule: owned by the transport, never
// destroyed (pool threads use it until the process ends).
class EventLoop {
  public:
    // Makes the epoll set and adds `listenFd` and the wake-up descriptor.
    bool open(int listenFd);

    // Adds a connection (one-shot, readable or hung up).
    void watch(int fd, const std::shared_ptr<Connection>& conn);
    // Hands the watch on: nothing of it may be touched after this call.
    void rearm(int fd, Watch* w);
    void rearmListener(int listenFd);
    // Takes `w` out of the set and deletes it.
    void remove(int fd, Watch* w);
    // Deletes a watch that is not (or no longer) in the set.
    void forget(Watch* w);

    // Queues `work` for a pool thread.
    void post(std::function<void()> work);
    // Consumes one wake-up; the next item of work, if any, and re-arms.
    std::function<void()> takeWork();

    // Blocks for the next event; its watch.
    Watch* next();

    Watch listenWatch{Watch::Kind::kListener, nullptr};
    Watch wakeWatch{Watch::Kind::kWakeup, nullptr};

  private:
    int epollFd = -1;
    int wakeFd = -1;

    std::mutex workLock;
    std::deque<std::function<void()>> work;

    // Every connection watch in the epoll set. The set itself only holds
    // their addresses inside the kernel; keeping them here too is what
    // makes them ours (and visible as such to leak checkers at exit).
    std::mutex watchLock;
    std::unordered_set<Watch*> watches;
};

}  // namespace android::hardware::detail
