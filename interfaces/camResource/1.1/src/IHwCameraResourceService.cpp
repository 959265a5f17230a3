#include <vendor/tavro/hardware/camera/camResource/1.1/IHwCameraResourceService.h>

#include <camres/hidl/BaseDefaults.h>

namespace vendor::tavro::hardware::camera::camResource::V1_1 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace defaults = ::camres::hidl::defaults;

const char* IHwCameraResourceService::descriptor("vendor.tavro.hardware.camera.camResource@1.1::IHwCameraResourceService");

// SHA-256 of 1.1/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_1[32] = {
        0x9e, 0x6f, 0x91, 0x85, 0x7b, 0xdc, 0x84, 0x92, 0x7b, 0x9b, 0xf3, 0xa2, 0x3d, 0x15, 0x15, 0xe1,
        0xb2, 0x4a, 0x5b, 0xee, 0xa4, 0x9f, 0xad, 0xc6, 0x62, 0x7d, 0xd9, 0xa2, 0x72, 0xb7, 0x42, 0xea};

namespace {

// This version down to 1.0, then IBase.
constexpr ::camres::hidl::InterfaceIdentity<3> kIdentity{
    {&IHwCameraResourceService::descriptor,
     &V1_0::IHwCameraResourceService::descriptor,
     &IBase::descriptor},
    {kHashV1_1, V1_0::kHashV1_0, kIBaseHash}};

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

}  // namespace vendor::tavro::hardware::camera::camResource::V1_1
