/*
 * Stands in for a service in another process, so that callers use it like a local IHwDceService.
 * The base methods go through ProxyBaseCalls, which works on this object's binder and on the two
 * fields below. Those fields are the proxy's own state and serve linking to and unlinking from the
 * remote's death.
 */
#pragma once

#include <mutex>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/IInterface.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>

namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0 {

// Proxy of a remote IHwDceService: every base method is a transaction.
class BpHwHwDceService : public ::android::hardware::BpInterface<IHwDceService>,
                         public ::android::hardware::details::HidlInstrumentor {
  public:
    // castFrom names this class as the proxy to create when the object it is given is remote.
    explicit BpHwHwDceService(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    // Overrides the interface's false, so that a cast wraps the binder instead of downcasting the
    // pointer.
    bool isRemote() const override { return true; }
    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

  private:
    // Guards _hidl_mDeathRecipients, since links and unlinks may come from several threads.
    std::mutex _hidl_mMutex;
    // Strong references to the binder-side wrappers of linked recipients. The binder itself holds
    // them weakly, so a wrapper dropped from here could no longer report a death.
    std::vector<::android::sp<::android::hardware::details::hidl_binder_death_recipient>> _hidl_mDeathRecipients;
};

}  // namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0
