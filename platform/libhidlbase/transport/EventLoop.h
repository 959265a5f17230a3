#pragma once

// The transport's threads: one event loop, which does everything that must
// never wait on a peer, and the binder thread pool, which serves calls.
//
// The loop thread owns the listening socket, every control connection and
// every connection that has not said Hello yet; it writes what waits in the
// peers' outgoing queues as their sockets take it, and keeps the time
// (timeouts, retries). Nothing on it runs user code or blocks.
//
// The pool threads wait on one epoll set of incoming call connections (each
// edge-triggered with a count of its events: the thread that takes the count
// from 0 owns the connection until it gives it back, see Watch) and on a
// queue of work (one-way calls, death notices). The pool
// starts with one thread and grows on demand to its configured size: a
// thread that takes the last idle slot starts another one. When every pool
// thread is busy the loop may watch the set in their stead, so that a call
// meant for a thread waiting in a call chain still reaches it. Handing such
// calls over is all it can do for a busy pool (any other call only waits in
// the queue instead of the set), and reading every call of a busy pool makes
// the loop the one reader of all of them: it stands in at once only while a
// thread waits in a chain (or no pool thread runs yet), and otherwise only
// once the busy threads have taken nothing new for kStallCheck.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <utils/UniqueFd.h>

#include "SocketChannel.h"

namespace android::hardware::details {

struct Connection;

// The loop runs its handlers while the process may be out of descriptors
// (tested on purpose), where the sanitizer's vptr check cannot probe memory
// (it needs a pipe) and reports the first member access of a handler type it
// has not seen yet as a bad object. The loop and every handler's onEvent go
// without that check; everything else keeps it.
#if defined(__clang__)
#define CAMRES_LOOP_HANDLER __attribute__((no_sanitize("vptr")))
#else
#define CAMRES_LOOP_HANDLER
#endif

// Something the loop watches.
class LoopHandler {
  public:
    virtual ~LoopHandler() = default;
    // On the loop thread, with the epoll events of its descriptor.
    virtual void onEvent(uint32_t events) = 0;
};

// Thread rule: add and remove on the loop thread; modify, post and wake from
// any thread. Lifetime rule: made once per process and never destroyed (its
// thread runs until the process ends).
class EventLoop {
  public:
    // Makes the epoll set, the wake-up and the timer and starts the thread;
    // `tick` runs on it every `period`. False when the descriptors cannot
    // be had.
    [[nodiscard]] bool start(std::function<void()> tick, std::chrono::milliseconds period);

    void add(int fd, uint32_t events, std::shared_ptr<LoopHandler> handler);
    // Changes the events watched for a descriptor that is in the set.
    void modify(int fd, uint32_t events, LoopHandler* handler);
    // Takes the descriptor out; its handler goes once the current event is done.
    void remove(int fd);
    // Runs `fn` on the loop thread, after what is queued before it.
    void post(std::function<void()> fn);
    bool isLoopThread() const { return std::this_thread::get_id() == thread; }
    // Runs `fn` on the loop thread once `when` has come. One time is kept:
    // an earlier one replaces it, a later one is dropped; `fn` is the same
    // function each time (the pool's stall check). Any thread.
    void callAt(std::chrono::steady_clock::time_point when, void (*fn)());
    // The loop started first in this process, or null.
    static EventLoop* running();

  private:
    void run();
    void runDue();

    UniqueFd epollFd;
    UniqueFd wakeFd;
    UniqueFd timerFd;
    std::function<void()> tick;
    std::thread::id thread;

    std::mutex postLock;
    std::deque<std::function<void()>> posted;
    std::atomic<int64_t> dueAt{0};  // steady clock, ns; 0: nothing due
    std::atomic<void (*)()> dueFn{nullptr};

