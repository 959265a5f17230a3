#pragma once

#include <map>
#include <mutex>
#include <utility>

namespace android::hardware::details {

// An ordered map whose every operation holds the map's own mutex for its
// whole find-and-change. Values are copied out, never referenced, so nothing
// outlives the lock. The *Locked variants are for callers that hold the lock
// through lock()/unlock() to make several steps atomic.
template <typename K, typename V>
class ConcurrentMap {
  public:
    // Enters or replaces the entry for `k`: never a duplicate.
    void set(K&& k, V&& v) {
        std::lock_guard<std::mutex> lock(mMutex);
        setLocked(std::move(k), std::move(v));
    }
    void set(const K& k, const V& v) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMap[k] = v;
    }

    // The value under `k`, or `def` when there is none.
    V get(const K& k, const V& def = V()) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return getLocked(k, def);
    }

    // Number of entries removed (0 or 1).
    size_t erase(const K& k) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.erase(k);
    }

    // Removes the entry for `k` only if its value equals `v`; 1 if removed.
    size_t eraseIfEqual(const K& k, const V& v) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMap.find(k);
        if (it == mMap.end() || !(it->second == v)) return 0;
        mMap.erase(it);
        return 1;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.size();
    }
    bool contains(const K& k) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.find(k) != mMap.end();
    }

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    void setLocked(K&& k, V&& v) {
        auto it = mMap.find(k);
        if (it == mMap.end()) it = mMap.emplace(std::move(k), V()).first;
        it->second = std::move(v);
    }
    V getLocked(const K& k, const V& def = V()) const {
        auto it = mMap.find(k);
        return it == mMap.end() ? def : it->second;
    }
    size_t eraseLocked(const K& k) { return mMap.erase(k); }

  private:
    mutable std::mutex mMutex;
    std::map<K, V> mMap;
};

}  // namespace android::hardware::details
