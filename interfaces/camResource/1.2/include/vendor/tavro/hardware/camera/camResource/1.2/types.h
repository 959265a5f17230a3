#pragma once

#include <cstdint>

#include <hidl/HidlSupport.h>

namespace vendor::tavro::hardware::camera::camResource::V1_2 {

// Parameters of one offline algorithm session.
// A value type: copied by value, one thread per object at a time. Travels
// field by field in declaration order.
struct HwOffLineAlgoParam {
    uint32_t algoType = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t format = 0;
    uint32_t flags = 0;
    ::android::hardware::hidl_string algoName;
    ::android::hardware::hidl_vec<int32_t> params;
};

inline bool operator==(const HwOffLineAlgoParam& a, const HwOffLineAlgoParam& b) {
    return a.algoType == b.algoType && a.width == b.width && a.height == b.height && a.format == b.format &&
           a.flags == b.flags && a.algoName == b.algoName && a.params == b.params;
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_2
