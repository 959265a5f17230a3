#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <android/hidl/manager/1.0/IServiceNotification.h>

namespace android::hidl::manager::implementation {

// Notifications queued for one listener; beyond this, new ones are dropped
// (logged once per run of drops) until the listener takes some again.
constexpr size_t kMaxPendingNotifications = 1024;
// Threads that deliver notifications. A remote listener's onRegistration is
// one-way and never holds one; only an in-process listener can, so a few
// suffice, started as deliveries wait with every thread inside a call.
constexpr size_t kMaxDeliveryThreads = 8;

// The notifications of one listener, delivered in order, by one delivery
// thread at a time.
//
// Thread rule: any thread may post or close. Lifetime rule: shared by the
// manager's tables and the delivery pool while it is scheduled.
class ListenerQueue {
  public:
    explicit ListenerQueue(sp<V1_0::IServiceNotification> callback) : callback(std::move(callback)) {}

    // Queues onRegistration(fqName, name, preexisting). True when the queue
    // became runnable: the caller then hands it to DeliveryPool::schedule
    // (after letting go of its own locks).
    bool post(const std::string& fqName, const std::string& name, bool preexisting);
    // Drops what waits and takes nothing more: the listener was withdrawn.
    void close();
    // Delivers up to `batch` notifications; true when more wait (the queue
    // stays runnable and goes back to the pool), false when it is idle.
    bool deliver(size_t batch);

  private:
    struct Event {
        std::string fqName;
        std::string name;
        bool preexisting;
    };

    const sp<V1_0::IServiceNotification> callback;
    std::mutex lock;
    std::deque<Event> pending;
    bool runnable = false;  // scheduled, or being delivered
    bool overflowed = false;
    bool closed = false;
};

// A small set of threads that deliver runnable listener queues, a batch of
// one queue at a time, round robin. A thread that is inside a call that does
// not return holds up only that listener: the pool starts another (up to
// kMaxDeliveryThreads) while queues wait and no thread is free.
//
// Thread rule: any thread. Lifetime rule: owned by the manager; its threads
// keep the shared state until they leave, after their current call.
class DeliveryPool {
  public:
    DeliveryPool();
    ~DeliveryPool();
    DeliveryPool(const DeliveryPool&) = delete;
    DeliveryPool& operator=(const DeliveryPool&) = delete;

    void schedule(std::shared_ptr<ListenerQueue> queue);

  private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::shared_ptr<ListenerQueue>> ready;
        size_t threads = 0;
        size_t idle = 0;  // threads waiting for work, or starting to
        bool stopping = false;
    };
    // Starts a thread when queues wait and none is free. Lock held; the new
    // thread counts as idle from here on.
    static bool needThreadLocked(State& s);
    static void startThread(const std::shared_ptr<State>& state);
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state;
};

}  // namespace android::hidl::manager::implementation
