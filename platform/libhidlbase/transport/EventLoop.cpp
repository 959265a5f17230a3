#include "EventLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <cutils/trace_control.h>

namespace android::hardware::details {

namespace {

// Markers of the loop's own descriptors in its epoll set.
int gWakeMarker;
int gTimerMarker;

void signal(int fd) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

std::atomic<EventLoop*> gRunning{nullptr};

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Initial-exec: read on every call, and libhidlbase is loaded with the program.
__attribute__((tls_model("initial-exec"))) thread_local bool tIsPoolThread = false;

void drain(int fd) {
    uint64_t n;
    (void)!read(fd, &n, sizeof(n));
}

}  // namespace

// ---- EventLoop --------------------------------------------------------------

bool EventLoop::start(std::function<void()> tickFn, std::chrono::milliseconds period) {
    tick = std::move(tickFn);
    // Held as they are made: a failure on the way leaks none of them.
    epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    timerFd.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!epollFd.isValid() || !wakeFd.isValid() || !timerFd.isValid()) {
        epollFd.reset();
        wakeFd.reset();
        timerFd.reset();
        return false;
    }
    itimerspec timer{};
    timer.it_interval.tv_sec = period.count() / 1000;
    timer.it_interval.tv_nsec = (period.count() % 1000) * 1000000;
    timer.it_value = timer.it_interval;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &gWakeMarker;
    bool ok = epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &ev) == 0;
    ev.data.ptr = &gTimerMarker;
    ok = ok && epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, timerFd.get(), &ev) == 0 &&
         timerfd_settime(timerFd.get(), 0, &timer, nullptr) == 0;
    if (!ok) {
        epollFd.reset();
        wakeFd.reset();
        timerFd.reset();
        return false;
    }
    std::thread loopThread([this] {
        pthread_setname_np(pthread_self(), "HwBinderLoop");
        run();
    });
    thread = loopThread.get_id();
    loopThread.detach();
    EventLoop* none = nullptr;
    gRunning.compare_exchange_strong(none, this);
    return true;
}

EventLoop* EventLoop::running() { return gRunning.load(); }

void EventLoop::callAt(std::chrono::steady_clock::time_point when, void (*fn)()) {
    dueFn.store(fn);
    const int64_t at = std::max<int64_t>(steadyNanos(when), 1);
    int64_t now = dueAt.load();
    bool moved = false;
    while ((now == 0 || at < now) && !(moved = dueAt.compare_exchange_weak(now, at))) {
    }
    // The loop works out how long it may sleep before it waits again.
    if (moved && !isLoopThread()) signal(wakeFd.get());
}

void EventLoop::runDue() {
    int64_t at = dueAt.load();
    if (at == 0 || at > steadyNanos(std::chrono::steady_clock::now())) return;
    if (!dueAt.compare_exchange_strong(at, 0)) return;  // moved up meanwhile: next round
    if (void (*fn)() = dueFn.load(); fn != nullptr) fn();
}

void EventLoop::add(int fd, uint32_t events, std::shared_ptr<LoopHandler> handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler.get();
    live.insert(handler.get());
    handlers[fd] = std::move(handler);
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) remove(fd);
}

void EventLoop::modify(int fd, uint32_t events, LoopHandler* handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    (void)epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::remove(int fd) {
    (void)epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    auto it = handlers.find(fd);
    if (it == handlers.end()) return;
    live.erase(it->second.get());
    // Later events of the same batch may still name it: it goes after them.
    retired.push_back(std::move(it->second));
    handlers.erase(it);
}

void EventLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> guard(postLock);
        posted.push_back(std::move(fn));
    }
    signal(wakeFd.get());
}

// Out of descriptors, the vptr check cannot work (EventLoop.h).
CAMRES_LOOP_HANDLER void EventLoop::run() {
    epoll_event events[16];
    for (;;) {
        int timeout = -1;
        if (const int64_t at = dueAt.load(); at != 0) {
            const int64_t left = at - steadyNanos(std::chrono::steady_clock::now());
            timeout = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        }
        const int n = epoll_wait(epollFd.get(), events, 16, timeout);
        for (int i = 0; i < n; ++i) {
            void* ptr = events[i].data.ptr;
            if (ptr == &gWakeMarker) {
                drain(wakeFd.get());
                std::deque<std::function<void()>> batch;
                {
                    std::lock_guard<std::mutex> guard(postLock);
                    batch.swap(posted);
                }
                for (auto& fn : batch) fn();
            } else if (ptr == &gTimerMarker) {
                drain(timerFd.get());
                if (tick) tick();
            } else if (auto* h = static_cast<LoopHandler*>(ptr); live.count(h) != 0) {
                h->onEvent(events[i].events);
            }
        }
        retired.clear();
        runDue();
    }
}

