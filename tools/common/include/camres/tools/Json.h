#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace camres::tools {

// The tools' JSON values. Members keep their insertion order, so the output
// of a command is stable from run to run.
using Json = nlohmann::ordered_json;

// Compact JSON text. Strings a service sent that are not UTF-8 come out with
// U+FFFD for the bad bytes rather than as invalid JSON.
std::string dumpJson(const Json& value);

}  // namespace camres::tools
