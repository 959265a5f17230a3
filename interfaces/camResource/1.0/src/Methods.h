#pragma once

// Marshalling of the records that version 1.0 introduced, for the calls of its
// methods (their rows are in camres/hidl/CameraResourceMethods.h). The
// proxy's client statics and the stub's server statics both marshal through
// this, so the two sides cannot disagree.

#include <tuple>

#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/types.h>

namespace camres::hidl {

template <>
struct RecordFields<::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig> {
    using T = ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
    static constexpr auto kFields =
            std::make_tuple(&T::width, &T::height, &T::format, &T::quality, &T::inputBufferId, &T::outputBufferId);
};

template <>
struct RecordFields<::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam> {
    using T = ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam;
    static constexpr auto kFields = std::make_tuple(&T::srcFormat, &T::dstFormat, &T::srcWidth, &T::srcHeight,
                                                    &T::dstWidth, &T::dstHeight, &T::transform, &T::flags);
};

}  // namespace camres::hidl
