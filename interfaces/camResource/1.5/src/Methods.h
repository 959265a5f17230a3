#pragma once

// Marshalling of the sub-service handle that version 1.5 introduced, for
// the calls of its methods (their rows are in camres/hidl/CameraResourceMethods.h).
// The proxy's client statics and the stub's server statics both marshal
// through this, so the two sides cannot disagree.

#include <tuple>

#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BnHwAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BpHwAlgoService.h>

namespace camres::hidl {

template <>
struct InterfaceTraits<::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService>
    : InterfaceClasses<::vendor::tavro::hardware::camera::camResource::algoService::V1_0::BpHwAlgoService,
                       ::vendor::tavro::hardware::camera::camResource::algoService::V1_0::BnHwAlgoService> {};

}  // namespace camres::hidl
