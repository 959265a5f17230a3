#include "FakeRemoteBinder.h"

#include <utility>

using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_TRANSACTION;
using android::wp;
using android::hardware::Parcel;

namespace camres::testing {

void FakeRemoteBinder::setHandler(Handler handler) {
    Handler old;
    {
        std::lock_guard<std::mutex> lock(mLock);
        old = std::exchange(mHandler, std::move(handler));
    }
    // `old` (and what it captured) goes here, outside the lock.
}

void FakeRemoteBinder::setLinkResult(status_t status) {
    std::lock_guard<std::mutex> lock(mLock);
    mLinkResult = status;
}

void FakeRemoteBinder::setUnlinkResult(status_t status) {
    std::lock_guard<std::mutex> lock(mLock);
    mUnlinkResult = status;
}

status_t FakeRemoteBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                    TransactCallback callback) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mLock);
        countTransaction();
        recordTransaction(code, flags);
        handler = mHandler;
    }
    if (!handler) return UNKNOWN_TRANSACTION;
    status_t status = handler(code, data, reply, flags);
    if (status == OK && (flags & FLAG_ONEWAY) == 0 && callback && reply != nullptr) {
        callback(*reply);
    }
    return status;
}

status_t FakeRemoteBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mLock);
    DeathCall call{recipient, cookie, flags};
    mLinkCalls.push_back(call);
    if (mLinkResult == OK) addLink(recipient, cookie);
    return mLinkResult;
}

status_t FakeRemoteBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                         wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> lock(mLock);
    mUnlinkCalls.push_back(DeathCall{recipient, cookie, flags});
    if (mUnlinkResult != OK) return mUnlinkResult;
    removeLink(recipient, cookie, outRecipient);
    return OK;
}

void FakeRemoteBinder::sendObituary() {
    std::vector<Link> links;
    {
        std::lock_guard<std::mutex> lock(mLock);
        links = takeLinks();
    }
    notifyDied(links);
}

std::vector<FakeRemoteBinder::DeathCall> FakeRemoteBinder::linkCalls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLinkCalls;
}

std::vector<FakeRemoteBinder::DeathCall> FakeRemoteBinder::unlinkCalls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mUnlinkCalls;
}

}  // namespace camres::testing
