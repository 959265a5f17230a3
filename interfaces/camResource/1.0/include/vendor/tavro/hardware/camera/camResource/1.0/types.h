#pragma once

#include <cstdint>

namespace vendor::tavro::hardware::camera::camResource::V1_0 {

// One JPEG encoding job.
// A value type: copied by value, one thread per object at a time. Travels
// field by field in declaration order.
struct HwJpegEncoderConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t format = 0;
    uint32_t quality = 0;
    uint64_t inputBufferId = 0;
    uint64_t outputBufferId = 0;

    friend bool operator==(const ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig&,
                           const ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig&) = default;
};

// One copy/convert job between two graphic buffers.
// A value type: copied by value, one thread per object at a time. Travels
// field by field in declaration order.
struct HwCopybitParam {
    int32_t srcFormat = 0;
    int32_t dstFormat = 0;
    uint32_t srcWidth = 0;
    uint32_t srcHeight = 0;
    uint32_t dstWidth = 0;
    uint32_t dstHeight = 0;
    uint32_t transform = 0;
    uint32_t flags = 0;

    friend bool operator==(const ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam&,
                           const ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam&) = default;
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0
