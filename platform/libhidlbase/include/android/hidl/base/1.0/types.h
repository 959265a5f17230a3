/*
 * Defines the value that IBase::getDebugInfo passes to its callback, with equality and a text
 * form.
 */
#pragma once

#include <cstdint>
#include <string>

namespace android::hidl::base::V1_0 {

struct DebugInfo {
    enum class Architecture : int32_t {
        UNKNOWN = 0,
        IS_64BIT = 1,
        IS_32BIT = 2,
    };

    int32_t pid = 0;
    uint64_t ptr = 0;
    Architecture arch = Architecture::UNKNOWN;
};

// A new field must be compared here too, or values differing only in it count as equal.
inline bool operator==(const DebugInfo& a, const DebugInfo& b) {
    return a.pid == b.pid && a.ptr == b.ptr && a.arch == b.arch;
}

std::string toString(const DebugInfo& info);

}  // namespace android::hidl::base::V1_0
