#pragma once

#include <cstdint>
#include <string>

#include <android/hidl/base/1.0/types.h>
#include <camres/tools/Json.h>

namespace camres::tools {

// One spelling of each value in text and JSON alike, so that a script sees
// what a person sees: the architecture as "64", "32" or "?", an address as
// "0x" hex.
std::string archText(::android::hidl::base::V1_0::DebugInfo::Architecture arch);
std::string addressText(uint64_t address);

// getDebugInfo's answer: {"pid": N, "ptr": "0x...", "arch": "64"}, and the
// same as "pid N, ptr 0x..., arch 64".
Json debugInfoJson(const ::android::hidl::base::V1_0::DebugInfo& info);
std::string debugInfoText(const ::android::hidl::base::V1_0::DebugInfo& info);

}  // namespace camres::tools
