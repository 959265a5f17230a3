#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>

#include "Lookup.h"

namespace camres::check {

// The verdict of one check. A skipped check says why it did not run.
enum class Verdict { kPass, kFail, kSkip };

const char* verdictText(Verdict verdict);  // "pass", "fail", "skip"

struct CheckResult {
    std::string name;
    Verdict verdict = Verdict::kPass;
    std::string message;  // why it failed or was skipped; on a pass, what was seen (may be empty)
    std::chrono::milliseconds elapsed{0};
};

// One instance to check, as the tool reached it.
struct Target {
    lshal::InstanceName name;  // as asked for or registered
    bool passthrough = false;  // loaded into this process (the manifest says so)
    // Passthrough only: no wrapper is registered for the object's descriptor,
    // so the loaded object itself is checked (a client's lookup gets null).
    bool unwrapped = false;
    ::android::sp<::android::hidl::base::V1_0::IBase> object;
    int32_t servingPid = -1;  // the transport's owner of the object; this process when passthrough
    // When the instance could not be reached at all: why. `object` is null
    // then and the checks are one failure saying so.
    std::string unreachable;
};

struct Options {
    bool destructive = false;                         // may kill the service and wait for its restart
    std::chrono::milliseconds restartTimeout{10000};  // bound on the death notice and on the re-registration
};

// The minor version of a camera-resource descriptor
// ("vendor.tavro.hardware.camera.camResource@1.N::IHwCameraResourceService",
// N from 0 to 6), or -1 for any other name.
int cameraResourceMinor(const std::string& descriptor);

// Runs every check on `target`, in a fixed order, each call bounded by the
// tool's call timeout. Never hangs: a call that does not return fails its
// check and the next check goes on.
std::vector<CheckResult> runChecks(Target* target, const Options& options);

}  // namespace camres::check
