#include <hwbinder/BpHwBinder.h>

#include <utility>

#include <hwbinder/Parcel.h>

#include "observe/CallEvents.h"
#include "observe/CallObservers.h"
#include "stats/CallStats.h"

namespace android::hardware {

BpHwBinder::BpHwBinder(const sp<BinderConnection>& connection, uint64_t handle)
    : mConnection(connection), mHandle(handle) {}

BpHwBinder::~BpHwBinder() = default;

// The acquire load pairs with the release store in sendObituary. The answer can be stale at once:
// a binder may die after this returns false, and the call's status then comes from the connection.
bool BpHwBinder::isDead() const { return mDead.load(std::memory_order_acquire); }

namespace {

using details::CallEvent;
using details::CallPhase;
using details::CallSide;

// BpHwBinder::transact while observers are installed: the client's events
// around the connection's transact, which learns the call id from the
// OutgoingCall and fills in who served it. A call on a dead binder is seen
// too: it is one the caller made, and failed.
__attribute__((noinline)) status_t transactObserved(BpHwBinder* binder, uint32_t code, const Parcel& data,
                                                    Parcel* reply, uint32_t flags,
                                                    IBinder::TransactCallback& callback) {
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    const details::stats::CallMark counted = details::stats::callStarted(data, code, CallSide::kClient, true);
    details::OutgoingCall call;
    call.callId = details::newCallId();
    const details::CallStart start = details::beginObservedCall(data);
    const details::ObserverSnapshot& observers = start.observers;
    CallEvent event;
    details::fillStartOfCall(&event, CallSide::kClient, call.callId, code, flags, &data, start, start.pid, start.tid);
    const details::Verdict started = details::notifyObservers(observers, event);
    // A start verdict other than OK becomes the call's status and skips the connection, yet the
    // end event and the statistics still follow.
    status_t status = started.replacement;

    Parcel localReply;
    // A two-way call without a reply parcel gets the local one, so target is null only for a
    // oneway call.
    Parcel* target = (reply != nullptr || oneway) ? reply : &localReply;
    if (status == OK) {
        if (binder->isDead()) {
            status = DEAD_OBJECT;
        } else {
            details::OutgoingCallScope scope(&call);
            status = binder->connection()->transact(binder->handle(), code, data, target, flags);
        }
    }

    // The start event is reused, so the fields filled in at the start carry over to the end.
    event.phase = CallPhase::kEnd;
    event.status = status;
    event.reply = !oneway && status == OK ? target : nullptr;
    event.servingPid = call.servingPid;
    event.servingTid = call.servingTid;
    event.endNs = details::monotonicNowNs();
    event.injected = started.injected;
    const details::Verdict ended = details::notifyObservers(observers, event);
    // An end verdict can replace the status only with a failure: after DEAD_OBJECT, a replacement
    // of OK leaves DEAD_OBJECT standing.
    if (ended.replacement != OK) status = ended.replacement;
    details::stats::callEnded(counted, status, data, !oneway && status == OK ? target : nullptr,
                              event.injected || ended.injected, 0);
    if (status != OK) return status;
    if (!oneway && callback) callback(*target);
    return OK;
}

// A two-way caller that passed no reply (few do): the call with one of its own.
__attribute__((noinline)) status_t transactWithLocalReply(BpHwBinder* binder, uint32_t code, const Parcel& data,
                                                          uint32_t flags, IBinder::TransactCallback&& callback) {
    // Lives until transact returns, which is long enough because the callback runs inside that
    // call. The non-null reply also keeps transact from coming back here.
    Parcel localReply;
    return binder->transact(code, data, &localReply, flags, std::move(callback));
}

}  // namespace

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
    // Tested before the null-reply case because transactObserved supplies its own local reply.
    if (details::callsObserved()) return transactObserved(this, code, data, reply, flags, callback);
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    if (reply == nullptr && !oneway) [[unlikely]] {
        return transactWithLocalReply(this, code, data, flags, std::move(callback));
    }
    const details::stats::CallMark counted = details::stats::callStarted(data, code, details::CallSide::kClient);
    const status_t status = isDead() ? DEAD_OBJECT : mConnection->transact(mHandle, code, data, reply, flags);
    details::stats::callEnded(counted, status, data, !oneway && status == OK ? reply : nullptr, false, 0);
    if (status != OK) return status;
    // The reply callback sees the finished reply once, as with a local object.
    if (!oneway && callback) callback(*reply);
    return OK;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    std::lock_guard<std::mutex> lock(mLock);
    // Checked under the lock that sendObituary holds to set the flag and take the list, so a
    // recipient is either in that list or refused here, not lost in between.
    if (mDead) return DEAD_OBJECT;
    // Duplicates are kept: linking the same recipient twice brings two binderDied calls and needs
    // two unlinks.
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t /*flags*/,
                                   wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mDead) return DEAD_OBJECT;
    for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
        // Both recipient and cookie must match, and only the first match is removed.
        if (it->recipient == recipient && it->cookie == cookie) {
            if (outRecipient != nullptr) *outRecipient = it->recipient;
            mObituaries.erase(it);
            return OK;
        }
    }
    return NAME_NOT_FOUND;
}

void BpHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func) {
    mObjects.attach(objectID, object, cleanupCookie, func);
}

void* BpHwBinder::findObject(const void* objectID) const { return mObjects.find(objectID); }

void BpHwBinder::detachObject(const void* objectID) { mObjects.detach(objectID); }

BpHwBinder* BpHwBinder::remoteBinder() { return this; }

void BpHwBinder::sendObituary() {
    std::vector<Obituary> obituaries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Relaxed is enough, since mDead is set under this same lock. A second call returns here,
        // so recipients are notified once.
        if (mDead.load(std::memory_order_relaxed)) return;
        mDead.store(true, std::memory_order_release);
        obituaries.swap(mObituaries);
    }
    // Recipients run without the lock held: one may unlink or drop this binder.
    const wp<IBinder> who(this);
    for (const Obituary& obituary : obituaries) {
        // The list does not keep recipients alive; one that is already gone is skipped.
        sp<DeathRecipient> recipient = obituary.recipient.promote();
        if (recipient != nullptr) recipient->binderDied(who);
    }
}

// The handle goes back when the last strong reference does, even if weak references remain, and
// also for a dead binder.
void BpHwBinder::onLastStrongRef(const void* /*id*/) { mConnection->releaseHandle(mHandle); }

}  // namespace android::hardware
