#pragma once

// The one-way calls a process received and has not run yet: per target
// object, one queue run in arrival order on the pool, one call after another
// and apart from two-way calls; and the calls whose target is still being
// claimed (its grant not here yet), parked until the claim settles.
//
// Thread rule: any thread. Lifetime rule: owned by the transport; runners it
// posts to the pool use it until the process ends.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/StrongPointer.h>

#include "Peer.h"

namespace android::hardware::details {

// A one-way call waiting to run.
struct AsyncCall {
    sp<IBinder> target;  // null while it waits for the claim of its object
    sp<Peer> from;
    pid_t pid = 0;
    uid_t uid = 0;
    pid_t tid = 0;  // the sending thread, when the sender said
    uint64_t callId = 0;
    uint32_t code = 0;
    std::unique_ptr<Parcel> data;
    size_t charge = 0;   // its part of the sender's one-way space
    OnewayCharge space;  // and of its sender's one-way budget here
};

class OnewayQueues {
  public:
    // `post` hands work to the pool; `run` runs one call there (and gives its
    // space back).
    OnewayQueues(std::function<void(std::function<void()>)> post, std::function<void(AsyncCall&)> run)
        : post(std::move(post)), run(std::move(run)) {}

    // Queues `call` behind the earlier calls on its target; a target whose
    // queue was idle gets a runner on the pool.
    void enqueue(AsyncCall call);
    // Holds `call` until the claim of object `id` by the peer of `serial`
    // settles (`release`).
    void park(uint64_t serial, uint64_t id, AsyncCall call);
    // The claim settled: given `target`, the parked calls join its queue in
    // their order; without one (refused) they come back, to be given back.
    [[nodiscard]] std::deque<AsyncCall> release(uint64_t serial, uint64_t id, const sp<IBinder>& target);

  private:
    struct Queue {
        std::deque<AsyncCall> calls;
        bool running = false;
    };

    void enqueueLocked(AsyncCall call);
    // One object's calls, one after another, until its queue is empty.
    void drain(IBinder* object);

    const std::function<void(std::function<void()>)> post;
    const std::function<void(AsyncCall&)> run;
    std::mutex lock;
    std::unordered_map<IBinder*, Queue> queues;
    std::map<std::pair<uint64_t, uint64_t>, std::deque<AsyncCall>> parked;
};

}  // namespace android::hardware::details
