/*
 * Defines what identifies interface version 1.1, its descriptor and definition digest, and
 * generates the inherited base methods from a shared macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.1/IHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

namespace vendor::tavro::hardware::camera::camResource::V1_1 {

// Peers compare this text as the interface token, so both sides of a call need the identical
// string.
const char* IHwCameraResourceService::descriptor(
        "vendor.tavro.hardware.camera.camResource@1.1::IHwCameraResourceService");

// SHA-256 of 1.1/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_1[32] = {0x9e, 0x6f, 0x91, 0x85, 0x7b, 0xdc, 0x84, 0x92, 0x7b, 0x9b, 0xf3,
                               0xa2, 0x3d, 0x15, 0x15, 0xe1, 0xb2, 0x4a, 0x5b, 0xee, 0xa4, 0x9f,
                               0xad, 0xc6, 0x62, 0x7d, 0xd9, 0xa2, 0x72, 0xb7, 0x42, 0xea};

CAMRES_DEFINE_CAMERA_RESOURCE_BASE(1)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_1
