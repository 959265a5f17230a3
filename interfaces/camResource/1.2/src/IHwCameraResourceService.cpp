/*
 * Defines the descriptor and definition digest of interface version 1.2 and generates its base
 * methods from a shared macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

namespace vendor::tavro::hardware::camera::camResource::V1_2 {

const char* IHwCameraResourceService::descriptor(
        "vendor.tavro.hardware.camera.camResource@1.2::IHwCameraResourceService");

// SHA-256 of 1.2/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_2[32] = {0x63, 0x36, 0xb6, 0x77, 0x2c, 0x75, 0x8c, 0x2f, 0x64, 0x18, 0x21,
                               0xc6, 0x1b, 0x7f, 0xf1, 0x77, 0x65, 0x70, 0x36, 0xc1, 0xf4, 0x45,
                               0x83, 0x92, 0xf1, 0x51, 0x59, 0x21, 0x9f, 0x54, 0xa4, 0x97};

// The argument is the minor version: 2 goes with namespace V1_2, and the two have to change
// together.
CAMRES_DEFINE_CAMERA_RESOURCE_BASE(2)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_2