    std::unordered_map<int, std::shared_ptr<LoopHandler>> handlers;  // loop thread only
    std::unordered_set<LoopHandler*> live;                           // loop thread only
    std::vector<std::shared_ptr<LoopHandler>> retired;               // loop thread only
};

// Handle of one call connection in the pool's epoll set.
//
// Connections are in the set edge-triggered and stay armed: every arrival
// of bytes is an event, and `events` counts them. The thread whose count
// takes it from 0 holds the connection (reads it, serves it) until it gives
// it back by setting the count to 0 again, which it can only do while no
// event came since it last looked (before its last read): otherwise it
// reads again. So a connection costs no system call to give back, and an
// event that comes while it is held is never lost.
//
// A watch is never freed, only recycled by the pool: an event taken from the
// set just before its connection was removed may still be counted on it.
// Such a stray count is harmless: a free watch's count is never 0, and a
// reused one's holder reads, finds nothing, and gives it back.
struct Watch {
    explicit Watch(std::shared_ptr<Connection> conn) : conn(std::move(conn)) {}
    std::shared_ptr<Connection> conn;
    std::atomic<uint32_t> handoff{0};
    std::atomic<uint32_t> events{0};
    // Its holder's only:
    uint32_t seen = 0;  // `events` when it last looked
    // Whether the descriptor is in the set yet. A watch made disarmed stays
    // out of the set until its first rearm: in the set, a hang-up would fire
    // even with no events asked for.
    bool inSet = false;
    // In the set without read events, while a thread lingers on it: the
    // bytes it waits for would wake a thread of the set for nothing.
    bool quiet = false;

    // Hands-over outside the set (to a waiting thread, the loop) order the
    // two holders with this release/acquire pair.
    void release() { handoff.fetch_add(1, std::memory_order_release); }
    void acquire() const { (void)handoff.load(std::memory_order_acquire); }
};

// The binder thread pool.
//
// Thread rule: any thread. Lifetime rule: one per process (pool()), never
// destroyed: its threads run until the process ends.
class Pool {
  public:
    // Threads when nothing is configured: two, so that a death notice or a
    // one-way call is not stuck behind one long transaction.
    static constexpr size_t kDefaultMaxThreads = 2;

    // What a pool thread does with a connection whose event it took.
    using CallHandler = void (*)(Watch*);
    // What it does with a call that another thread read from `w` for it.
    using BacklogHandler = void (*)(Watch* w, Message message);
    using SaturationHandler = void (*)();

    // Installs the handlers (once, when the transport starts).
    void setHandlers(CallHandler onCall, BacklogHandler onBacklog, SaturationHandler onSaturated);

    // The most threads the pool may have, counting a caller that joins.
    void setMaxThreads(size_t max);
    // Starts the first thread if none runs.
    void ensureStarted();
    // The calling thread serves the pool until the process ends. It counts
    // towards the size: a started thread too many retires.
    [[noreturn]] void join();

    // Adds a call connection, armed or not; its watch, or null when it cannot
    // be added.
    [[nodiscard]] Watch* watch(int fd, const std::shared_ptr<Connection>& conn, bool armed = true);
    // Hands the watch on, its connection read or not (the set looks at it
    // again): nothing of it may be touched after this call. Any thread.
    void rearm(int fd, Watch* w);
    // Before a read that may find the connection empty: what it misses comes
    // as an event after this.
    static void look(Watch* w) { w->seen = w->events.load(std::memory_order_acquire); }
    // Gives the watch back to the set when no event came since look(): true,
    // and nothing of it may be touched any more. False: it is still ours,
    // and there may be something to read.
    [[nodiscard]] bool tryRearm(int fd, Watch* w);
    // While a thread lingers on a socket connection: its bytes come as no
    // event (tryRearm asks for them again).
    void quiet(int fd, Watch* w);
    // Takes `w` out of the set; the watch is kept for reuse.
    void remove(int fd, Watch* w);

    // Queues work for a pool thread.
    void post(std::function<void()> work);
    // Queues a call read from `w` by a thread that may not serve it (the
    // loop); the pool thread that serves it owns `w`.
    void postCall(Watch* w, Message message);

    // One event of the set without waiting: a watch, or null (none, or the
    // work signal). For the loop while it stands in.
    [[nodiscard]] Watch* takeEventNow();
    // True while the loop should stand in: no pool thread waits for work,
    // and a thread waits in a chain, no pool thread runs yet, or the busy
    // threads have taken nothing new for a stall check. Loop thread only.
    bool isSaturated();
    // The epoll set, for the loop to watch while it stands in.
    int epollDescriptor();
    // Around a wait for a reply that calls of the chain may interrupt (they
    // come on other connections and are handed to the waiting thread): while
    // any thread waits so, a saturated pool has the loop stand in at once.
    void beginChainWait();
    void endChainWait() { chainWaiters.fetch_sub(1); }

