#pragma once

#include <cstdint>
#include <string>

#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

// A test implementation of version 1.6 whose every answer is a simple
// function of its arguments, so a client in another process can check that
// each call arrived whole. Served by transport_camera_peer and loaded by the
// passthrough loader from the test's impl library.
namespace camres::transport_test {

namespace V1_0 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace V1_2 = ::vendor::tavro::hardware::camera::camResource::V1_2;
namespace V1_6 = ::vendor::tavro::hardware::camera::camResource::V1_6;

// jpegOpenClient with this width prints "in-call" and never returns.
constexpr uint32_t kBlockingWidth = 0xdead;

// jpegencode with inputBufferId kCallbackTimes + n (n up to 3) calls its
// result callback n times, the i-th time with outSize width * height + i.
constexpr uint64_t kCallbackTimes = 0xcb00;

// The answers (also used by the tests to check them).
inline bool expectedSupported(int32_t format) { return format % 2 == 0; }
inline int32_t expectedUsage(uint32_t format) { return static_cast<int32_t>(format * 3); }
inline int32_t expectedCopybit(const V1_0::HwCopybitParam& p) {
    return static_cast<int32_t>(p.srcWidth + p.dstHeight + p.transform);
}
inline int32_t expectedOpen(uint32_t w, uint32_t h) { return static_cast<int32_t>(w * 1000 + h); }
constexpr int32_t kCloseAnswer = 17;

// Thread rule: any thread. Lifetime rule: reference counted; each sub-service
// getter makes a new object, so the caller's reference is its only one.
class TestCameraService : public V1_6::IHwCameraResourceService {
  public:
    explicit TestCameraService(std::string instance) : instance(std::move(instance)) {}

    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t format) override;
    // The length of the instance name, so that a client can tell instances apart.
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t format) override;
    // Hands (width * height, quality), once (see kCallbackTimes).
    ::android::hardware::Return<void> jpegencode(const V1_0::HwJpegEncoderConfig& config, jpegencode_cb cb) override;
    ::android::hardware::Return<int32_t> copybit(const V1_0::HwCopybitParam& param) override;
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) override;
    ::android::hardware::Return<int32_t> jpegCloseClient() override;
    // Pings `client` (a call back into the caller) and answers type + 1, or -1
    // when the ping fails.
    ::android::hardware::Return<int32_t> connect(const ::android::sp<::android::hidl::base::V1_0::IBase>& client,
                                                 int32_t clientType) override;
    ::android::hardware::Return<int32_t> disconnect(const ::android::sp<::android::hidl::base::V1_0::IBase>& client,
                                                    int32_t clientType) override;
    ::android::hardware::Return<bool> offLineAlgoQueryCap(const ::android::hardware::hidl_string& algoName) override;
    ::android::hardware::Return<int32_t> offLineAlgoInit(const V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<int32_t> offLineAlgoProcess(const V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<int32_t> offLineAlgoDeinit(const V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService>>
    getORBService() override;
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService>>
    getMatcherService() override;
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService>>
    createAlgoService() override;
    // A new sub-service; it prints "dce-destroyed" when it dies.
    ::android::hardware::Return<
            ::android::sp<::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService>>
    getDceService() override;
    // Writes "debug:" and the options joined by ',' and a newline to the first
    // descriptor of `fd`.
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;

  private:
    const std::string instance;
};

// Writes one line to stdout (the event stream of a peer process).
void say(const std::string& line);

}  // namespace camres::transport_test
