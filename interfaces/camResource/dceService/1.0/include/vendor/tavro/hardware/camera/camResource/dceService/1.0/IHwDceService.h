/*
 * Gives the sub-service a type and descriptor of its own over IBase. The methods declared here
 * have stateless default bodies, which answer for an in-process object that overrides nothing; the
 * proxy overrides them with remote calls. castFrom leads from a plain IBase to this type.
 */
#pragma once

#include <android/hidl/base/1.0/IBase.h>

namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0 {

// Sub-service of the camera-resource service; no methods beyond IBase.
struct IHwDceService : public ::android::hidl::base::V1_0::IBase {
    using Pure = IHwDceService;
    // "vendor.tavro.hardware.camera.camResource.dceService@1.0::IHwDceService"
    static const char* descriptor;

    // The answer for an object in this process; the proxy overrides it with true.
    bool isRemote() const override { return false; }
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

    // Gives a null sp if parent is null or its interface chain lacks this descriptor. A failed
    // chain query also gives null, unless emitError is true: then the returned Return carries the
    // error and must be checked before its value is read.
    static ::android::hardware::Return<::android::sp<IHwDceService>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emitError = false);
};

}  // namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0
