#pragma once

#include <string>
#include <utility>

#include "Json.h"

namespace camres::lshal {

// Exit codes of camres-lshal, for scripts. Documented in the usage text and
// README.md; keep them stable.
enum ExitCode : int {
    kExitOk = 0,
    kExitCallFailed = 1,        // the service was reached but the call failed (transport or status)
    kExitUsage = 2,             // unknown command or method, wrong arguments
    kExitNoServiceManager = 3,  // no hwservicemanager runs for the runtime directory
    kExitUnknownInstance = 4,   // nothing registered (or declared passthrough) under that name
    kExitNotResponding = 5,     // a process did not answer within the timeout; `wait` timed out
    kExitRuntimeDir = 6,        // the runtime directory is unusable, or its manager is not ours to reach
    kExitCannotLoad = 7,        // declared passthrough, but no implementation library could be loaded
};

// What a command produced: an exit code, its JSON form and its text form.
// On failure `error` says why (for stderr, or the "error" member in JSON),
// naming the cause, the path involved and what to do.
struct Outcome {
    int exitCode = kExitOk;
    Json json = Json::object();
    std::string text;
    std::string error;
};

inline Outcome fail(int code, std::string error) {
    Outcome o;
    o.exitCode = code;
    o.error = std::move(error);
    return o;
}

}  // namespace camres::lshal
