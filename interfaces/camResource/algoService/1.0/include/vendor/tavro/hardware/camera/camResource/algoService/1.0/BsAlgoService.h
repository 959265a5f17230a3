/*
 * Lets callers use an in-process implementation through an object that carries its own
 * instrumentation. A call goes through a PassthroughBaseCalls view over the held implementation
 * and this wrapper. setHALInstrumentation is the exception to the forwarding: it configures the
 * wrapper's own instrumentor and leaves the implementation untouched.
 */
#pragma once

#include <hidl/HidlInternal.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>

namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0 {

// Passthrough wrapper of an in-process IAlgoService: forwards every base method to
// the implementation on the caller's thread.
class BsAlgoService : public IAlgoService, public ::android::hardware::details::HidlInstrumentor {
  public:
    // impl must not be null: the forwarded methods dereference it without a check.
    explicit BsAlgoService(const ::android::sp<IAlgoService>& impl);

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

    // Refers to the wrapper's own field, so copy the sp if it must outlive the wrapper.
    const ::android::sp<IAlgoService>& getImpl() const { return mImpl; }

  private:
    // Never reassigned after construction, so calls read it without a lock.
    const ::android::sp<IAlgoService> mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0
