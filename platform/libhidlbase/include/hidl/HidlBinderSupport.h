#pragma once

#include <mutex>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportUtils.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android::hardware {

// Status records in a parcel: int32 exception code; when it is not EX_NONE,
// then the message (string) and the int32 transport error.
status_t writeToParcel(const Status& s, Parcel* parcel);
// BAD_VALUE for a record that is not well formed (unknown exception code
// with an inconsistent error, truncated message ...); *s unchanged then.
status_t readFromParcel(Status* s, const Parcel& parcel);

// The binder object of an interface object: for a proxy its remote binder;
// for an in-process object its stub, made through the registered stub
// constructor on first use and kept in the stub cache while it lives (the same
// stub is returned while it lives, a new one after it died). Null for a null
// object, or when no stub constructor is registered for its descriptor.
sp<IBinder> getOrCreateCachedBinder(::android::hidl::base::V1_0::IBase* ifacePtr);

// The interface handle for a binder read from a parcel: a new proxy for a
// remote binder (or a local binder that is not a base stub); for a local base
// stub, its implementation when that implements IType, else null.
template <typename IType, typename ProxyType, typename StubType>
sp<IType> fromBinder(const sp<IBinder>& binderIface) {
    using ::android::hidl::base::V1_0::BnHwBase;
    using ::android::hidl::base::V1_0::IBase;

    if (binderIface.get() == nullptr) return nullptr;
    if (binderIface->localBinder() == nullptr) return sp<IType>(new ProxyType(binderIface));
    if (!binderIface->checkSubclass(IBase::descriptor)) return sp<IType>(new ProxyType(binderIface));
    sp<IBase> base = static_cast<BnHwBase*>(binderIface.get())->getImpl();
    Return<bool> castable = details::canCastInterface(base.get(), IType::descriptor, false);
    castable.onValueRetrieval();
    if (!static_cast<bool>(castable) || base == nullptr) return nullptr;
    return sp<IType>(static_cast<IType*>(base.get()));
}

namespace details {

// Adapter between a binder-level death notice and an interface-level
// recipient. Holds the recipient and the object weakly: the client keeps its
// recipient alive, and the object's proxy keeps this adapter.
class hidl_binder_death_recipient : public IBinder::DeathRecipient {
  public:
    hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                const sp<::android::hidl::base::V1_0::IBase>& base);
    // Tells the recipient, if it still lives, serviceDied(cookie, object).
    void binderDied(const wp<IBinder>& who) override;
    wp<hidl_death_recipient> getRecipient() const { return mRecipient; }

  private:
    wp<hidl_death_recipient> mRecipient;
    uint64_t mCookie;
    wp<::android::hidl::base::V1_0::IBase> mBase;
};

// The death links of one proxy: one adapter per link, kept alive by the list
// (the remote binder holds adapters weakly), under the proxy's own mutex.
using DeathRecipientList = std::vector<sp<hidl_binder_death_recipient>>;

// linkToDeath of a proxy: starts the thread pool (death notices arrive on
// it), appends an adapter for (recipient, cookie, proxy) to `list` and links
// it to `remote` with the lock held. True when the remote binder accepted the
// link; the adapter stays in the list either way. A null recipient is linked
// like any other, so that a later unlink with null finds it.
bool linkToDeathThroughList(IBinder* remote, const sp<::android::hidl::base::V1_0::IBase>& proxy, std::mutex& lock,
                            DeathRecipientList& list, const sp<hidl_death_recipient>& recipient, uint64_t cookie);

// unlinkToDeath of a proxy: unlinks and removes the newest adapter made for
// `recipient` (same object by count block; null matches null), whatever the
// binder answers. True when the binder accepted the removal; false, with
// nothing sent, when no adapter matches. The adapter, possibly its last
// reference, is released after the lock.
bool unlinkToDeathThroughList(IBinder* remote, std::mutex& lock, DeathRecipientList& list,
                              const sp<hidl_death_recipient>& recipient);

}  // namespace details
}  // namespace android::hardware
