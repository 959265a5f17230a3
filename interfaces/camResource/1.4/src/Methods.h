#pragma once

// The methods that version 1.4 introduced, one row each: transaction code,
// member pointer and trace name. Both halves of each call (Call::client in
// the proxy, Call::server in the stub) come from the row, so they cannot
// disagree.

#include <tuple>

#include <camres/hidl/Call.h>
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

namespace vendor::tavro::hardware::camera::camResource::V1_4::detail {

using ::camres::hidl::Call;

using GetMatcherService =
        Call<15, &IHwCameraResourceService::getMatcherService, "IHwCameraResourceService::getMatcherService">;

}  // namespace vendor::tavro::hardware::camera::camResource::V1_4::detail
