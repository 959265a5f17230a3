/*
 * Generates the version 1.1 proxy's definitions from the shared macro; the 1.0 proxy header
 * accompanies it for the inherited methods.
 */
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_1 {

CAMRES_DEFINE_CAMERA_RESOURCE_PROXY(1)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_1
