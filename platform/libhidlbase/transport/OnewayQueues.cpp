/*
 * Keeps one runner for each target that has calls: the first call creates the map entry and posts
 * a drain, and later ones only append. Parked calls enter the same path through release. One mutex
 * guards both maps.
 */
#include "OnewayQueues.h"

namespace android::hardware::details {

void OnewayQueues::enqueue(AsyncCall call) {
    std::lock_guard<std::mutex> guard(lock);
    enqueueLocked(std::move(call));
}

void OnewayQueues::enqueueLocked(AsyncCall call) {
    IBinder* object = call.target.get();
    Queue& q = queues[object];
    q.calls.push_back(std::move(call));
    if (q.running) return;
    q.running = true;
    post([this, object] { drain(object); });
}

void OnewayQueues::park(uint64_t serial, uint64_t id, AsyncCall call) {
    std::lock_guard<std::mutex> guard(lock);
    parked[{serial, id}].push_back(std::move(call));
}

std::deque<AsyncCall> OnewayQueues::release(uint64_t serial, uint64_t id, const sp<IBinder>& target) {
    std::deque<AsyncCall> calls;
    std::lock_guard<std::mutex> guard(lock);
    auto it = parked.find({serial, id});
    if (it == parked.end()) return calls;
    calls.swap(it->second);
    parked.erase(it);
    if (target == nullptr) return calls;
    for (AsyncCall& call : calls) {
        call.target = target;
        enqueueLocked(std::move(call));
    }
    // The calls were moved into the queue, so an empty result means none is left to give back.
    return {};
}

void OnewayQueues::drain(IBinder* object) {
    for (;;) {
        AsyncCall call;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = queues.find(object);
            if (it == queues.end()) return;
            if (it->second.calls.empty()) {
                // Erased under the lock that saw it empty, so a later enqueue starts a fresh entry
                // with running false and posts a new runner.
                queues.erase(it);
                return;
            }
            call = std::move(it->second.calls.front());
            it->second.calls.pop_front();
        }
        // Runs without the lock, so the call may itself enqueue, even on this target, without
        // deadlock.
        run(call);
    }
}

}  // namespace android::hardware::details
