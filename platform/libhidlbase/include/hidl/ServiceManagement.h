#pragma once

#include <sys/types.h>

#include <string>

#include <android/hidl/base/1.0/IBase.h>

namespace android::hidl::manager::V1_0 {
struct IServiceManager;
struct IServiceNotification;
}  // namespace android::hidl::manager::V1_0

namespace android::hardware {

// The hardware service manager of this system, or null when none runs.
sp<::android::hidl::manager::V1_0::IServiceManager> defaultServiceManager();

namespace details {

// Finds the service (descriptor, instance). With retry, waits for a
// registration up to a bound; without, answers at once. With getStub, or for
// an instance that the manifest marks passthrough, loads the implementation
// into this process; without getStub such an instance comes back wrapped by
// its registered passthrough constructor. Null when not found.
sp<::android::hidl::base::V1_0::IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance,
                                                             bool retry, bool getStub);

// How long getService (with retry) and registration wait for the service
// manager and getService for the registration: the setting
// CAMRES_SERVICE_WAIT_MS, milliseconds (0: look once, do not wait; default
// 5000), or kWaitForever for the word "forever".
constexpr long kWaitForever = -1;
long serviceWaitMs();

// Publishes `service` under `name` for every descriptor of its chain.
// OK; NO_INIT without a service manager; PERMISSION_DENIED when the manager's
// policy refuses this process; UNKNOWN_ERROR when the manager refuses the
// service (no interface chain to be had) or the call fails.
status_t registerAsServiceInternal(const sp<::android::hidl::base::V1_0::IBase>& service, const std::string& name);

// Withdraws what registerAsServiceInternal(service, name) published, under
// every descriptor of the service's chain (`fqName` is one of them), and
// forgets it: a new manager does not get it again. Only the process that
// registered it may. OK; NAME_NOT_FOUND when `service` is not registered as
// `name` under `fqName`; PERMISSION_DENIED when another process registered
// it, or the manager's policy refuses this uid; NO_INIT without a manager;
// UNKNOWN_ERROR when the call fails.
status_t unregisterService(const std::string& fqName, const std::string& name,
                           const sp<::android::hidl::base::V1_0::IBase>& service);

// Makes this process the hardware service manager, serving `manager` at the
// well-known address of the runtime directory. Must run before anything else
// in the process crosses a process boundary: INVALID_OPERATION afterwards,
// ALREADY_EXISTS while another manager answers, or the error that kept the
// runtime directory or the socket from being set up. Afterwards
// defaultServiceManager() returns `manager` itself in this process.
status_t becomeServiceManager(const sp<::android::hidl::manager::V1_0::IServiceManager>& manager);

// The runtime directory that holds the sockets of this system: the setting
// CAMRES_RUNTIME_DIR, else $XDG_RUNTIME_DIR/camres, else /tmp/camres-<uid>.
std::string runtimeDirectory();

// The uid that owns the runtime directory in use; (uid_t)-1 when the
// transport cannot start there.
uid_t runtimeDirectoryOwner();

}  // namespace details
}  // namespace android::hardware
