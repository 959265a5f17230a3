#pragma once

#include <cstdio>
#include <string>

#include <utils/Errors.h>

namespace camres::examples {

// Loads the in-process implementation of `Interface` (its
// <package>@<version>-impl.so, found on the platform's passthrough search
// path) and publishes it under `name`, as the device's passthrough-service
// helper does. Returns OK, NAME_NOT_FOUND when no implementation could be
// loaded, INVALID_OPERATION when the lookup gave a remote object, or the
// registration's status.
//
// Thread rule: call from the service's main thread before joining the pool.
// Lifetime rule: the registered object is kept alive by the platform's stub
// for as long as the process serves it.
template <typename Interface>
::android::status_t registerPassthroughServiceImplementation(const std::string& name = "default") {
    ::android::sp<Interface> service = Interface::getService(name, /*getStub=*/true);
    if (service == nullptr) {
        fprintf(stderr, "could not load the implementation of %s/%s\n", Interface::descriptor, name.c_str());
        return ::android::NAME_NOT_FOUND;
    }
    if (service->isRemote()) {
        fprintf(stderr, "%s/%s: the lookup gave a remote object\n", Interface::descriptor, name.c_str());
        return ::android::INVALID_OPERATION;
    }
    ::android::status_t status = service->registerAsService(name);
    if (status != ::android::OK) {
        fprintf(stderr, "could not register %s/%s: status %d\n", Interface::descriptor, name.c_str(), status);
    }
    return status;
}

}  // namespace camres::examples
