/*
 * Generates the version 1.5 proxy from the shared macro. The five earlier proxy headers supply the
 * client statics for inherited methods, and Methods.h supplies the marshalling of the IAlgoService
 * handle that createAlgoService returns.
 */
#include <vendor/tavro/hardware/camera/camResource/1.5/BpHwHwCameraResourceService.h>

#include <camres/hidl/DefineCameraResource.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BpHwHwCameraResourceService.h>

#include "Methods.h"

namespace vendor::tavro::hardware::camera::camResource::V1_5 {

CAMRES_DEFINE_CAMERA_RESOURCE_PROXY(5)

}  // namespace vendor::tavro::hardware::camera::camResource::V1_5
