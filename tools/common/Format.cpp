/*
 * Formats debug information for the tools; the JSON and text forms share the same helpers for
 * address and architecture, so a change there reaches both.
 */
#include <camres/tools/Format.h>

#include <cstdio>

namespace camres::tools {

using ::android::hidl::base::V1_0::DebugInfo;

std::string archText(DebugInfo::Architecture arch) {
    switch (arch) {
        case DebugInfo::Architecture::IS_64BIT: return "64";
        case DebugInfo::Architecture::IS_32BIT: return "32";
        default: return "?";
    }
}

std::string addressText(uint64_t address) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(address));
    return buf;
}

Json debugInfoJson(const DebugInfo& info) {
    return Json::object({{"pid", info.pid}, {"ptr", addressText(info.ptr)}, {"arch", archText(info.arch)}});
}

std::string debugInfoText(const DebugInfo& info) {
    return "pid " + std::to_string(info.pid) + ", ptr " + addressText(info.ptr) + ", arch " + archText(info.arch);
}

}  // namespace camres::tools
