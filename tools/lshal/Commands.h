#pragma once

#include <string>
#include <vector>

#include "Outcome.h"

namespace camres::lshal {

// The commands. Each takes the arguments after its own name. Every call into
// another process is bounded (BoundedCall.h). Only `list` prints as it goes
// (text mode: the header first, then each row as soon as it is known); the
// others leave their text in the Outcome.
Outcome listInstances(const std::vector<std::string>& args, bool json);
Outcome callMethod(const std::vector<std::string>& args);
Outcome pingInstance(const std::vector<std::string>& args);
Outcome debugInstance(const std::vector<std::string>& args);
Outcome waitForInstance(const std::vector<std::string>& args);
// `capture`, `stats` and `fault` (ControlCommands.cpp): `args` after the topic.
Outcome controlCommand(const std::string& topic, const std::vector<std::string>& args, bool json);

// The usage text, with the options of `list` and the method table of `call`.
std::string usageText();

}  // namespace camres::lshal
