/*
 * Generates the version 1.1 stub's definitions from the shared macro; the 1.0 stub header
 * accompanies it for the inherited methods.
 */
#include <vendor/tavro/hardware/camera/camResource/1.1/BnHwHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_1 {

CAMRES_DEFINE_CAMERA_RESOURCE_STUB(1)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_1
