#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>

#include "Outcome.h"

namespace camres::lshal {

// "NAME" (an instance of the 1.6 interface) or "FQNAME/NAME".
struct InstanceName {
    std::string fqName;
    std::string instance;
    std::string full() const { return fqName + "/" + instance; }
};

// Parses an INSTANCE argument. False with `error` set when it is not one.
bool parseInstance(const std::string& text, InstanceName* out, std::string* error);

// Reaches the service manager of the runtime directory. True with *out set;
// otherwise false with *failure saying why: kExitNoServiceManager (none
// runs), kExitRuntimeDir (unusable directory, not ours), kExitNotResponding.
bool reachManager(::android::sp<::android::hidl::manager::V1_0::IServiceManager>* out, Outcome* failure);

// The manager's registrations (its debugDump), within the call timeout.
// False with *failure set when it does not answer or the call fails.
bool dumpRegistrations(const ::android::sp<::android::hidl::manager::V1_0::IServiceManager>& manager,
                       std::vector<::android::hidl::manager::V1_0::IServiceManager::InstanceDebugInfo>* out,
                       Outcome* failure);

// The object behind an instance of any interface: the manager's
// registration, or for an instance the device manifest declares passthrough,
// one loaded into this process (and wrapped, as a client gets it). True with
// *out set; otherwise false with *failure: kExitUnknownInstance (with the
// nearest names), kExitCannotLoad (with every file tried), or the manager's
// failures of reachManager.
bool findInstance(const InstanceName& name, ::android::sp<::android::hidl::base::V1_0::IBase>* out, Outcome* failure);

// The process that serves `object`: its transport's owner for a remote one,
// this process for an in-process one, -1 when that cannot be had. Blocks
// like a call: run it inside a boundedCall.
int32_t servingPid(const ::android::sp<::android::hidl::base::V1_0::IBase>& object);

// The pid the service manager recorded for `name`, or 0 when it has none
// (or does not answer). For hints: it needs no call into the service.
pid_t registrantPid(const InstanceName& name);

// The command line of process `pid` ("(pid N)" when it cannot be read).
std::string commandLine(int32_t pid);

// "X does not respond within N ms" plus a hint, for kExitNotResponding.
std::string notResponding(const std::string& what, pid_t pid = 0);

}  // namespace camres::lshal
