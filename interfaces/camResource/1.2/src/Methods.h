#pragma once

// Marshalling of the record that version 1.2 introduced, for the calls of its
// methods (their rows are in camres/hidl/CameraResourceMethods.h). The
// proxy's client statics and the stub's server statics both marshal through
// this, so the two sides cannot disagree.

#include <tuple>

#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/types.h>

namespace camres::hidl {

template <>
struct RecordFields<::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam> {
    using T = ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam;
    static constexpr auto kFields =
            std::make_tuple(&T::algoType, &T::width, &T::height, &T::format, &T::flags, &T::algoName, &T::params);
};

}  // namespace camres::hidl
