#pragma once

// The methods that version 1.0 introduced, one row each: transaction code,
// member pointer and trace name. Both halves of each call (Call::client in
// the proxy, Call::server in the stub) come from the row, so they cannot
// disagree.

#include <tuple>

#include <camres/hidl/Call.h>
#include <camres/hidl/Marshal.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/types.h>

namespace camres::hidl {

template <>
struct RecordFields<::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig> {
    using T = ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
    static constexpr auto kFields = std::make_tuple(&T::width, &T::height, &T::format, &T::quality,
                                                    &T::inputBufferId, &T::outputBufferId);
};

template <>
struct RecordFields<::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam> {
    using T = ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam;
    static constexpr auto kFields = std::make_tuple(&T::srcFormat, &T::dstFormat, &T::srcWidth, &T::srcHeight,
                                                    &T::dstWidth, &T::dstHeight, &T::transform, &T::flags);
};

}  // namespace camres::hidl

namespace vendor::tavro::hardware::camera::camResource::V1_0::detail {

using ::camres::hidl::Call;

using IsCopybitSupportedOutFormat =
        Call<1, &IHwCameraResourceService::isCopybitSupportedOutFormat, "IHwCameraResourceService::isCopybitSupportedOutFormat">;
using GetCopybitDefaultOutFormat =
        Call<2, &IHwCameraResourceService::getCopybitDefaultOutFormat, "IHwCameraResourceService::getCopybitDefaultOutFormat">;
using GetCopybitOutUsage =
        Call<3, &IHwCameraResourceService::getCopybitOutUsage, "IHwCameraResourceService::getCopybitOutUsage">;
using Jpegencode =
        Call<4, &IHwCameraResourceService::jpegencode, "IHwCameraResourceService::jpegencode">;
using Copybit =
        Call<5, &IHwCameraResourceService::copybit, "IHwCameraResourceService::copybit">;
using JpegOpenClient =
        Call<6, &IHwCameraResourceService::jpegOpenClient, "IHwCameraResourceService::jpegOpenClient">;
using JpegCloseClient =
        Call<7, &IHwCameraResourceService::jpegCloseClient, "IHwCameraResourceService::jpegCloseClient">;

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0::detail
