/*
 * Defines the descriptor and definition digest of interface version 1.5 and generates its base
 * methods from a shared macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

namespace vendor::tavro::hardware::camera::camResource::V1_5 {

// The 1.5 stub static answers BAD_TYPE to a request whose token differs from this string.
const char* IHwCameraResourceService::descriptor(
        "vendor.tavro.hardware.camera.camResource@1.5::IHwCameraResourceService");

// SHA-256 of 1.5/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_5[32] = {0xf8, 0x14, 0x40, 0x6b, 0xe4, 0xe8, 0x12, 0x45, 0xee, 0x4a, 0x79,
                               0x8f, 0x84, 0x7d, 0x95, 0xf5, 0x8c, 0xac, 0x05, 0xb9, 0x0a, 0x5a,
                               0x0f, 0xce, 0xba, 0x36, 0xd9, 0x84, 0x87, 0x85, 0x7b, 0x26};

CAMRES_DEFINE_CAMERA_RESOURCE_BASE(5)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_5
