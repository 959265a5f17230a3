#pragma once

#include <cstddef>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <utils/Errors.h>

// The usual main of a service process that serves an implementation loaded
// from its -impl.so:
//
//   int main() {
//       return defaultPassthroughServiceImplementation<IFoo>("default", 4) == android::OK ? 0 : 1;
//   }
//
// Every failure is logged (log/log.h) with its cause and what to do.
namespace android::hardware {

namespace details {

// Checks what a passthrough lookup of descriptor/name gave before it is
// registered: OK for an in-process object; NAME_NOT_FOUND (logged) for null,
// INVALID_OPERATION (logged) for a remote object.
status_t checkPassthroughImplementation(const char* descriptor, const std::string& name,
                                        const sp<::android::hidl::base::V1_0::IBase>& service);

}  // namespace details

// Loads the implementation of `Interface` from its -impl.so (the passthrough
// search path, hidl/PassthroughLoader.h) and registers it with the service
// manager under `name`, waiting for the manager within
// CAMRES_SERVICE_WAIT_MS when it is not up yet.
//
// Returns OK; NAME_NOT_FOUND when no implementation could be loaded,
// INVALID_OPERATION when the lookup gave a remote object, or the
// registration's status (NO_INIT: no manager came up; PERMISSION_DENIED: the
// manager's policy refuses this uid). The loader and the registration log
// why.
//
// Thread rule: call from the service's main thread, before the pool is
// joined. Lifetime rule: the registered object is kept alive by its stub for
// as long as the process serves it.
template <class Interface>
[[nodiscard]] status_t registerPassthroughServiceImplementation(const std::string& name = "default") {
    sp<Interface> service = Interface::getService(name, /*getStub=*/true);
    if (status_t err = details::checkPassthroughImplementation(Interface::descriptor, name, service); err != OK) {
        return err;
    }
    return service->registerAsService(name);
}

// configureRpcThreadpool(maxThreads, true), then
// registerPassthroughServiceImplementation<Interface>(name), then serves on
// the calling thread for good. Returns only when the service could not be
// published, with the status of registerPassthroughServiceImplementation.
template <class Interface>
[[nodiscard]] status_t defaultPassthroughServiceImplementation(const std::string& name, size_t maxThreads = 1) {
    configureRpcThreadpool(maxThreads, /*callerWillJoin=*/true);
    if (status_t err = registerPassthroughServiceImplementation<Interface>(name); err != OK) return err;
    joinRpcThreadpool();
    return UNKNOWN_ERROR;  // the pool does not end
}

// The same for the instance "default".
template <class Interface>
[[nodiscard]] status_t defaultPassthroughServiceImplementation(size_t maxThreads = 1) {
    return defaultPassthroughServiceImplementation<Interface>("default", maxThreads);
}

}  // namespace android::hardware