    uint32_t busyThreads() const;
    // A thread that just served a connection may wait on it for the next
    // call itself (one read instead of the set's wake-up, and the same
    // thread, warm, for calls that keep coming) while another thread watches
    // the set and nothing waits to be run. Not while the pool has many more
    // connections than threads and was saturated in the last
    // kLingerAfterSaturation: then a thread waiting on one connection keeps
    // the calls of others waiting in the set. Around such a wait:
    [[nodiscard]] bool beginLinger();
    void endLinger() { lingering.fetch_sub(1); }
    // Many more connections than threads, and every thread busy now or in
    // the last kLingerAfterSaturation: calls wait in the set, and a thread
    // that took one connection's calls back to back would keep them waiting.
    [[nodiscard]] bool crowded() const;
    // This thread took work: when none is left waiting, start one more (up
    // to the size) or have the loop stand in.
    void becameBusy();
    // True on a thread of this pool.
    static bool isPoolThread();
    uint32_t maxThreads() const { return static_cast<uint32_t>(max.load()); }

    // How long busy threads may take nothing new before the loop stands in
    // for them though no thread waits in a chain: a thread blocked in a
    // handler may still be what a call in the set would unblock.
    static constexpr std::chrono::milliseconds kStallCheck{2};
    // How long after the pool was last saturated threads do not linger.
    static constexpr std::chrono::milliseconds kLingerAfterSaturation{20};
    // Events a pool thread takes from the set in one wait: under load one
    // wait serves several calls.
    static constexpr int kEventsPerWait = 8;

  private:
    bool open();
    void spawn();
    // Has the loop check for a stall in kStallCheck unless a check is due.
    void scheduleStallCheck();
    // On the loop: stands in when the busy threads took nothing new since
    // the last check; checks again while the pool stays saturated.
    static void checkStall();
    void callSaturated();
    // A pool thread's life; a started (not joined) one may retire.
    void run(bool joined);
    // Runs one queued item; false when there is none.
    bool runQueued();
    // The calling thread holds `w` when its count was 0.
    static bool claim(Watch* w);
    // Held watches to be read by a pool thread, after what is queued: one
    // that events came for while its holder could not read it (the loop, a
    // paused reader), or more than one thread's share of one wait's events.
    void postReady(Watch* w);
    void postReady(Watch* const* ws, size_t count);

    std::once_flag opened;
    UniqueFd epollFd;
    UniqueFd workFd;
    Watch workWatch{nullptr};

    std::atomic<size_t> max{kDefaultMaxThreads};
    std::atomic<size_t> threads{0};
    std::atomic<size_t> idle{0};
    std::atomic<size_t> lingering{0};
    std::atomic<size_t> queued{0};  // calls and work waiting
    std::atomic<uint32_t> nextIndex{1};
    // Work taken by threads of a saturated pool: the stall check's measure.
    std::atomic<uint64_t> progress{0};
    std::atomic<size_t> chainWaiters{0};
    std::atomic<int64_t> saturatedAt{0};  // steady clock, ns
    std::atomic<size_t> watchCount{0};    // connections in `watches`
    std::atomic<bool> checkDue{false};    // a stall check is due on the loop
    bool stalled = false;                 // loop thread only
    uint64_t progressSeen = 0;            // loop thread only

    std::atomic<CallHandler> onCall{nullptr};
    std::atomic<BacklogHandler> onBacklog{nullptr};
    std::atomic<SaturationHandler> onSaturated{nullptr};

    std::mutex lock;
    std::deque<std::pair<Watch*, Message>> calls;
    std::deque<Watch*> ready;
    std::deque<std::function<void()>> work;

    // Every connection watch in the set. The set itself only holds their
    // addresses inside the kernel; keeping them here too is what makes them
    // ours (and visible as such to leak checkers at exit).
    std::mutex watchLock;
    std::unordered_set<Watch*> watches;
    std::vector<Watch*> spare;  // removed, for reuse
};

Pool& pool();

}  // namespace android::hardware::details