// ---- Pool -------------------------------------------------------------------

bool Pool::open() {
    std::call_once(opened, [this] {
        epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
        workFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // Edge-triggered and never read: every post() is one edge, one wake.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.ptr = &workWatch;
        if (epollFd.isValid() && workFd.isValid()) (void)epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, workFd.get(), &ev);
    });
    return epollFd.isValid() && workFd.isValid();
}

void Pool::setHandlers(CallHandler call, BacklogHandler backlog, SaturationHandler saturated) {
    onCall.store(call);
    onBacklog.store(backlog);
    onSaturated.store(saturated);
}

void Pool::setMaxThreads(size_t n) { max.store(n == 0 ? 1 : n); }

void Pool::ensureStarted() {
    if (!open()) return;
    size_t none = 0;
    if (threads.compare_exchange_strong(none, 1)) spawn();
}

void Pool::spawn() {
    const uint32_t index = nextIndex.fetch_add(1);
    std::thread([this, index] {
        // The device's name for binder threads; the kernel keeps 15 bytes of it.
        char name[32];
        std::snprintf(name, sizeof(name), "HwBinder:%d_%X", static_cast<int>(getpid()), index);
        // The kernel keeps 15 bytes of it; the trace keeps all of it.
        ::android::trace::setTraceThreadName(name);
        run(/*joined=*/false);
    }).detach();
}

void Pool::join() {
    open();
    // A thread started before beyond the size retires as it wakes: wake one.
    if (threads.fetch_add(1) + 1 > max.load()) signal(workFd.get());
    for (;;) run(/*joined=*/true);
}

int Pool::epollDescriptor() {
    open();
    return epollFd.get();
}

uint32_t Pool::busyThreads() const {
    const size_t all = threads.load();
    const size_t free = idle.load() + lingering.load();
    return static_cast<uint32_t>(all > free ? all - free : 0);
}

bool Pool::crowded() const {
    // A few more connections than threads (a client's threads, the manager)
    // may each keep a thread lingering without starving anyone.
    if (watchCount.load(std::memory_order_relaxed) <= 2 * max.load()) return false;
    if (idle.load(std::memory_order_relaxed) == 0) return true;
    const int64_t since = steadyNanos(std::chrono::steady_clock::now()) - saturatedAt.load(std::memory_order_relaxed);
    return since < std::chrono::nanoseconds(kLingerAfterSaturation).count();
}

bool Pool::beginLinger() {
    if (idle.load() == 0 || queued.load() != 0 || crowded()) return false;
    lingering.fetch_add(1);
    return true;
}

namespace {

// What a call connection asks of the set.
constexpr uint32_t kCallEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The count of a watch waiting for reuse: never 0, so that a stray event
// counted on it holds nothing.
constexpr uint32_t kSpareCount = 1u << 31;

}  // namespace

bool Pool::claim(Watch* w) {
    if (w->events.fetch_add(1, std::memory_order_acq_rel) != 0) return false;
    w->seen = 1;
    return true;
}

Watch* Pool::watch(int fd, const std::shared_ptr<Connection>& conn, bool armed) {
    open();
    Watch* w = nullptr;
    {
        std::lock_guard<std::mutex> guard(watchLock);
        if (!spare.empty()) {
            w = spare.back();
            spare.pop_back();
        } else {
            w = new Watch(nullptr);
        }
        watches.insert(w);
        watchCount.store(watches.size(), std::memory_order_relaxed);
    }
    // Ours until we give it back: a stray count on a reused watch finds it held.
    w->events.store(1, std::memory_order_relaxed);
    w->seen = 1;
    w->conn = conn;
    w->inSet = false;
    w->quiet = false;
    if (!armed) return w;
    epoll_event ev{};
    ev.events = kCallEvents;
    ev.data.ptr = w;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        w->conn.reset();
        w->events.store(kSpareCount, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(watchLock);
        watches.erase(w);
        spare.push_back(w);
        watchCount.store(watches.size(), std::memory_order_relaxed);
        return nullptr;
    }
    w->inSet = true;
    // Bytes there already made their event on the way in.
    if (!tryRearm(fd, w)) postReady(w);
    return w;
}

