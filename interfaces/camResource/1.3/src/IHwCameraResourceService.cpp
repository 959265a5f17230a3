/*
 * Defines the descriptor and definition digest of interface version 1.3 and generates its base
 * methods from a shared macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.3/IHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

namespace vendor::tavro::hardware::camera::camResource::V1_3 {

// The 1.3 client statics send this as their token, so a changed character makes existing peers
// refuse the call.
const char* IHwCameraResourceService::descriptor(
        "vendor.tavro.hardware.camera.camResource@1.3::IHwCameraResourceService");

// SHA-256 of 1.3/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_3[32] = {0x56, 0xfb, 0x95, 0xa7, 0x5c, 0x2b, 0x5d, 0xfb, 0xd6, 0xef, 0xad,
                               0x51, 0x11, 0xa3, 0x19, 0xad, 0x11, 0xbf, 0x21, 0xf7, 0x0d, 0x1d,
                               0x5e, 0x72, 0x80, 0xa9, 0x75, 0xeb, 0x4d, 0xb2, 0xff, 0x2a};

CAMRES_DEFINE_CAMERA_RESOURCE_BASE(3)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_3
