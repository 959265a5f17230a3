#pragma once

#include <string>
#include <vector>

#include "Json.h"

namespace camres::lshal {

// Exit codes of camres-lshal, for scripts. Documented in the usage text and
// README.md; keep them stable.
enum ExitCode : int {
    kExitOk = 0,
    kExitCallFailed = 1,        // the service was reached but the call failed (transport or status)
    kExitUsage = 2,             // unknown command or method, wrong arguments
    kExitNoServiceManager = 3,  // no hwservicemanager in the runtime directory
    kExitUnknownInstance = 4,   // nothing registered (or declared passthrough) under that name
};

// What a command produced: an exit code, its JSON form and its text form.
// On failure `error` says why (for stderr, or the "error" member in JSON).
struct Outcome {
    int exitCode = kExitOk;
    Json json = Json::object();
    std::string text;
    std::string error;
};

// The commands. Each takes the arguments after its own name; none prints.
Outcome listInstances(const std::vector<std::string>& args);
Outcome callMethod(const std::vector<std::string>& args);
Outcome pingInstance(const std::vector<std::string>& args);
Outcome debugInstance(const std::vector<std::string>& args);

// The usage text, with the method table of `call`.
std::string usageText();

}  // namespace camres::lshal
