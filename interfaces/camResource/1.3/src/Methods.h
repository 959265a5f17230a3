#pragma once

// The methods that version 1.3 introduced, one row each: transaction code,
// member pointer and trace name. Both halves of each call (Call::client in
// the proxy, Call::server in the stub) come from the row, so they cannot
// disagree.

#include <tuple>

#include <camres/hidl/Call.h>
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

namespace vendor::tavro::hardware::camera::camResource::V1_3::detail {

using ::camres::hidl::Call;

using GetORBService =
        Call<14, &IHwCameraResourceService::getORBService, "IHwCameraResourceService::getORBService">;

}  // namespace vendor::tavro::hardware::camera::camResource::V1_3::detail
