#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hwbinder/IBinder.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "SampleSubServices.h"

namespace camres::sample {

namespace V1_0 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace V1_2 = ::vendor::tavro::hardware::camera::camResource::V1_2;
namespace V1_6 = ::vendor::tavro::hardware::camera::camResource::V1_6;

// Pixel formats the sample copybit engine writes (the device's HAL values).
enum SampleFormat : int32_t {
    kFormatRgba8888 = 0x1,
    kFormatNv21 = 0x11,
    kFormatYuv420Flexible = 0x23,
    kFormatYv12 = 0x32315659,
};

// Results of the sample for refused requests: negative errno values, as a
// device HAL returns them.
constexpr int32_t kErrInvalid = -22;   // -EINVAL: bad dimensions, format or name
constexpr int32_t kErrNoDevice = -19;  // -ENODEV: no such session / client
constexpr int32_t kErrBusy = -16;      // -EBUSY: JPEG client table full

// A sample implementation of version 1.6: no camera behind it, but every
// method answers as a real service would (validation, sessions, counters),
// so clients and tools have something meaningful to show.
//
// Thread rule: every method may run on any binder thread at once; the state
// is under one mutex, never held across a call out of the object.
// Lifetime rule: reference counted; made by HIDL_FETCH_IHwCameraResourceService
// and held by whoever looked it up (the service binary, or a passthrough
// client). It holds its sub-services and the clients it was handed through
// connect() until disconnect() or its own end.
class SampleCameraResourceService : public V1_6::IHwCameraResourceService {
  public:
    explicit SampleCameraResourceService(std::string instance);

    // 1.0
    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t format) override;
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t format) override;
    ::android::hardware::Return<void> jpegencode(const V1_0::HwJpegEncoderConfig& config,
                                                 jpegencode_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> copybit(const V1_0::HwCopybitParam& param) override;
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) override;
    ::android::hardware::Return<int32_t> jpegCloseClient() override;
    // 1.1
    ::android::hardware::Return<int32_t> connect(const ::android::sp<::android::hidl::base::V1_0::IBase>& client,
                                                 int32_t clientType) override;
    ::android::hardware::Return<int32_t> disconnect(const ::android::sp<::android::hidl::base::V1_0::IBase>& client,
                                                    int32_t clientType) override;
    // 1.2
    ::android::hardware::Return<bool> offLineAlgoQueryCap(const ::android::hardware::hidl_string& algoName) override;
    ::android::hardware::Return<int32_t> offLineAlgoInit(const V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<int32_t> offLineAlgoProcess(const V1_2::HwOffLineAlgoParam& param) override;
    ::android::hardware::Return<int32_t> offLineAlgoDeinit(const V1_2::HwOffLineAlgoParam& param) override;
    // 1.3 to 1.6
    ::android::hardware::Return<::android::sp<orb::IHwORBService>> getORBService() override;
    ::android::hardware::Return<::android::sp<matcher::IHwMatcherService>> getMatcherService() override;
    ::android::hardware::Return<::android::sp<algo::IAlgoService>> createAlgoService() override;
    ::android::hardware::Return<::android::sp<dce::IHwDceService>> getDceService() override;

    // Writes a short state dump to the first descriptor of `fd`. Options:
    // "--help" lists them, "--counters" only the call counters.
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    // This process's pid and the object's address (the sample shares them).
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;

  private:
    // Who a client is, across calls: a remote client arrives as a new proxy
    // on every call but always on the same binder; an in-process client
    // arrives in a fresh passthrough wrapper on every call, which forwards
    // getDebugInfo to the client itself, so its reported address is kept.
    struct ClientIdentity {
        ::android::sp<::android::hardware::IBinder> binder;
        uint64_t address = 0;
        bool operator==(const ClientIdentity& other) const {
            return binder == other.binder && address == other.address;
        }
    };
    static ClientIdentity identityOf(const ::android::sp<::android::hidl::base::V1_0::IBase>& client);

    struct Client {
        ::android::sp<::android::hidl::base::V1_0::IBase> object;
        ClientIdentity identity;
        int32_t type = 0;
    };

    // Counts one call of `method` (under the lock).
    void count(const char* method);
    std::string dumpLocked(bool countersOnly) const;

    const std::string instanceName;
    const ::android::sp<SampleDceService> dceService;
    const ::android::sp<SampleORBService> orbService;
    const ::android::sp<SampleMatcherService> matcherService;

    mutable std::mutex stateLock;
    std::map<std::string, uint64_t> callCounts;
    int32_t jpegClients = 0;
    int32_t nextJpegClientId = 1;
    std::vector<Client> clients;
    std::map<std::string, uint32_t> algoSessions;  // algo name -> algoType
    uint64_t algoFrames = 0;
    uint32_t algoServicesCreated = 0;
};

}  // namespace camres::sample
