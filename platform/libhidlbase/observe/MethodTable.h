#pragma once

// The method table behind hidl/MethodNames.h, for the parts that look
// methods up by name (fault rules). Private to libhidlbase.

#include <cstdint>
#include <string_view>
#include <vector>

namespace android::hardware::details {

// A method a name resolved to: its interface (package without version, and
// the name after "::") and its code.
struct MethodKey {
    std::string_view package;
    std::string_view interface;
    uint32_t code = 0;
};

// Every interface method this library knows by name that is called `name`.
std::vector<MethodKey> methodsNamed(std::string_view name);
// The package (before '@') and the interface name (after "::") of a
// descriptor; empty views when it has no such parts.
void splitDescriptor(std::string_view descriptor, std::string_view* package, std::string_view* interface);

}  // namespace android::hardware::details
