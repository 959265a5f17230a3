#pragma once

#include <cstdint>
#include <functional>

#include <hidl/HidlInternal.h>
#include <hidl/TaskRunner.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

// Passthrough wrapper of an in-process IHwCameraResourceService: every call
// goes straight to the implementation on the caller's thread inside a
// "HIDL::IHwCameraResourceService::<method>::passthrough" trace section (tag
// 0x800), except notifySyspropsChanged, which runs on the wrapper's own
// one-way queue. In-process sub-service handles returned by the four getters
// and in-process clients handed to connect/disconnect are passed on inside
// their own passthrough wrappers.
//
// Thread rule: any number of threads may call any member at once; the wrapper
// takes no lock (its fields never change after construction). Queued calls run
// in order on the queue's single worker thread.
// Lifetime rule: held through sp; the wrapper holds its implementation for its
// whole life. Each queued task holds the implementation through a reference of
// its own, so releasing the last reference to the wrapper never destroys the
// implementation under a running task, and every accepted task still runs.
class BsHwCameraResourceService : public IHwCameraResourceService,
                                  public ::android::hardware::details::HidlInstrumentor {
  public:
    // `impl` must not be null: nothing checks it and every call goes through it.
    explicit BsHwCameraResourceService(const ::android::sp<IHwCameraResourceService>& impl);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    // Enables this wrapper's own instrumentation; the implementation is not
    // called and no trace section is issued.
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    // Queues the implementation's notifySyspropsChanged and returns without
    // waiting for it. Ok when queued; when the queue is full, -129
    // (EX_TRANSACTION_FAILED) "Passthrough oneway function queue exceeds
    // maximum size." and the implementation is not called for this call. The
    // implementation's own result never reaches the caller.
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

    ~BsHwCameraResourceService() override;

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
    // connect/disconnect: a null client goes on as null, a remote one as
    // itself, an in-process one inside its passthrough wrapper. When no wrapper
    // can be made: -129 "Cannot wrap passthrough interface.", value 0, and the
    // implementation is not called.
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
    // The four getters: null stays null, a remote handle goes back as itself,
    // an in-process one inside its passthrough wrapper; a success always
    // carries a fresh ok status. When no wrapper can be made: -129 "Cannot
    // wrap passthrough interface." and a null handle.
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

    // Queues `task` on the one-way queue. Ok when accepted; when the queue is
    // full, -129 "Passthrough oneway function queue exceeds maximum size." and
    // the task is not run. Never blocks.
    ::android::hardware::Return<void> addOnewayTask(std::function<void(void)> task);

  private:
    const ::android::sp<IHwCameraResourceService> impl;
    // Declared after impl, so destroyed before it: the worker is let go while
    // the implementation is still held (queued tasks hold their own reference).
    ::android::hardware::details::TaskRunner onewayQueue;
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
