#pragma once

#include <string>
#include <string_view>
#include <vector>

// "Did you mean" for instance names: the service lookup and the HAL lister
// suggest the same names for one typo. Not part of the device's interface
// runtime: interface libraries never include this header.
namespace android::hardware::details {

// The Levenshtein distance of `a` and `b`.
size_t editDistance(std::string_view a, std::string_view b);

// Up to three of `candidates` ("package@version::IName/instance") closest to
// `wanted`, all at the smallest distance found, none too far off to be a
// typo (a third of the instance name, at least two edits, counting the
// interface's edits too). Another version of the same interface counts one
// edit more, allowed on top; of one interface's instance only the newest
// version is named (a service is registered under every version of its
// chain).
std::vector<std::string> nearestNames(const std::string& wanted, const std::vector<std::string>& candidates);

}  // namespace android::hardware::details
