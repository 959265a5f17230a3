#pragma once

// The methods that version 1.2 introduced, one row each: transaction code,
// member pointer and trace name. Both halves of each call (Call::client in
// the proxy, Call::server in the stub) come from the row, so they cannot
// disagree.

#include <tuple>

#include <camres/hidl/Call.h>
#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/types.h>

namespace camres::hidl {

template <>
struct RecordFields<::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam> {
    using T = ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam;
    static constexpr auto kFields = std::make_tuple(&T::algoType, &T::width, &T::height, &T::format,
                                                    &T::flags, &T::algoName, &T::params);
};

}  // namespace camres::hidl

namespace vendor::tavro::hardware::camera::camResource::V1_2::detail {

using ::camres::hidl::Call;

using OffLineAlgoQueryCap =
        Call<10, &IHwCameraResourceService::offLineAlgoQueryCap, "IHwCameraResourceService::offLineAlgoQueryCap">;
using OffLineAlgoInit =
        Call<11, &IHwCameraResourceService::offLineAlgoInit, "IHwCameraResourceService::offLineAlgoInit">;
using OffLineAlgoProcess =
        Call<12, &IHwCameraResourceService::offLineAlgoProcess, "IHwCameraResourceService::offLineAlgoProcess">;
using OffLineAlgoDeinit =
        Call<13, &IHwCameraResourceService::offLineAlgoDeinit, "IHwCameraResourceService::offLineAlgoDeinit">;

}  // namespace vendor::tavro::hardware::camera::camResource::V1_2::detail
