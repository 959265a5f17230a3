/*
 * Expands the shared stub macro inside the 1.0 namespace, so the stub's logic lives in that macro.
 */
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>

#include "Methods.h"

namespace vendor::tavro::hardware::camera::camResource::V1_0 {

CAMRES_DEFINE_CAMERA_RESOURCE_STUB(0)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0
