#define LOG_TAG "hwservicemanager"

#include "Notifications.h"

#include <thread>
#include <utility>

#include <log/log.h>

namespace android::hidl::manager::implementation {

namespace {

// Notifications one thread delivers from a queue before it lets the next
// queue have its turn.
constexpr size_t kDeliveryBatch = 32;

}  // namespace

bool ListenerQueue::post(const std::string& fqName, const std::string& name, bool preexisting) {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return false;
    if (pending.size() >= kMaxPendingNotifications) {
        if (!overflowed) {
            ALOGW("a listener takes no notifications: %zu are queued; dropping %s/%s and what follows", pending.size(),
                  fqName.c_str(), name.c_str());
        }
        overflowed = true;
        return false;
    }
    overflowed = false;
    pending.push_back(Event{fqName, name, preexisting});
    if (runnable) return false;
    runnable = true;
    return true;
}

void ListenerQueue::close() {
    std::deque<Event> dropped;  // freed after the lock
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
    dropped.swap(pending);
}

bool ListenerQueue::deliver(size_t batch) {
    std::unique_lock<std::mutex> guard(lock);
    for (size_t n = 0; n < batch && !pending.empty(); ++n) {
        const Event e = std::move(pending.front());
        pending.pop_front();
        guard.unlock();
        ::android::hardware::Return<void> sent = callback->onRegistration(e.fqName, e.name, e.preexisting);
        (void)sent.isOk();  // a client that is gone is dropped by its death notice
        guard.lock();
    }
    if (!pending.empty()) return true;
    runnable = false;
    return false;
}

DeliveryPool::DeliveryPool() : state(std::make_shared<State>()) {}

DeliveryPool::~DeliveryPool() {
    std::deque<std::shared_ptr<ListenerQueue>> dropped;  // freed after the lock
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->stopping = true;
        dropped.swap(state->ready);
    }
    state->wake.notify_all();
}

void DeliveryPool::schedule(std::shared_ptr<ListenerQueue> queue) {
    bool start;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->stopping) return;
        state->ready.push_back(std::move(queue));
        start = needThreadLocked(*state);
    }
    state->wake.notify_one();
    if (start) startThread(state);
}

bool DeliveryPool::needThreadLocked(State& s) {
    if (s.ready.empty() || s.idle > 0 || s.threads >= kMaxDeliveryThreads) return false;
    ++s.threads;
    ++s.idle;
    return true;
}

void DeliveryPool::startThread(const std::shared_ptr<State>& state) {
    std::thread([state] { run(state); }).detach();
}

void DeliveryPool::run(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> guard(state->lock);
    for (;;) {
        state->wake.wait(guard, [&] { return state->stopping || !state->ready.empty(); });
        if (state->stopping) break;
        std::shared_ptr<ListenerQueue> queue = std::move(state->ready.front());
        state->ready.pop_front();
        --state->idle;
        // This thread may not come back soon (an in-process listener that
        // never returns): whatever else waits gets a thread of its own.
        const bool start = needThreadLocked(*state);
        guard.unlock();
        if (start) startThread(state);
        const bool more = queue->deliver(kDeliveryBatch);
        if (!more) queue.reset();  // its last holder may be this thread: freed off the lock
        guard.lock();
        ++state->idle;
        if (more && !state->stopping) state->ready.push_back(std::move(queue));
    }
    --state->threads;
    --state->idle;
}

}  // namespace android::hidl::manager::implementation
