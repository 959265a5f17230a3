#pragma once

#include <cstdint>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>

namespace android::hidl::manager::V1_0 {
struct IServiceNotification;
}  // namespace android::hidl::manager::V1_0

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

// Version 1.6 of the camera-resource service interface: versions 1.0 to 1.5
// plus getDceService. An implementation derives from this class and inherits
// the base queries of version 1.6, which keep no state.
//
// Thread rule: any thread may call any method at any time, also
// concurrently; serialising its own state is the implementation's business.
// Lifetime rule: reference counted through the one shared RefBase part; an
// object lives while strong references (sp) to it exist and is never made
// or destroyed as a bare interface.
struct IHwCameraResourceService
    : public ::vendor::tavro::hardware::camera::camResource::V1_5::IHwCameraResourceService {
    using Pure = IHwCameraResourceService;
    // "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService"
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

    // code 17
    virtual ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService>>
    getDceService() = 0;

    // Conversions to 1.6: null stays null; a remote object that implements
    // 1.6 gives a new proxy on its binder, an in-process one itself, anything
    // else null with a good status. A failed check is reported only with
    // emitError; otherwise it also gives null with a good status.
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<IHwCameraResourceService>& parent, bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::vendor::tavro::hardware::camera::camResource::V1_5::IHwCameraResourceService>& parent,
            bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::vendor::tavro::hardware::camera::camResource::V1_4::IHwCameraResourceService>& parent,
            bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::vendor::tavro::hardware::camera::camResource::V1_3::IHwCameraResourceService>& parent,
            bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::vendor::tavro::hardware::camera::camResource::V1_2::IHwCameraResourceService>& parent,
            bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::vendor::tavro::hardware::camera::camResource::V1_1::IHwCameraResourceService>& parent,
            bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::vendor::tavro::hardware::camera::camResource::V1_0::IHwCameraResourceService>& parent,
            bool emitError = false);
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emitError = false);

    // The service registered under `serviceName`: a proxy for a remote one, or
    // an in-process object (possibly a passthrough wrapper). getService waits
    // for a registration up to the platform's bound, tryGetService answers at
    // once. Null when none is found or it is not a 1.6 object.
    static ::android::sp<IHwCameraResourceService> tryGetService(const std::string& serviceName, bool getStub = false);
    static ::android::sp<IHwCameraResourceService> getService(const std::string& serviceName, bool getStub = false);
    // Publishes this object (which must already be held by an sp) under
    // `serviceName`; the platform's status, 0 on success.
    __attribute__((warn_unused_result)) ::android::status_t registerAsService(const std::string& serviceName);
    // Asks to be told of registrations of this interface under `serviceName`;
    // false without a service manager or when it refuses.
    static bool registerForNotifications(
            const std::string& serviceName,
            const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
