#include <vendor/tavro/hardware/camera/camResource/1.4/IHwCameraResourceService.h>

#include <camres/hidl/BaseDefaults.h>

namespace vendor::tavro::hardware::camera::camResource::V1_4 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace defaults = ::camres::hidl::defaults;

const char* IHwCameraResourceService::descriptor("vendor.tavro.hardware.camera.camResource@1.4::IHwCameraResourceService");

// SHA-256 of 1.4/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_4[32] = {
        0x06, 0x8f, 0x6e, 0x0e, 0xcf, 0x8d, 0xbc, 0x80, 0xff, 0xc4, 0x8c, 0x77, 0xd4, 0x84, 0xb1, 0x38,
        0xb8, 0xa4, 0x55, 0x5a, 0xa0, 0x2f, 0x07, 0xe1, 0x62, 0x5b, 0xcc, 0xcd, 0x4d, 0x99, 0x13, 0x73};

namespace {

// This version down to 1.0, then IBase.
constexpr ::camres::hidl::InterfaceIdentity<6> kIdentity{
    {&IHwCameraResourceService::descriptor,
     &V1_3::IHwCameraResourceService::descriptor,
     &V1_2::IHwCameraResourceService::descriptor,
     &V1_1::IHwCameraResourceService::descriptor,
     &V1_0::IHwCameraResourceService::descriptor,
     &IBase::descriptor},
    {kHashV1_4, V1_3::kHashV1_3, V1_2::kHashV1_2, V1_1::kHashV1_1, V1_0::kHashV1_0, kIBaseHash}};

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

}  // namespace vendor::tavro::hardware::camera::camResource::V1_4
