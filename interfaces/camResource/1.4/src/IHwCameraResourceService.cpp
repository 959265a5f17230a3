/*
 * Defines the descriptor and definition digest of interface version 1.4 and generates its base
 * methods from a shared macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.4/IHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

namespace vendor::tavro::hardware::camera::camResource::V1_4 {

// Holds package, version and interface name in one string; the 1.4 proxy's constructor repeats the
// first two separately.
const char* IHwCameraResourceService::descriptor(
        "vendor.tavro.hardware.camera.camResource@1.4::IHwCameraResourceService");

// SHA-256 of 1.4/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_4[32] = {0x06, 0x8f, 0x6e, 0x0e, 0xcf, 0x8d, 0xbc, 0x80, 0xff, 0xc4, 0x8c,
                               0x77, 0xd4, 0x84, 0xb1, 0x38, 0xb8, 0xa4, 0x55, 0x5a, 0xa0, 0x2f,
                               0x07, 0xe1, 0x62, 0x5b, 0xcc, 0xcd, 0x4d, 0x99, 0x13, 0x73};

CAMRES_DEFINE_CAMERA_RESOURCE_BASE(4)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_4
