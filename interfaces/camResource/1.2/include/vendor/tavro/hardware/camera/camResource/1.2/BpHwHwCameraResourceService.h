#pragma once

#include <mutex>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/IInterface.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_2 {

// Proxy of a remote version-1.2 service. The statics are the client side of
// the methods that 1.2 introduced: each writes the 1.2 token and its
// arguments, transacts on IInterface::asBinder(_hidl_this), reads the reply,
// calls the result callback where there is one, and folds every failure
// (transport, malformed reply) into the Return. Each call is a trace
// section "HIDL::IHwCameraResourceService::<method>::client" under the HAL
// tag (the stub's handlers trace "::server").
//
// Thread rule: any number of threads may call at once, each blocking in its
// own transaction; linkToDeath/unlinkToDeath serialise on the proxy's mutex.
// Lifetime rule: holds the remote binder and its death-link adapters until
// it is destroyed.
class BpHwHwCameraResourceService : public ::android::hardware::BpInterface<IHwCameraResourceService>,
                                    public ::android::hardware::details::HidlInstrumentor {
  public:
    explicit BpHwHwCameraResourceService(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    static ::android::hardware::Return<bool> _hidl_offLineAlgoQueryCap(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_string& algoName);
    static ::android::hardware::Return<int32_t> _hidl_offLineAlgoInit(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam& param);
    static ::android::hardware::Return<int32_t> _hidl_offLineAlgoProcess(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam& param);
    static ::android::hardware::Return<int32_t> _hidl_offLineAlgoDeinit(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam& param);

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

    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t format) override;
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t format) override;
    ::android::hardware::Return<void> jpegencode(
            const ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig& config,
            jpegencode_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> copybit(
            const ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam& param) override;
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) override;
    ::android::hardware::Return<int32_t> jpegCloseClient() override;
    ::android::hardware::Return<int32_t> connect(const ::android::sp<::android::hidl::base::V1_0::IBase>& client,
                                                 int32_t clientType) override;
    ::android::hardware::Return<int32_t> disconnect(const ::android::sp<::android::hidl::base::V1_0::IBase>& client,
                                                    int32_t clientType) override;
    ::android::hardware::Return<bool> offLineAlgoQueryCap(const ::android::hardware::hidl_string& algoName) override;
    ::android::hardware::Return<int32_t> offLineAlgoInit(
            const ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<int32_t> offLineAlgoProcess(
            const ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<int32_t> offLineAlgoDeinit(
            const ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam& param) override;

  private:
    std::mutex _hidl_mMutex;
    std::vector<::android::sp<::android::hardware::details::hidl_binder_death_recipient>> _hidl_mDeathRecipients;
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_2
