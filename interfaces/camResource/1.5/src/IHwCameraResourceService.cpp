#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>

#include <camres/hidl/BaseDefaults.h>

namespace vendor::tavro::hardware::camera::camResource::V1_5 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace defaults = ::camres::hidl::defaults;

const char* IHwCameraResourceService::descriptor("vendor.tavro.hardware.camera.camResource@1.5::IHwCameraResourceService");

// SHA-256 of 1.5/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_5[32] = {
        0xf8, 0x14, 0x40, 0x6b, 0xe4, 0xe8, 0x12, 0x45, 0xee, 0x4a, 0x79, 0x8f, 0x84, 0x7d, 0x95, 0xf5,
        0x8c, 0xac, 0x05, 0xb9, 0x0a, 0x5a, 0x0f, 0xce, 0xba, 0x36, 0xd9, 0x84, 0x87, 0x85, 0x7b, 0x26};

namespace {

// This version down to 1.0, then IBase.
constexpr ::camres::hidl::InterfaceIdentity<7> kIdentity{
    {&IHwCameraResourceService::descriptor,
     &V1_4::IHwCameraResourceService::descriptor,
     &V1_3::IHwCameraResourceService::descriptor,
     &V1_2::IHwCameraResourceService::descriptor,
     &V1_1::IHwCameraResourceService::descriptor,
     &V1_0::IHwCameraResourceService::descriptor,
     &IBase::descriptor},
    {kHashV1_5, V1_4::kHashV1_4, V1_3::kHashV1_3, V1_2::kHashV1_2, V1_1::kHashV1_1, V1_0::kHashV1_0, kIBaseHash}};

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

}  // namespace vendor::tavro::hardware::camera::camResource::V1_5
