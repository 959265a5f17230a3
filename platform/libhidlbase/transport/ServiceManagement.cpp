// Finding and publishing services: the service manager, the device manifest
// and the loading of passthrough implementations.
//
// Settings (environment):
//   CAMRES_SERVICE_WAIT_MS   how long getService (retry) waits for a
//                            registration; default 5000.
//   CAMRES_MANIFEST          the device manifest; default
//                            <runtime dir>/manifest. A missing file means
//                            every instance is served over hwbinder.
//   CAMRES_PASSTHROUGH_PATH  colon-separated directories searched for
//                            <package>@<version>-impl.so (or the same name
//                            with "lib" in front); default the directory
//                            that holds libhidlbase itself.
//
// Manifest lines: "<fqName>/<instance> <transport>", where instance may be
// "*" and transport is "hwbinder" or "passthrough"; '#' starts a comment.
// The first matching line wins.

#include <hidl/ServiceManagement.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hwbinder/BpHwBinder.h>

#include "ManagerInterfaces.h"
#include "Transport.h"

namespace android::hardware {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace {

constexpr long kDefaultWaitMs = 5000;

long settingMs(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    return (end != nullptr && *end == '\0' && ms >= 0) ? ms : fallback;
}

// ============================================================================
// The manager
// ============================================================================

struct ManagerCache {
    std::mutex lock;
    sp<IServiceManager> manager;
    bool local = false;  // this process is the manager
};

ManagerCache& managerCache() {
    static auto* cache = new ManagerCache();  // leaked: used until exit
    return *cache;
}

bool isGone(const sp<IServiceManager>& manager) {
    sp<IBinder> binder = getOrCreateCachedBinder(manager.get());
    BpHwBinder* remote = binder != nullptr ? binder->remoteBinder() : nullptr;
    return binder == nullptr || (remote != nullptr && remote->isDead());
}

// ============================================================================
// Manifest and passthrough loading
// ============================================================================

enum class InstanceTransport { kHwbinder, kPassthrough };

std::string manifestPath() {
    if (const char* p = std::getenv("CAMRES_MANIFEST"); p != nullptr && *p != '\0') return p;
    return details::runtimeDirectory() + "/manifest";
}

InstanceTransport transportOf(const std::string& descriptor, const std::string& instance) {
    std::ifstream in(manifestPath());
    std::string line;
    while (std::getline(in, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string name, transport;
        if (!(fields >> name >> transport)) continue;
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos || name.compare(0, slash, descriptor) != 0 || slash != descriptor.size()) continue;
        const std::string wanted = name.substr(slash + 1);
        if (wanted != "*" && wanted != instance) continue;
        return transport == "passthrough" ? InstanceTransport::kPassthrough : InstanceTransport::kHwbinder;
    }
    return InstanceTransport::kHwbinder;
}

std::vector<std::string> passthroughPath() {
    std::vector<std::string> dirs;
    if (const char* p = std::getenv("CAMRES_PASSTHROUGH_PATH"); p != nullptr && *p != '\0') {
        std::string all(p);
        size_t start = 0;
        while (start <= all.size()) {
            const size_t colon = all.find(':', start);
            const size_t end = colon == std::string::npos ? all.size() : colon;
            if (end > start) dirs.push_back(all.substr(start, end - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return dirs;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&passthroughPath), &info) != 0 && info.dli_fname != nullptr) {
        std::string self(info.dli_fname);
        const size_t slash = self.rfind('/');
        dirs.push_back(slash == std::string::npos ? "." : self.substr(0, slash));
    }
    return dirs;
}

// An impl library's entry point: extern "C" IBase* HIDL_FETCH_<Interface>(
// const char* instance). Libraries commonly declare their own interface as
// the result; every interface has IBase as its first base, so the pointer is
// the same, and the call through this type is deliberate.
using FetchFunction = IBase* (*)(const char*);

#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
IBase* callFetch(FetchFunction fetch, const char* instance) {
    return fetch(instance);
}

// The implementation of (descriptor, instance) from its impl library, or
// null. The library stays loaded: the object's code lives in it.
sp<IBase> loadPassthrough(const std::string& descriptor, const std::string& instance) {
    const size_t colons = descriptor.find("::");
    if (colons == std::string::npos || descriptor.find('@') > colons) return nullptr;
    const std::string library = descriptor.substr(0, colons) + "-impl.so";
    const std::string symbol = "HIDL_FETCH_" + descriptor.substr(colons + 2);
    for (const std::string& dir : passthroughPath()) {
        // The device's name first, then the one a build system gives a
        // shared library ("lib" in front).
        for (const std::string& file : {dir + "/" + library, dir + "/lib" + library}) {
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) continue;
            auto fetch = reinterpret_cast<FetchFunction>(dlsym(handle, symbol.c_str()));
            if (fetch == nullptr) continue;
            return sp<IBase>(callFetch(fetch, instance.c_str()));
        }
    }
    return nullptr;
}

// ============================================================================
// Waiting for a registration
// ============================================================================

// Told of the registration it waits for, or of the manager's death; either
// ends the wait. Lives while someone waits.
class RegistrationWaiter : public IServiceNotification, public hidl_death_recipient {
  public:
    RegistrationWaiter(std::string descriptor, std::string instance)
        : descriptor(std::move(descriptor)), instance(std::move(instance)) {}

    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool) override {
        if (fqName == descriptor && name == instance) wake();
        return Void();
    }
    void serviceDied(uint64_t, const wp<IBase>&) override { wake(); }

