#pragma once

// Marshalling of the sub-service handle that version 1.3 introduced, for
// the calls of its methods (their rows are in camres/hidl/CameraResourceMethods.h).
// The proxy's client statics and the stub's server statics both marshal
// through this, so the two sides cannot disagree.

#include <tuple>

#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BnHwHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BpHwHwORBService.h>

namespace camres::hidl {

template <>
struct InterfaceTraits<::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService>
    : InterfaceClasses<::vendor::tavro::hardware::camera::camResource::orbService::V1_0::BpHwHwORBService,
                       ::vendor::tavro::hardware::camera::camResource::orbService::V1_0::BnHwHwORBService> {};

}  // namespace camres::hidl
