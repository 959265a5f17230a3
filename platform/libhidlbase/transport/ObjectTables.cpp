#include "ObjectTables.h"

#include <algorithm>
#include <utility>

namespace android::hardware::detail {

// ---- ExportTable ------------------------------------------------------------

uint64_t ExportTable::add(const sp<IBinder>& local, uint64_t peerSerial) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = ids.find(local.get());
    uint64_t id;
    if (found != ids.end()) {
        id = found->second;
    } else {
        id = nextId++;
        ids.emplace(local.get(), id);
        exports[id].object = local;
    }
    ++exports[id].counts[peerSerial];
    return id;
}

sp<IBinder> ExportTable::release(uint64_t id, uint64_t peerSerial, uint32_t count) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = exports.find(id);
    if (it == exports.end()) return nullptr;
    auto c = it->second.counts.find(peerSerial);
    if (c == it->second.counts.end()) return nullptr;
    c->second -= std::min(c->second, count);
    if (c->second == 0) it->second.counts.erase(c);
    if (!it->second.counts.empty()) return nullptr;
    ids.erase(it->second.object.get());
    sp<IBinder> released = std::move(it->second.object);
    exports.erase(it);
    return released;
}

sp<IBinder> ExportTable::find(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = exports.find(id);
    return it == exports.end() ? nullptr : it->second.object;
}

std::vector<sp<IBinder>> ExportTable::releasePeer(uint64_t peerSerial) {
    std::vector<sp<IBinder>> released;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = exports.begin(); it != exports.end();) {
        it->second.counts.erase(peerSerial);
        if (it->second.counts.empty()) {
            ids.erase(it->second.object.get());
            released.push_back(std::move(it->second.object));
            it = exports.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

std::vector<uint64_t> ExportTable::holders(const sp<IBinder>& local) {
    std::vector<uint64_t> serials;
    std::lock_guard<std::mutex> guard(lock);
    auto id = ids.find(local.get());
    if (id == ids.end()) return serials;
    for (const auto& [serial, count] : exports[id->second].counts) {
        if (count > 0) serials.push_back(serial);
    }
    return serials;
}

// ---- HoldTable --------------------------------------------------------------

uint64_t HoldTable::add(uint64_t peerSerial, std::vector<sp<IBinder>> binders) {
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t token = nextToken++;
    holds.emplace(token, Hold{peerSerial, std::move(binders)});
    return token;
}

std::vector<sp<IBinder>> HoldTable::drop(uint64_t token, uint64_t peerSerial) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = holds.find(token);
    if (it == holds.end() || it->second.peerSerial != peerSerial) return {};
    std::vector<sp<IBinder>> released = std::move(it->second.binders);
    holds.erase(it);
    return released;
}

std::vector<sp<IBinder>> HoldTable::dropPeer(uint64_t peerSerial) {
    std::vector<sp<IBinder>> released;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = holds.begin(); it != holds.end();) {
        if (it->second.peerSerial == peerSerial) {
            for (auto& b : it->second.binders) released.push_back(std::move(b));
            it = holds.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

}  // namespace android::hardware::detail
