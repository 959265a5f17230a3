#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>

#include <camres/hidl/BaseDefaults.h>

namespace vendor::tavro::hardware::camera::camResource::V1_2 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace defaults = ::camres::hidl::defaults;

const char* IHwCameraResourceService::descriptor("vendor.tavro.hardware.camera.camResource@1.2::IHwCameraResourceService");

// SHA-256 of 1.2/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_2[32] = {
        0x63, 0x36, 0xb6, 0x77, 0x2c, 0x75, 0x8c, 0x2f, 0x64, 0x18, 0x21, 0xc6, 0x1b, 0x7f, 0xf1, 0x77,
        0x65, 0x70, 0x36, 0xc1, 0xf4, 0x45, 0x83, 0x92, 0xf1, 0x51, 0x59, 0x21, 0x9f, 0x54, 0xa4, 0x97};

namespace {

// This version down to 1.0, then IBase.
constexpr ::camres::hidl::InterfaceIdentity<4> kIdentity{
    {&IHwCameraResourceService::descriptor,
     &V1_1::IHwCameraResourceService::descriptor,
     &V1_0::IHwCameraResourceService::descriptor,
     &IBase::descriptor},
    {kHashV1_2, V1_1::kHashV1_1, V1_0::kHashV1_0, kIBaseHash}};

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

}  // namespace vendor::tavro::hardware::camera::camResource::V1_2
