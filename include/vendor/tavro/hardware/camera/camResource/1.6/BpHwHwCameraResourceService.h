#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/IInterface.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

// Client-side stand-in for a version-1.6 service in another process: every
// method is a transaction on one remote binder. getDceService is marshalled
// here; the sixteen older methods and the base queries go to the statics of
// the version that introduced them and of BpHwBase. The only local state is
// the list of death-recipient adapters made by linkToDeath.
//
// Thread rule: any thread may call any method at any time; calls do not
// serialise against each other, only linkToDeath/unlinkToDeath and the
// last-reference hook share `deathRecipientsLock`.
// Lifetime rule: made with new on a non-null remote binder and put into an sp
// at once; keeps the binder for its whole life. When the last strong
// reference goes it drops its adapters without unlinking them, and sends
// nothing to the remote side on construction or destruction.
class BpHwHwCameraResourceService : public ::android::hardware::BpInterface<IHwCameraResourceService>,
                                    public ::android::hardware::details::HidlInstrumentor {
  public:
    explicit BpHwHwCameraResourceService(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    // Client side of code 17. Opens the "::client" trace section, sends the
    // 1.6 token alone with flags 0 on IInterface::asBinder(_hidl_this), reads
    // the status record and, only when it carries no exception, the sub-service
    // binder. Every failure folds into the Return with a null handle: a parcel
    // or transport error as Status::setFromStatusT, a server exception as read.
    // `_hidl_this_instrumentor` is not read.
    static ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService>>
    _hidl_getDceService(::android::hardware::IInterface* _hidl_this,
                        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);

    bool isRemote() const override { return true; }
    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    // Links a new adapter for (recipient, cookie) to the remote binder. The
    // status is always good; the value is whether the binder accepted the
    // link. The adapter stays in the list either way, until unlinkToDeath
    // removes it or the proxy loses its last strong reference.
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    // Removes the newest adapter made for `recipient` (null matches an adapter
    // made for null) and unlinks it from the binder. The status is always
    // good; the value is false when no adapter matched (nothing is sent) or
    // the binder refused the unlink (the adapter is removed all the same).
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;
    ~BpHwHwCameraResourceService() override;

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
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService>>
    getORBService() override;
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService>>
    getMatcherService() override;
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService>>
    createAlgoService() override;
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService>>
    getDceService() override;

  protected:
    // Empties `deathRecipients` (without unlinking) under the lock, then
    // hands the hook on to BpHwRefBase.
    void onLastStrongRef(const void* id) override;

  private:
    std::mutex deathRecipientsLock;
    // Oldest first; one strong reference per adapter, linked or not.
    std::vector<::android::sp<::android::hardware::details::hidl_binder_death_recipient>> deathRecipients;
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
