#pragma once

#include <cstdint>
#include <functional>
#include <android/hidl/base/1.0/IBase.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/types.h>

namespace vendor::tavro::hardware::camera::camResource::V1_0 {

// Version 1.0 of the camera-resource service interface.
// An implementation derives from it and inherits the base queries of 1.0.
// Thread rule: any thread may call any method, also concurrently. Lifetime
// rule: reference counted; held through sp, destroyed with its last one.
struct IHwCameraResourceService : public ::android::hidl::base::V1_0::IBase {
    using Pure = IHwCameraResourceService;
    // "vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService"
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

    // code 1
    virtual ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t format) = 0;
    // code 2
    virtual ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() = 0;
    // code 3
    virtual ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t format) = 0;
    using jpegencode_cb = std::function<void(uint64_t outSize, int32_t result)>;
    // code 4
    virtual ::android::hardware::Return<void> jpegencode(
            const ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig& config,
            jpegencode_cb _hidl_cb) = 0;
    // code 5
    virtual ::android::hardware::Return<int32_t> copybit(
            const ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam& param) = 0;
    // code 6
    virtual ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) = 0;
    // code 7
    virtual ::android::hardware::Return<int32_t> jpegCloseClient() = 0;
};

// Digest of this version's frozen definition (IHwCameraResourceService.hal).
extern const uint8_t kHashV1_0[32];

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0