bool Pool::tryRearm(int fd, Watch* w) {
    if (!w->inSet || w->quiet) {
        epoll_event ev{};
        ev.events = kCallEvents;
        ev.data.ptr = w;
        const int op = w->inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        w->inSet = true;
        w->quiet = false;
        (void)epoll_ctl(epollFd.get(), op, fd, &ev);
    }
    uint32_t seen = w->seen;
    return w->events.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

void Pool::rearm(int fd, Watch* w) {
    // The set looks at the descriptor again, so bytes nobody read make an
    // event of their own; events counted meanwhile make the CAS fail.
    if (w->inSet && !w->quiet) {
        epoll_event ev{};
        ev.events = kCallEvents;
        ev.data.ptr = w;
        (void)epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, fd, &ev);
    }
    if (!tryRearm(fd, w)) postReady(w);
}

void Pool::quiet(int fd, Watch* w) {
    if (w->quiet || !w->inSet) return;
    epoll_event ev{};
    ev.events = EPOLLET;
    ev.data.ptr = w;
    w->quiet = true;
    (void)epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Pool::remove(int fd, Watch* w) {
    if (w->inSet) (void)epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    w->conn.reset();
    w->inSet = false;
    w->events.store(kSpareCount, std::memory_order_release);
    std::lock_guard<std::mutex> guard(watchLock);
    watches.erase(w);
    spare.push_back(w);
    watchCount.store(watches.size(), std::memory_order_relaxed);
}

void Pool::postReady(Watch* w) { postReady(&w, 1); }

void Pool::postReady(Watch* const* ws, size_t count) {
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < count; ++i) {
            ws[i]->release();
            ready.push_back(ws[i]);
        }
        queued.fetch_add(count);
    }
    // A thread that comes free looks at the queue first; one that waits in
    // the set, or the loop standing in for a chain, must hear of it.
    if (idle.load() != 0 || chainWaiters.load() != 0) signal(workFd.get());
}

void Pool::post(std::function<void()> item) {
    if (!open()) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        work.push_back(std::move(item));
        queued.fetch_add(1);
    }
    signal(workFd.get());
}

void Pool::postCall(Watch* w, Message message) {
    w->release();
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.emplace_back(w, std::move(message));
        queued.fetch_add(1);
    }
    signal(workFd.get());
}

