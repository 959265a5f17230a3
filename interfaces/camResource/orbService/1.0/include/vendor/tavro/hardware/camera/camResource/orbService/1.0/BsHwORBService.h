/*
 * Puts an instrumented object between a caller and an IHwORBService living in the same process.
 * Calls pass through a PassthroughBaseCalls view and return the implementation's own result, apart
 * from the check that a result callback is called exactly once. Turning on instrumentation affects
 * this wrapper alone.
 */
#pragma once

#include <hidl/HidlInternal.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0 {

// Passthrough wrapper of an in-process IHwORBService: forwards every base method to
// the implementation on the caller's thread.
class BsHwORBService : public IHwORBService, public ::android::hardware::details::HidlInstrumentor {
  public:
    // Shares ownership of impl, which must be non-null because the base methods use it unchecked.
    explicit BsHwORBService(const ::android::sp<IHwORBService>& impl);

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

    // Gives access to the wrapped object itself; calls made on it bypass the wrapper and its
    // callback check.
    const ::android::sp<IHwORBService>& getImpl() const { return mImpl; }

  private:
    // Keeps the implementation alive for as long as the wrapper exists.
    const ::android::sp<IHwORBService> mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0
