#include <vendor/tavro/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <camres/hidl/BaseDefaults.h>

namespace vendor::tavro::hardware::camera::camResource::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace defaults = ::camres::hidl::defaults;

const char* IHwCameraResourceService::descriptor("vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService");

// SHA-256 of 1.0/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_0[32] = {
        0xf0, 0xa8, 0x4b, 0xa0, 0x12, 0x38, 0x43, 0x1d, 0xbb, 0xd1, 0x6d, 0x47, 0x3e, 0xd9, 0xf6, 0x6c,
        0xd4, 0xae, 0x3d, 0x28, 0x50, 0xe1, 0xb0, 0x07, 0x9e, 0x6f, 0x28, 0xdd, 0x54, 0xd6, 0x9b, 0x62};

namespace {

// This version down to 1.0, then IBase.
constexpr ::camres::hidl::InterfaceIdentity<2> kIdentity{
    {&IHwCameraResourceService::descriptor,
     &IBase::descriptor},
    {kHashV1_0, kIBaseHash}};

}  // namespace

Return<void> IHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) { return kIdentity.interfaceChain(_hidl_cb); }
Return<void> IHwCameraResourceService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) { return defaults::debug(fd, options); }
Return<void> IHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) { return kIdentity.interfaceDescriptor(_hidl_cb); }
Return<void> IHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) { return kIdentity.getHashChain(_hidl_cb); }
Return<void> IHwCameraResourceService::setHALInstrumentation() { return defaults::setHALInstrumentation(); }
Return<bool> IHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) { return defaults::linkToDeath(recipient, cookie); }
Return<void> IHwCameraResourceService::ping() { return defaults::ping(); }
Return<void> IHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) { return defaults::getDebugInfo(_hidl_cb); }
Return<void> IHwCameraResourceService::notifySyspropsChanged() { return defaults::notifySyspropsChanged(); }
Return<bool> IHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) { return defaults::unlinkToDeath(recipient); }

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0
