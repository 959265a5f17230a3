#pragma once

// What the proxy, the stub and the passthrough wrapper all name themselves
// with: the two instrumentation texts and the HAL trace sections.

#include <cstdint>

#include <cutils/trace.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6::detail {

// Package with version first, interface name second: the order every
// instrumentation base takes them in.
constexpr const char kPackage[] = "vendor.tavro.hardware.camera.camResource@1.6";
constexpr const char kInterfaceName[] = "IHwCameraResourceService";

// Not inline: an inline variable would be a unique symbol, which keeps the
// library from ever being unloaded.
constexpr uint64_t kHalTraceTag = ATRACE_TAG_HAL;

// Each begin and each end reads the mask on its own: tracing may be switched
// on or off while a call is in flight, and each trace call follows the mask
// of its own moment.
inline void halTraceBegin(const char* name) {
    if ((atrace_get_enabled_tags() & kHalTraceTag) != 0) atrace_begin_body(name);
}
inline void halTraceEnd() {
    if ((atrace_get_enabled_tags() & kHalTraceTag) != 0) atrace_end_body();
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6::detail
