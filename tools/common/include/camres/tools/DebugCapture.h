#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>

namespace camres::tools {

struct DebugCapture {
    bool ok = false;    // the call went through
    std::string text;   // what the object wrote
    std::string error;  // why not, when !ok
};

// Calls object->debug() with the write end of a pipe and returns what the
// object wrote to it. The pipe is drained on a thread of its own while the
// call runs: a dump larger than the pipe buffer would otherwise block the
// service's write and with it our call. Reading stops at end of file (every
// write end closed) or `drain` after the call returned, so a service that
// keeps the descriptor cannot hang the caller. The call itself blocks like
// any call: a caller that must not hang bounds it.
//
// Thread rule: any thread. Lifetime rule: the pipe lives only for the call.
DebugCapture captureDebug(const ::android::sp<::android::hidl::base::V1_0::IBase>& object,
                          const std::vector<std::string>& options,
                          std::chrono::milliseconds drain = std::chrono::seconds(2));

}  // namespace camres::tools
