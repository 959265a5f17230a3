#pragma once

// The methods that version 1.1 introduced, one row each: transaction code,
// member pointer and trace name. Both halves of each call (Call::client in
// the proxy, Call::server in the stub) come from the row, so they cannot
// disagree.

#include <tuple>

#include <camres/hidl/Call.h>
#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_1::detail {

using ::camres::hidl::Call;

using Connect =
        Call<8, &IHwCameraResourceService::connect, "IHwCameraResourceService::connect">;
using Disconnect =
        Call<9, &IHwCameraResourceService::disconnect, "IHwCameraResourceService::disconnect">;

}  // namespace vendor::tavro::hardware::camera::camResource::V1_1::detail
