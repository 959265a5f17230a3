#pragma once

#include <cstdint>
#include <string_view>

// The names of the methods this library knows by code, for tools that show
// calls (statistics, recordings, injected faults). Not part of the device's
// interface runtime: interface libraries never include this header.
namespace android::hardware::details {

// The name of method `code` of the interface `descriptor` ("ping",
// "getDceService"), any version of it: the base interface's methods in every
// interface, the service manager's, the camera-resource service's. Empty for
// a method this library knows no name of.
std::string_view methodName(std::string_view descriptor, uint32_t code);

}  // namespace android::hardware::details
