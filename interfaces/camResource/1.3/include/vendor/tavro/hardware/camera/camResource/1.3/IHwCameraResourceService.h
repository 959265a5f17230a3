#pragma once

#include <cstdint>
#include <functional>
#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_3 {

// Version 1.3 of the camera-resource service interface.
// An implementation derives from it and inherits the base queries of 1.3.
// Thread rule: any thread may call any method, also concurrently. Lifetime
// rule: reference counted; held through sp, destroyed with its last one.
struct IHwCameraResourceService
    : public ::vendor::tavro::hardware::camera::camResource::V1_2::IHwCameraResourceService {
    using Pure = IHwCameraResourceService;
    // "vendor.tavro.hardware.camera.camResource@1.3::IHwCameraResourceService"
    static const char* descriptor;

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

    // code 14
    virtual ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService>>
    getORBService() = 0;
};

// Digest of this version's frozen definition (IHwCameraResourceService.hal).
extern const uint8_t kHashV1_3[32];

}  // namespace vendor::tavro::hardware::camera::camResource::V1_3
