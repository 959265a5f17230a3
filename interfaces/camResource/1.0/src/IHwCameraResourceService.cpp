/*
 * Defines the 1.0 interface's descriptor and definition digest, then leaves the remaining
 * definitions to the shared macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

namespace vendor::tavro::hardware::camera::camResource::V1_0 {

// HIDL transactions carry this text as the interface token, so changing it breaks calls between
// separately built clients and servers.
const char* IHwCameraResourceService::descriptor(
        "vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService");

// SHA-256 of 1.0/IHwCameraResourceService.hal; a test recomputes it from the file.
const uint8_t kHashV1_0[32] = {0xf0, 0xa8, 0x4b, 0xa0, 0x12, 0x38, 0x43, 0x1d, 0xbb, 0xd1, 0x6d,
                               0x47, 0x3e, 0xd9, 0xf6, 0x6c, 0xd4, 0xae, 0x3d, 0x28, 0x50, 0xe1,
                               0xb0, 0x07, 0x9e, 0x6f, 0x28, 0xdd, 0x54, 0xd6, 0x9b, 0x62};

CAMRES_DEFINE_CAMERA_RESOURCE_BASE(0)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0
