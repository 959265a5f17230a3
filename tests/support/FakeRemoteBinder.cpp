#include "FakeRemoteBinder.h"

#include <algorithm>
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

status_t FakeRemoteBinder::transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags, TransactCallback callback) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mLock);
        ++mCount;
        mLastCode = code;
        mLastFlags = flags;
        handler = mHandler;
    }
    if (!handler) return UNKNOWN_TRANSACTION;
    status_t status = handler(code, data, reply, flags);
    if (status == OK && (flags & FLAG_ONEWAY) == 0 && callback && reply != nullptr) {
        callback(*reply);
    }
    return status;
}

status_t FakeRemoteBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                                       uint32_t flags) {
    std::lock_guard<std::mutex> lock(mLock);
    DeathCall call{recipient, cookie, flags};
    mLinkCalls.push_back(call);
    if (mLinkResult == OK) mLinks.push_back(call);
    return mLinkResult;
}

status_t FakeRemoteBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie,
                                         uint32_t flags, wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> lock(mLock);
    mUnlinkCalls.push_back(DeathCall{recipient, cookie, flags});
    if (mUnlinkResult != OK) return mUnlinkResult;
    auto it = std::find_if(mLinks.begin(), mLinks.end(), [&](const DeathCall& c) {
        return c.recipient == recipient && c.cookie == cookie;
    });
    if (it != mLinks.end()) {
        if (outRecipient != nullptr) *outRecipient = it->recipient;
        mLinks.erase(it);
    }
    return OK;
}

void FakeRemoteBinder::sendObituary() {
    std::vector<DeathCall> links;
    {
        std::lock_guard<std::mutex> lock(mLock);
        links.swap(mLinks);
    }
    wp<IBinder> self(this);
    for (const DeathCall& c : links) {
        if (sp<DeathRecipient> r = c.recipient.promote()) r->binderDied(self);
    }
}

size_t FakeRemoteBinder::transactionCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCount;
}

uint32_t FakeRemoteBinder::lastCode() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLastCode;
}

uint32_t FakeRemoteBinder::lastFlags() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLastFlags;
}

std::vector<FakeRemoteBinder::DeathCall> FakeRemoteBinder::linkCalls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLinkCalls;
}

std::vector<FakeRemoteBinder::DeathCall> FakeRemoteBinder::unlinkCalls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mUnlinkCalls;
}

size_t FakeRemoteBinder::linkCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLinks.size();
}

}  // namespace camres::testing
