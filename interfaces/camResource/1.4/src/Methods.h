#pragma once

// Marshalling of the sub-service handle that version 1.4 introduced, for
// the calls of its methods (their rows are in camres/hidl/CameraResourceMethods.h).
// The proxy's client statics and the stub's server statics both marshal
// through this, so the two sides cannot disagree.

#include <tuple>

#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BnHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BpHwHwMatcherService.h>

namespace camres::hidl {

template <>
struct InterfaceTraits<::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService>
    : InterfaceClasses<::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::BpHwHwMatcherService,
                       ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::BnHwHwMatcherService> {};

}  // namespace camres::hidl
