/*
 * Answers transactions through a replaceable handler and records what it was asked. The handler
 * works directly on the caller's parcels, with no copying in between. Results of linking and
 * unlinking are preset, and one mutex guards them together with the handler and the records.
 * sendObituary sets no dead state, so transactions are answered as before afterwards.
 */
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
    // Destroying captured objects under the lock would deadlock if a destructor called back into
    // this binder.
    Handler old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old = std::exchange(currentHandler, std::move(handler));
    }
    // `old` (and what it captured) goes here, outside the lock.
}

void FakeRemoteBinder::setLinkResult(status_t status) {
    std::lock_guard<std::mutex> lock(mutex);
    linkResult = status;
}

void FakeRemoteBinder::setUnlinkResult(status_t status) {
    std::lock_guard<std::mutex> lock(mutex);
    unlinkResult = status;
}

status_t FakeRemoteBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                    TransactCallback callback) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        countTransaction();
        recordTransaction(code, flags);
        // Running a copy lets a handler call setHandler on this binder; the call in progress
        // finishes with the old one.
        handler = currentHandler;
    }
    if (!handler) return UNKNOWN_TRANSACTION;
    status_t status = handler(code, data, reply, flags);
    if (status == OK && (flags & FLAG_ONEWAY) == 0 && callback && reply != nullptr) {
        callback(*reply);
    }
    return status;
}

status_t FakeRemoteBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex);
    DeathCall call{recipient, cookie, flags};
    recordedLinkCalls.push_back(call);
    // A refused link is still recorded above but never notified.
    if (linkResult == OK) addLink(recipient, cookie);
    return linkResult;
}

status_t FakeRemoteBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                         wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> lock(mutex);
    recordedUnlinkCalls.push_back(DeathCall{recipient, cookie, flags});
    if (unlinkResult != OK) return unlinkResult;
    // The result is ignored, so unlinking an unknown recipient also yields the preset OK.
    removeLink(recipient, cookie, outRecipient);
    return OK;
}

void FakeRemoteBinder::sendObituary() {
    std::vector<Link> links;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Links are taken out under the lock and notified after it, so a recipient can link again
        // from binderDied.
        links = takeLinks();
    }
    notifyDied(links);
}

std::vector<FakeRemoteBinder::DeathCall> FakeRemoteBinder::linkCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recordedLinkCalls;
}

std::vector<FakeRemoteBinder::DeathCall> FakeRemoteBinder::unlinkCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recordedUnlinkCalls;
}

}  // namespace camres::testing
