/*
 * Generates the version 1.4 stub from the shared macro. The four earlier stub headers are needed
 * because an inherited method is served by the static of the version that introduced it.
 */
#include <vendor/tavro/hardware/camera/camResource/1.4/BnHwHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BnHwHwCameraResourceService.h>

#include "Methods.h"

namespace vendor::tavro::hardware::camera::camResource::V1_4 {

CAMRES_DEFINE_CAMERA_RESOURCE_STUB(4)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_4
