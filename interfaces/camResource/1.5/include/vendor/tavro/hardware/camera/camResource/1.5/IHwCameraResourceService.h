#pragma once

#include <cstdint>
#include <functional>
#include <vendor/tavro/hardware/camera/camResource/1.4/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_5 {

// Version 1.5 of the camera-resource service interface.
// An implementation derives from it and inherits the base queries of 1.5.
// Thread rule: any thread may call any method, also concurrently. Lifetime
// rule: reference counted; held through sp, destroyed with its last one.
struct IHwCameraResourceService
    : public ::vendor::tavro::hardware::camera::camResource::V1_4::IHwCameraResourceService {
    using Pure = IHwCameraResourceService;
    // "vendor.tavro.hardware.camera.camResource@1.5::IHwCameraResourceService"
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

    // code 16
    virtual ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService>>
    createAlgoService() = 0;
};

// Digest of this version's frozen definition (IHwCameraResourceService.hal).
extern const uint8_t kHashV1_5[32];

}  // namespace vendor::tavro::hardware::camera::camResource::V1_5
