#pragma once

// The transport's object tables: which local objects peers hold and how
// often, which proxies we keep alive for messages in flight, and which
// third-party objects we are still having counted. No sockets: every table
// is exercised in process by its own tests.
//
// Thread rule: each table has its own mutex; no table calls out while holding
// it. Objects a table lets go are handed back to the caller, which drops them
// after the call, outside every lock (their destructors may come back into
// the transport).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <hwbinder/IBinder.h>
#include <utils/RefBase.h>

namespace android::hardware::detail {

// Local objects exported to peers, with one count per receipt per peer.
class ExportTable {
  public:
    // The id of `local`, made on its first export, with one more count for
    // `peerSerial`.
    uint64_t add(const sp<IBinder>& local, uint64_t peerSerial);
    // Gives back up to `count` counts of `peerSerial`. The object, when this
    // was its last count of any peer; else null.
    sp<IBinder> release(uint64_t id, uint64_t peerSerial, uint32_t count);
    // The object exported under `id`, or null.
    sp<IBinder> find(uint64_t id);
    // Drops every count of `peerSerial` (it died); the objects that no peer
    // holds any more.
    std::vector<sp<IBinder>> releasePeer(uint64_t peerSerial);
    // The peers that hold `local`, by serial.
    std::vector<uint64_t> holders(const sp<IBinder>& local);

  private:
    struct Export {
        sp<IBinder> object;
        std::unordered_map<uint64_t, uint32_t> counts;  // peer serial -> count
    };
    std::mutex lock;
    std::unordered_map<uint64_t, Export> exports;
    std::unordered_map<IBinder*, uint64_t> ids;
    uint64_t nextId = 1;  // 0 is the context object
};

// Proxies kept alive for a message in flight to a peer, until it says it has
// what it needs (HoldDone).
class HoldTable {
  public:
    uint64_t add(uint64_t peerSerial, std::vector<sp<IBinder>> binders);
    // The binders of the hold, when `token` is a hold of `peerSerial`.
    std::vector<sp<IBinder>> drop(uint64_t token, uint64_t peerSerial);
    std::vector<sp<IBinder>> dropPeer(uint64_t peerSerial);

  private:
    struct Hold {
        uint64_t peerSerial;
        std::vector<sp<IBinder>> binders;
    };
    std::mutex lock;
    std::unordered_map<uint64_t, Hold> holds;
    uint64_t nextToken = 1;
};

// Acquires sent to owners of third-party objects, each for one pending hold:
// a received message whose third-party objects are still being counted by
// their owners, whose sender's hold goes once every owner has counted us.
// `Hold` has a `size_t remaining` that only this table touches.
template <typename Hold>
class AcquireTable {
  public:
    uint64_t add(uint64_t ownerSerial, const std::shared_ptr<Hold>& hold) {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t token = nextToken++;
        acquires.emplace(token, Acquire{ownerSerial, hold});
        ++hold->remaining;
        return token;
    }
    // The hold, when this was its last acquire; else null. Null also for a
    // token that is not an acquire of `ownerSerial`.
    std::shared_ptr<Hold> complete(uint64_t token, uint64_t ownerSerial) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = acquires.find(token);
        if (it == acquires.end() || it->second.ownerSerial != ownerSerial) return nullptr;
        std::shared_ptr<Hold> done;
        if (--it->second.hold->remaining == 0) done = it->second.hold;
        acquires.erase(it);
        return done;
    }
    // Completes every acquire sent to `ownerSerial` (it died); the holds
    // that finished.
    std::vector<std::shared_ptr<Hold>> completeOwner(uint64_t ownerSerial) {
        std::vector<std::shared_ptr<Hold>> finished;
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = acquires.begin(); it != acquires.end();) {
            if (it->second.ownerSerial == ownerSerial) {
                if (--it->second.hold->remaining == 0) finished.push_back(it->second.hold);
                it = acquires.erase(it);
            } else {
                ++it;
            }
        }
        return finished;
    }

  private:
    struct Acquire {
        uint64_t ownerSerial;
        std::shared_ptr<Hold> hold;
    };
    std::mutex lock;
    std::unordered_map<uint64_t, Acquire> acquires;
    uint64_t nextToken = 1;
};

}  // namespace android::hardware::detail
