#include <vendor/tavro/hardware/camera/camResource/1.3/IHwCameraResourceService.h>

#include <camres/hidl/BaseDefaults.h>

namespace vendor::tavro::hardware::camera::camResource::V1_3 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace defaults = ::camres::hidl::defaults;

const char* IHwCameraResourceService::descriptor("vendor.tavro.hardware.camera.camResource@1.3::IHwCameraResourceService");

// SHA-256 of 1.3/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_3[32] = {
        0x56, 0xfb, 0x95, 0xa7, 0x5c, 0x2b, 0x5d, 0xfb, 0xd6, 0xef, 0xad, 0x51, 0x11, 0xa3, 0x19, 0xad,
        0x11, 0xbf, 0x21, 0xf7, 0x0d, 0x1d, 0x5e, 0x72, 0x80, 0xa9, 0x75, 0xeb, 0x4d, 0xb2, 0xff, 0x2a};

namespace {

// This version down to 1.0, then IBase.
constexpr ::camres::hidl::InterfaceIdentity<5> kIdentity{
    {&IHwCameraResourceService::descriptor,
     &V1_2::IHwCameraResourceService::descriptor,
     &V1_1::IHwCameraResourceService::descriptor,
     &V1_0::IHwCameraResourceService::descriptor,
     &IBase::descriptor},
    {kHashV1_3, V1_2::kHashV1_2, V1_1::kHashV1_1, V1_0::kHashV1_0, kIBaseHash}};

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

}  // namespace vendor::tavro::hardware::camera::camResource::V1_3
