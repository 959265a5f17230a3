#include <hwbinder/Binder.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <hwbinder/Parcel.h>

namespace android::hardware {

// ==== IBinder defaults =======================================================

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

status_t IBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t IBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

bool IBinder::checkSubclass(const void*) const { return false; }

void IBinder::attachObject(const void*, void*, void*, object_cleanup_func) {}
void* IBinder::findObject(const void*) const { return nullptr; }
void IBinder::detachObject(const void*) {}

BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

// ==== BinderObjectTable ======================================================

BinderObjectTable::~BinderObjectTable() {
    // Cleanups run without the lock: a cleanup may well look at other
    // objects, and nobody else can reach a table that is being destroyed.
    std::map<const void*, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        entries.swap(mEntries);
    }
    for (const auto& [id, e] : entries) {
        if (e.func != nullptr) e.func(id, e.object, e.cookie);
    }
}

// An id that is already attached keeps its first object: silently replacing
// it would run nobody's cleanup for the old one while its owner still relies
// on finding it.
void BinderObjectTable::attach(const void* id, void* object, void* cookie, IBinder::object_cleanup_func func) {
    std::lock_guard<std::mutex> lock(mLock);
    mEntries.emplace(id, Entry{object, cookie, func});
}

void* BinderObjectTable::find(const void* id) const {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mEntries.find(id);
    return it == mEntries.end() ? nullptr : it->second.object;
}

void BinderObjectTable::detach(const void* id) {
    std::lock_guard<std::mutex> lock(mLock);
    mEntries.erase(id);
}

// ==== BHwBinder ==============================================================

namespace {

// The reply of one transaction: handed to the caller's callback at most once.
// Shared with the callback given to the handler, so that a handler that keeps
// a copy of its callback and calls it late reaches a finished, ignored reply
// instead of a dead stack frame.
struct ReplyGate {
    explicit ReplyGate(IBinder::TransactCallback cb) : callback(std::move(cb)) {}

    // True for the first caller only.
    bool claim() { return !done.exchange(true, std::memory_order_acq_rel); }

    std::atomic<bool> done{false};
    const IBinder::TransactCallback callback;
};

}  // namespace

BHwBinder::BHwBinder() = default;
BHwBinder::~BHwBinder() = default;

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
    data.setDataPosition(0);
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    // A one-way caller has no reply; the handler still gets a parcel to write.
    Parcel localReply;
    Parcel* out = reply != nullptr ? reply : &localReply;

    auto gate = std::make_shared<ReplyGate>(oneway ? nullptr : std::move(callback));
    TransactCallback handlerCallback = [gate](Parcel& r) {
        if (gate->claim() && gate->callback) gate->callback(r);
    };
    status_t status = onTransact(code, data, out, flags, std::move(handlerCallback));

    // Exactly one reply for a two-way caller: a handler that succeeded without
    // replying gets its reply sent as it stands. After a failure the status
    // goes back instead and any late reply is dropped.
    if (gate->claim() && status == OK && gate->callback) gate->callback(*out);
    return status;
}

status_t BHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

void BHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func) {
    mObjects.attach(objectID, object, cleanupCookie, func);
}

void* BHwBinder::findObject(const void* objectID) const { return mObjects.find(objectID); }

void BHwBinder::detachObject(const void* objectID) { mObjects.detach(objectID); }

BHwBinder* BHwBinder::localBinder() { return this; }

status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
    return UNKNOWN_TRANSACTION;
}

// ==== BpHwRefBase ============================================================

BpHwRefBase::BpHwRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpHwRefBase::~BpHwRefBase() = default;

// The remote binder is held by a plain sp for the proxy's whole life, so the
// hooks have no counts to manage; they stay for subclasses to chain to.
void BpHwRefBase::onFirstRef() {}
void BpHwRefBase::onLastStrongRef(const void*) {}

// A proxy that is promoted before its first strong reference is usable only
// when it has a remote binder to talk to.
bool BpHwRefBase::onIncStrongAttempted(uint32_t, const void*) { return mRemote != nullptr; }

}  // namespace android::hardware