void Pool::becameBusy() {
    if (idle.load() != 0) return;
    // No thread is left waiting for work: grow, or have the loop stand in
    // when it must.
    size_t now = threads.load();
    bool grew = false;
    while (now < max.load() && !(grew = threads.compare_exchange_weak(now, now + 1))) {
    }
    progress.fetch_add(1, std::memory_order_relaxed);
    if (grew) {
        spawn();
        return;
    }
    saturatedAt.store(steadyNanos(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    if (chainWaiters.load() != 0) {
        callSaturated();
    } else {
        scheduleStallCheck();
    }
}

void Pool::callSaturated() {
    if (SaturationHandler saturated = onSaturated.load(); saturated != nullptr) saturated();
}

void Pool::scheduleStallCheck() {
    if (checkDue.load() || checkDue.exchange(true)) return;
    if (EventLoop* loop = EventLoop::running(); loop != nullptr) {
        loop->callAt(std::chrono::steady_clock::now() + kStallCheck, &Pool::checkStall);
    }
}

void Pool::checkStall() {
    Pool& p = pool();
    // Cleared before idle is read: a thread that saturates the pool after
    // the read finds it clear and schedules the next check itself.
    p.checkDue.store(false);
    if (p.idle.load() != 0) return;
    const uint64_t now = p.progress.load(std::memory_order_relaxed);
    if (now != p.progressSeen) {
        p.progressSeen = now;
        p.scheduleStallCheck();
        return;
    }
    // Nothing new taken for a whole check: the loop watches the set (and
    // the queue, which the set's signal makes it look at).
    p.stalled = true;
    if (p.queued.load() != 0) signal(p.workFd.get());
    p.callSaturated();
}

void Pool::beginChainWait() {
    chainWaiters.fetch_add(1);
    if (idle.load() == 0 && threads.load() != 0) {
        // Connections queued unread may hold a call of the chain: the set's
        // signal has the loop take them too.
        if (queued.load() != 0) signal(workFd.get());
        callSaturated();
    }
}

bool Pool::isSaturated() {
    if (idle.load() != 0) {
        stalled = false;
        return false;
    }
    if (threads.load() == 0 || chainWaiters.load() != 0) return true;
    if (stalled && progress.load(std::memory_order_relaxed) != progressSeen) {
        // The busy threads move again: back to checking on them.
        stalled = false;
        scheduleStallCheck();
    }
    return stalled;
}

bool Pool::runQueued() {
    // Nearly always nothing: no lock for that. An item queued after this
    // look signals the set, where this thread goes next.
    if (queued.load() == 0) return false;
    std::unique_lock<std::mutex> guard(lock);
    // Posts that come close together may wake one thread only (the edges
    // merge): whoever takes an item wakes the next thread for the rest.
    const bool more = calls.size() + ready.size() + work.size() > 1;
    if (more && idle.load() != 0) signal(workFd.get());
    if (!calls.empty()) {
        Watch* w = calls.front().first;
        Message message = std::move(calls.front().second);
        calls.pop_front();
        queued.fetch_sub(1);
        guard.unlock();
        becameBusy();
        w->acquire();
        if (BacklogHandler handler = onBacklog.load(); handler != nullptr) handler(w, std::move(message));
        return true;
    }
    if (!ready.empty()) {
        Watch* w = ready.front();
        ready.pop_front();
        queued.fetch_sub(1);
        guard.unlock();
        becameBusy();
        w->acquire();
        if (CallHandler handler = onCall.load(); handler != nullptr) handler(w);
        return true;
    }
    if (!work.empty()) {
        std::function<void()> item = std::move(work.front());
        work.pop_front();
        queued.fetch_sub(1);
        guard.unlock();
        becameBusy();
        item();
        return true;
    }
    return false;
}

Watch* Pool::takeEventNow() {
    for (;;) {
        if (queued.load() != 0) {
            std::lock_guard<std::mutex> guard(lock);
            if (!ready.empty()) {
                Watch* w = ready.front();
                ready.pop_front();
                queued.fetch_sub(1);
                w->acquire();
                return w;
            }
        }
        epoll_event ev{};
        if (epoll_wait(epollFd.get(), &ev, 1, 0) != 1) return nullptr;
        if (ev.data.ptr == &workWatch) {
            // Work waits in the queue for the next thread that comes free; if
            // one is free already, it must hear of it, since this took its edge.
            if (idle.load() > 0) signal(workFd.get());
            continue;
        }
        auto* w = static_cast<Watch*>(ev.data.ptr);
        // Held by a thread already: counted, and its holder reads it.
        if (claim(w)) return w;
    }
}

bool Pool::isPoolThread() { return tIsPoolThread; }

void Pool::run(bool joined) {
    tIsPoolThread = true;
    for (;;) {
        if (runQueued()) continue;
        // A caller that joined after a thread was started for it (the first
        // use of the transport starts one) leaves the pool one too many: a
        // started thread retires when it comes free.
        if (!joined) {
            size_t now = threads.load();
            bool retired = false;
            while (now > max.load() && !(retired = threads.compare_exchange_weak(now, now - 1))) {
            }
            if (retired) {
                tIsPoolThread = false;
                return;
            }
        }
        idle.fetch_add(1);
        // Queued after our look above by a thread that saw no one idle.
        if (queued.load() != 0) {
            idle.fetch_sub(1);
            continue;
        }
        epoll_event events[kEventsPerWait];
        const int n = epoll_wait(epollFd.get(), events, kEventsPerWait, -1);
        idle.fetch_sub(1);
        // The first connection is ours to serve; the others wait in the
        // queue, where a thread that comes free finds them without a wait.
        Watch* mine = nullptr;
        Watch* others[kEventsPerWait];
        size_t otherCount = 0;
        bool workSignalled = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &workWatch) {
                workSignalled = true;
                continue;
            }
            auto* w = static_cast<Watch*>(events[i].data.ptr);
            if (!claim(w)) continue;
            if (mine == nullptr) {
                mine = w;
            } else {
                others[otherCount++] = w;
            }
        }
        if (otherCount != 0) postReady(others, otherCount);
        if (mine == nullptr) continue;
        // The queue's signal came with a connection of our own: the thread it
        // was meant for may be waiting in the set still, and this one is
        // about to be busy, so the edge goes on to it.
        if (workSignalled && queued.load() != 0) signal(workFd.get());
        becameBusy();
        if (CallHandler handler = onCall.load(); handler != nullptr) handler(mine);
    }
}

Pool& pool() {
    static auto* instance = new Pool();  // leaked: pool threads use it at exit
    return *instance;
}

}  // namespace android::hardware::details
