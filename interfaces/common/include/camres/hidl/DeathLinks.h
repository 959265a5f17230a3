#pragma once

// linkToDeath / unlinkToDeath of a proxy, written once for every proxy. The
// proxy keeps one adapter (hidl_binder_death_recipient) per link in a list
// under its own mutex; the remote binder only holds the adapter weakly, so
// the list is what keeps a link alive.
//
// Thread rule: both functions serialise on the proxy's mutex and hold it
// across the remote binder's link/unlink call. Lifetime rule: an adapter stays
// in the list until unlinkToDeath removes it or the proxy is destroyed.

#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/ProcessState.h>
#include <utils/Errors.h>

namespace camres::hidl {

using DeathRecipientList = std::vector<::android::sp<::android::hardware::details::hidl_binder_death_recipient>>;

// Starts the binder thread pool (death notices arrive on it), adds an adapter
// for (recipient, cookie, proxy) to `list` and links it to `remote`. True
// when the remote binder accepted the link; the adapter stays in the list
// either way. The status is always ok. A null recipient is linked like any
// other, so that a later unlink with null finds it.
inline ::android::hardware::Return<bool> linkToDeath(
        ::android::hardware::IBinder* remote, const ::android::sp<::android::hidl::base::V1_0::IBase>& proxy,
        std::mutex& lock, DeathRecipientList& list,
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {
    ::android::hardware::ProcessState::self()->startThreadPool();
    ::android::sp<::android::hardware::details::hidl_binder_death_recipient> adapter =
            new ::android::hardware::details::hidl_binder_death_recipient(recipient, cookie, proxy);
    std::lock_guard<std::mutex> guard(lock);
    list.push_back(adapter);
    return remote->linkToDeath(adapter, nullptr, 0) == ::android::OK;
}

// Finds the newest adapter made for `recipient` (same object, compared by
// its count block; null matches null), unlinks it from `remote` and removes
// it from `list` whatever the binder answered. True when the binder accepted
// the removal; false, with nothing sent, when no adapter matches. The status
// is always ok. One call removes at most one adapter, and lets go of it only
// after the lock: it may be the adapter's last reference.
inline ::android::hardware::Return<bool> unlinkToDeath(
        ::android::hardware::IBinder* remote, std::mutex& lock, DeathRecipientList& list,
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {
    const void* wanted = recipient == nullptr ? nullptr : recipient->getWeakRefs();
    ::android::sp<::android::hardware::details::hidl_binder_death_recipient> found;
    bool unlinked = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if ((*it)->getRecipient().get_refs() != wanted) continue;
            unlinked = remote->unlinkToDeath(*it, nullptr, 0, nullptr) == ::android::OK;
            found = std::move(*it);
            list.erase(std::next(it).base());
            break;
        }
    }
    return unlinked;
}

}  // namespace camres::hidl
