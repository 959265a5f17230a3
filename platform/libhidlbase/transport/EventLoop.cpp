#include "EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace android::hardware::detail {

// ---- ServingGate ------------------------------------------------------------

void ServingGate::setLimit(int n) {
    {
        std::lock_guard<std::mutex> guard(lock);
        limit.store(n);
    }
    wake.notify_all();
}

void ServingGate::enter() {
    if (tryEnter()) return;
    std::unique_lock<std::mutex> guard(lock);
    ++waiters;
    wake.wait(guard, [this] { return tryEnter(); });
    --waiters;
}

void ServingGate::leave() {
    inside.fetch_sub(1);
    // Pairs with the waiter's increment before its check: one of the two
    // sees the other, so no wake-up is lost.
    if (waiters.load() > 0) {
        std::lock_guard<std::mutex> guard(lock);
        wake.notify_one();
    }
}

uint32_t ServingGate::busy() const { return static_cast<uint32_t>(std::max(inside.load(), 0)); }
uint32_t ServingGate::max() const { return static_cast<uint32_t>(std::max(limit.load(), 0)); }

bool ServingGate::tryEnter() {
    int now = inside.load();
    while (now < limit.load()) {
        if (inside.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
}

ServingGate& servingGate() {
    static auto* gate = new ServingGate();  // leaked: serving threads use it at exit
    return *gate;
}

// ---- EventLoop --------------------------------------------------------------

bool EventLoop::open(int listenFd) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &listenWatch;
    listenWatch.release();
    wakeWatch.release();
    bool ok = epollFd >= 0 && wakeFd >= 0 && epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev) == 0;
    ev.data.ptr = &wakeWatch;
    ok = ok && epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) == 0;
    return ok;
}

void EventLoop::watch(int fd, const std::shared_ptr<Connection>& conn) {
    auto* w = new Watch(Watch::Kind::kConnection, conn);
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watches.insert(w);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = w;
    w->release();
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) forget(w);
}

void EventLoop::rearm(int fd, Watch* w) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = w;
    w->release();
    (void)epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::rearmListener(int listenFd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &listenWatch;
    listenWatch.release();
    (void)epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &ev);
}

void EventLoop::remove(int fd, Watch* w) {
    (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    forget(w);
}

void EventLoop::forget(Watch* w) {
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watches.erase(w);
    }
    delete w;
}

void EventLoop::post(std::function<void()> item) {
    {
        std::lock_guard<std::mutex> guard(workLock);
        work.push_back(std::move(item));
    }
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof(one));
}

std::function<void()> EventLoop::takeWork() {
    uint64_t n = 0;
    const bool got = read(wakeFd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n));
    std::function<void()> item;
    if (got) {
        std::lock_guard<std::mutex> guard(workLock);
        if (!work.empty()) {
            item = std::move(work.front());
            work.pop_front();
        }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &wakeWatch;
    wakeWatch.release();
    (void)epoll_ctl(epollFd, EPOLL_CTL_MOD, wakeFd, &ev);
    return item;
}

Watch* EventLoop::next() {
    for (;;) {
        epoll_event ev{};
        if (epoll_wait(epollFd, &ev, 1, -1) == 1) {
            auto* w = static_cast<Watch*>(ev.data.ptr);
            w->acquire();
            return w;
        }
    }
}

}  // namespace android::hardware::detail