    void waitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> guard(lock);
        done.wait_for(guard, bound, [this] { return woken; });
    }

  private:
    void wake() {
        std::lock_guard<std::mutex> guard(lock);
        woken = true;
        done.notify_all();
    }

    const std::string descriptor;
    const std::string instance;
    std::mutex lock;
    std::condition_variable done;
    bool woken = false;
};

sp<IBase> lookUp(const sp<IServiceManager>& manager, const std::string& descriptor,
                 const std::string& instance) {
    Return<sp<IBase>> found = manager->get(descriptor, instance);
    return found.isOk() ? static_cast<sp<IBase>>(found) : nullptr;
}

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    ManagerCache& cache = managerCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.local) return cache.manager;
    if (cache.manager != nullptr && !isGone(cache.manager)) return cache.manager;
    cache.manager = nullptr;
    // A manager that died and came back is a new object: ask again.
    sp<IBinder> binder = detail::getContextObject();
    if (binder == nullptr) return nullptr;
    cache.manager = ::android::hidl::manager::V1_0::detail::serviceManagerFromBinder(binder);
    return cache.manager;
}

namespace details {

std::string runtimeDirectory() { return detail::runtimeDirectory(); }

uid_t runtimeDirectoryOwner() { return detail::runtimeDirectoryOwner(); }

status_t becomeServiceManager(const sp<IServiceManager>& manager) {
    if (manager == nullptr) return BAD_VALUE;
    sp<IBinder> binder = getOrCreateCachedBinder(manager.get());
    if (binder == nullptr) return BAD_VALUE;
    if (status_t err = detail::becomeContextManager(binder); err != OK) return err;
    ManagerCache& cache = managerCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.manager = manager;
    cache.local = true;
    return OK;
}

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance,
                                bool retry, bool getStub) {
    if (getStub || transportOf(descriptor, instance) == InstanceTransport::kPassthrough) {
        sp<IBase> impl = loadPassthrough(descriptor, instance);
        if (impl == nullptr || getStub) return impl;
        return wrapPassthroughInternal(impl);
    }
    sp<IServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) return nullptr;
    sp<IBase> found = lookUp(manager, descriptor, instance);
    if (found != nullptr || !retry) return found;

    // Registrations that exist already are reported at once, so one made
    // between the lookup above and this request is not missed.
    sp<RegistrationWaiter> waiter = new RegistrationWaiter(descriptor, instance);
    Return<bool> asked = manager->registerForNotifications(descriptor, instance, waiter);
    if (!asked.isOk() || !static_cast<bool>(asked)) return lookUp(manager, descriptor, instance);
    Return<bool> linked = manager->linkToDeath(waiter, 0);
    (void)linked.isOk();
    waiter->waitFor(std::chrono::milliseconds(settingMs("CAMRES_SERVICE_WAIT_MS", kDefaultWaitMs)));
    Return<bool> unlinked = manager->unlinkToDeath(waiter);
    (void)unlinked.isOk();
    Return<bool> dropped = manager->unregisterForNotifications(descriptor, instance, waiter);
    (void)dropped.isOk();
    return lookUp(manager, descriptor, instance);
}

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
    if (service == nullptr) return BAD_VALUE;
    sp<IServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) return NO_INIT;
    Return<bool> added = manager->add(name, service);
    if (!added.isOk()) {
        return added.getStatus().exceptionCode() == Status::EX_SECURITY ? PERMISSION_DENIED : UNKNOWN_ERROR;
    }
    return static_cast<bool>(added) ? OK : UNKNOWN_ERROR;
}

}  // namespace details
}  // namespace android::hardware
