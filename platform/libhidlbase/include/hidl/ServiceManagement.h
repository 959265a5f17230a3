#pragma once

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
sp<::android::hidl::base::V1_0::IBase> getRawServiceInternal(const std::string& descriptor,
                                                             const std::string& instance,
                                                             bool retry, bool getStub);

// Publishes `service` under `name` for every descriptor of its chain.
status_t registerAsServiceInternal(const sp<::android::hidl::base::V1_0::IBase>& service,
                                   const std::string& name);

}  // namespace details
}  // namespace android::hardware
