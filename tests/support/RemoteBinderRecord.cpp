#include "RemoteBinderRecord.h"

#include <algorithm>
#include <utility>

using android::sp;
using android::wp;
using android::hardware::IBinder;

namespace camres::testing {

size_t RemoteBinderRecord::transactionCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCount;
}

uint32_t RemoteBinderRecord::lastCode() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLastCode;
}

uint32_t RemoteBinderRecord::lastFlags() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLastFlags;
}

size_t RemoteBinderRecord::linkCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLinks.size();
}

bool RemoteBinderRecord::removeLink(const wp<DeathRecipient>& recipient, void* cookie,
                                    wp<DeathRecipient>* outRecipient) {
    auto it = std::find_if(mLinks.begin(), mLinks.end(),
                           [&](const Link& l) { return l.recipient == recipient && l.cookie == cookie; });
    if (it == mLinks.end()) return false;
    if (outRecipient != nullptr) *outRecipient = it->recipient;
    mLinks.erase(it);
    return true;
}

std::vector<RemoteBinderRecord::Link> RemoteBinderRecord::takeLinks() { return std::exchange(mLinks, {}); }

void RemoteBinderRecord::notifyDied(const std::vector<Link>& links) {
    wp<IBinder> self(this);
    for (const Link& l : links) {
        if (sp<DeathRecipient> r = l.recipient.promote()) r->binderDied(self);
    }
}

}  // namespace camres::testing
