/*
 * Answers for a test binder's transaction counters and death links. The public queries take the
 * lock themselves, while removeLink and takeLinks rely on the caller's. To announce a death, a
 * derived binder takes the links under the lock, releases it, then calls notifyDied.
 */
#include "RemoteBinderRecord.h"

#include <algorithm>
#include <utility>

using android::sp;
using android::wp;
using android::hardware::IBinder;

namespace camres::testing {

size_t RemoteBinderRecord::transactionCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

uint32_t RemoteBinderRecord::lastCode() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastTransactionCode;
}

uint32_t RemoteBinderRecord::lastFlags() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastTransactionFlags;
}

size_t RemoteBinderRecord::linkCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return deathLinks.size();
}

bool RemoteBinderRecord::removeLink(const wp<DeathRecipient>& recipient, void* cookie,
                                    wp<DeathRecipient>* outRecipient) {
    // Only the first match goes: a pair linked twice needs two calls.
    auto it = std::find_if(deathLinks.begin(), deathLinks.end(),
                           [&](const Link& l) { return l.recipient == recipient && l.cookie == cookie; });
    if (it == deathLinks.end()) return false;
    if (outRecipient != nullptr) *outRecipient = it->recipient;
    deathLinks.erase(it);
    return true;
}

// The exchange leaves an empty list, so a second call returns nothing to notify.
std::vector<RemoteBinderRecord::Link> RemoteBinderRecord::takeLinks() { return std::exchange(deathLinks, {}); }

void RemoteBinderRecord::notifyDied(const std::vector<Link>& links) {
    wp<IBinder> self(this);
    for (const Link& l : links) {
        // A dead recipient promotes to null and is skipped; r keeps a live one alive during its
        // call.
        if (sp<DeathRecipient> r = l.recipient.promote()) r->binderDied(self);
    }
}

}  // namespace camres::testing
