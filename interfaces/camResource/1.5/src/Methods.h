#pragma once

// The methods that version 1.5 introduced, one row each: transaction code,
// member pointer and trace name. Both halves of each call (Call::client in
// the proxy, Call::server in the stub) come from the row, so they cannot
// disagree.

#include <tuple>

#include <camres/hidl/Call.h>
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

namespace vendor::tavro::hardware::camera::camResource::V1_5::detail {

using ::camres::hidl::Call;

using CreateAlgoService =
        Call<16, &IHwCameraResourceService::createAlgoService, "IHwCameraResourceService::createAlgoService">;

}  // namespace vendor::tavro::hardware::camera::camResource::V1_5::detail
