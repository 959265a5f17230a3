#include <hidl/HidlBinderSupport.h>

#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <hidl/Static.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/ProcessState.h>

namespace android::hardware {

using ::android::hidl::base::V1_0::IBase;

// ==== Stub cache =============================================================

// The stub constructor is taken from its map before the cache is locked, so
// the two maps are never locked at once. The cache lock is then held across
// "promote, else make and enter": two threads asking for the same object's
// binder at once get one stub, not two. The stub constructor receives the
// object's IBase pointer as void*.
//
// `stub` and `binder` are declared before the lock so that they are released
// after it: if ours is the last reference, the stub's destructor erases its
// cache entry, which takes the same lock.
sp<IBinder> getOrCreateCachedBinder(IBase* ifacePtr) {
    if (ifacePtr == nullptr) return nullptr;

    if (ifacePtr->isRemote()) {
        auto* proxy = dynamic_cast<BpHwRefBase*>(ifacePtr);
        return proxy != nullptr ? sp<IBinder>(proxy->remote()) : nullptr;
    }

    std::string descriptor;
    Return<void> ret = ifacePtr->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.str(); });
    if (!ret.isOk()) return nullptr;
    std::function<sp<IBinder>(void*)> makeStub = details::getBnConstructorMap().get(descriptor);

    sp<BHwBinder> stub;
    sp<IBinder> binder;
    auto& cache = details::gBnMap;
    std::lock_guard<std::remove_reference_t<decltype(cache)>> lock(cache);
    stub = cache.getLocked(ifacePtr).promote();
    if (stub != nullptr) {
        binder = stub;
        return binder;
    }
    if (!makeStub) return nullptr;
    binder = makeStub(static_cast<void*>(ifacePtr));
    if (BHwBinder* local = binder != nullptr ? binder->localBinder() : nullptr) {
        const IBase* key = ifacePtr;
        cache.setLocked(std::move(key), wp<BHwBinder>(local));
    }
    return binder;
}

// ==== Death-notice adapter ===================================================

namespace details {

hidl_binder_death_recipient::hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                                         const sp<IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}

// The object is passed on weakly, as the binder saw it: it may already be
// gone (its proxy released) while the client's recipient still listens.
void hidl_binder_death_recipient::binderDied(const wp<IBinder>& /*who*/) {
    sp<hidl_death_recipient> recipient = mRecipient.promote();
    if (recipient == nullptr) return;
    sp<IBase> base = mBase.promote();
    recipient->serviceDied(mCookie, base);
}

}  // namespace details
namespace details {

bool linkToDeathThroughList(IBinder* remote, const sp<::android::hidl::base::V1_0::IBase>& proxy, std::mutex& lock,
                            DeathRecipientList& list, const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    ProcessState::self()->startThreadPool();
    sp<hidl_binder_death_recipient> adapter = new hidl_binder_death_recipient(recipient, cookie, proxy);
    std::lock_guard<std::mutex> guard(lock);
    list.push_back(adapter);
    return remote->linkToDeath(adapter, nullptr, 0) == OK;
}

bool unlinkToDeathThroughList(IBinder* remote, std::mutex& lock, DeathRecipientList& list,
                              const sp<hidl_death_recipient>& recipient) {
    const void* wanted = recipient == nullptr ? nullptr : recipient->getWeakRefs();
    sp<hidl_binder_death_recipient> found;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((*it)->getRecipient().get_refs() != wanted) continue;
        const bool unlinked = remote->unlinkToDeath(*it, nullptr, 0, nullptr) == OK;
        found = std::move(*it);  // declared before the guard: released after the unlock
        list.erase(std::next(it).base());
        return unlinked;
    }
    return false;
}

}  // namespace details

}  // namespace android::hardware
