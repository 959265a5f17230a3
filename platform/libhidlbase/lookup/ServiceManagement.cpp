// Finding and publishing services: the service manager, the device manifest
// (hidl/Manifest.h) and the loading of passthrough implementations
// (hidl/PassthroughLoader.h). A process registers what it registered with
// the manager again, by itself, when a new manager replaces one that died.
//
// Settings (environment):
//   CAMRES_SERVICE_WAIT_MS   how long getService (retry) and registration
//                            wait for the service manager and getService for
//                            the registration; default 5000.
//   CAMRES_MANIFEST          the device manifest (hidl/Manifest.h).
//   CAMRES_PASSTHROUGH_PATH  where implementation libraries are searched
//                            (hidl/PassthroughLoader.h).
//
// Everything that goes wrong here is logged (log/log.h) with the path, the
// cause and what to do, since the callers only see null or a status.

#define LOG_TAG "ServiceManagement"

#include <hidl/ServiceManagement.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hidl/HidlTransportUtils.h>
#include <hidl/Manifest.h>
#include <hidl/PassthroughLoader.h>
#include <hidl/TransportDebug.h>
#include <hwbinder/BpHwBinder.h>
#include <log/log.h>
#include <utils/ParseInt.h>
#include <utils/UniqueFd.h>

#include "ManagerInterfaces.h"
#include "transport/Transport.h"

namespace android::hardware {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr long kDefaultWaitMs = 5000;
// How often a wait says that it is still waiting.
constexpr milliseconds kWaitReportInterval{1000};

long settingMs(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    if (const std::optional<long> ms = android::parseInt<long>(v); ms && *ms >= 0) return *ms;
    ALOGW("%s=\"%s\" is not a number of milliseconds; using %ld", name, v, fallback);
    return fallback;
}

long waitSettingMs() { return settingMs("CAMRES_SERVICE_WAIT_MS", kDefaultWaitMs); }

long msBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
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

// Wakes up when a file named `name` appears in `dir` (the manager binding
// its socket), so that a wait for the manager costs no polling. Without
// inotify (out of watches), waits time out and the caller looks again.
class DirectoryWatch {
  public:
    DirectoryWatch(const std::string& dir, std::string name) : name(std::move(name)) {
        fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (fd.isValid() && inotify_add_watch(fd.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) fd.reset();
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Waits up to `bound` for the file; true when it was created meanwhile.
    bool waitFor(milliseconds bound) {
        const int timeout = static_cast<int>(std::max<milliseconds::rep>(0, bound.count()));
        if (!fd.isValid()) {
            poll(nullptr, 0, std::min(timeout, 100));
            return false;
        }
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0) return false;
        alignas(inotify_event) char buf[4096];
        bool seen = false;
        ssize_t n;
        while ((n = read(fd.get(), buf, sizeof(buf))) > 0) {
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->len > 0 && name == e->name) seen = true;
                at += sizeof(inotify_event) + e->len;
            }
        }
        return seen;
    }

  private:
    const std::string name;
    android::UniqueFd fd;
};

// The service manager, waiting for it until `deadline` when none runs yet:
// processes start in any order, and on a device clients may come up before
// the manager does. Logs once a second while it waits. Null when the deadline
// passes, or at once when waiting cannot help (the runtime directory is
// unusable, the manager's socket may not be opened); then `*message` says
// why, with the path and what to do.
sp<IServiceManager> awaitManager(Clock::time_point deadline, const std::string& purpose, std::string* message) {
    sp<IServiceManager> manager = defaultServiceManager();
    if (manager != nullptr) return manager;
    status_t why = details::checkServiceManager(message);
    if (why == OK) {  // it came up just now
        if ((manager = defaultServiceManager()) != nullptr) return manager;
        *message = "the service manager at " + details::runtimeDirectory() + "/" + details::kServiceManagerName +
                   " accepts connections but does not answer";
        return nullptr;
    }
    if (why != NAME_NOT_FOUND || Clock::now() >= deadline) return nullptr;

    const Clock::time_point start = Clock::now();
    DirectoryWatch watch(details::runtimeDirectory(), details::kServiceManagerName);
    Clock::time_point nextReport = start + kWaitReportInterval;
    // Between binding its socket and listening on it the manager refuses
    // connections for a moment: after the socket appears, look again soon.
    Clock::time_point retrySoonUntil = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if ((manager = defaultServiceManager()) != nullptr) {
            if (now - start >= kWaitReportInterval) {
                ALOGI("%s: the service manager is up after %ld ms", purpose.c_str(), msBetween(start, now));
            }
            return manager;
        }
        if (now >= deadline) break;
        if (now >= nextReport) {
            ALOGI("%s: waiting for the service manager (%ld of %ld ms, CAMRES_SERVICE_WAIT_MS): %s", purpose.c_str(),
                  msBetween(start, now), msBetween(start, deadline), message->c_str());
            nextReport += kWaitReportInterval;
        }
        Clock::time_point until = std::min(deadline, nextReport);
        if (now < retrySoonUntil) until = std::min(until, now + milliseconds(10));
        if (watch.waitFor(std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1))) {
            retrySoonUntil = Clock::now() + milliseconds(500);
        }
    }
    why = details::checkServiceManager(message);
    if (why == OK) *message = "the service manager came up but does not answer";
    *message += " (waited " + std::to_string(msBetween(start, Clock::now())) + " ms, CAMRES_SERVICE_WAIT_MS)";
    return nullptr;
}

// "vendor.foo@1.0::IFoo/default" in messages.
std::string instanceName(const std::string& descriptor, const std::string& instance) {
    return descriptor + "/" + instance;
}

// ============================================================================
// Manifest and passthrough loading
// ============================================================================

// Problems of the manifest are reported once per process and line, not at
// every lookup.
void reportManifestProblems(const details::Manifest& manifest) {
    static std::mutex lock;
    static auto* reported = new std::set<std::string>();  // leaked: lookups may run during exit
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& problem : manifest.problems) {
        if (reported->insert(problem).second) ALOGW("manifest %s; line ignored", problem.c_str());
    }
}

details::ManifestTransport transportOf(const std::string& descriptor, const std::string& instance) {
    const details::Manifest manifest = details::readManifest();
    reportManifestProblems(manifest);
    return manifest.transportOf(descriptor, instance);
}

sp<IBase> loadPassthrough(const std::string& descriptor, const std::string& instance) {
    details::PassthroughLoadReport report;
    sp<IBase> impl = details::loadPassthroughImplementation(descriptor, instance, &report);
    const std::string what = instanceName(descriptor, instance);
    if (impl != nullptr) {
        ALOGI("loaded %s for %s", report.loadedFrom.c_str(), what.c_str());
        return impl;
    }
    std::string dirs;
    for (const std::string& d : report.searched) dirs += (dirs.empty() ? "" : ":") + d;
    ALOGE("cannot load the implementation of %s: no %s in %s gave one; build it as %s exporting %s, and put it "
          "there or set CAMRES_PASSTHROUGH_PATH to its directory",
          what.c_str(), report.library.empty() ? "library" : report.library.c_str(),
          dirs.empty() ? "(no directory)" : dirs.c_str(), report.library.c_str(), report.symbol.c_str());
    for (const std::string& attempt : report.attempts) ALOGE("  tried %s", attempt.c_str());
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
        if (fqName == descriptor && name == instance) wake(false);
        return Void();
    }
    void serviceDied(uint64_t, const wp<IBase>&) override { wake(true); }

    // Waits up to `bound`; true when woken (registration or manager death).
    bool waitFor(milliseconds bound) {
        std::unique_lock<std::mutex> guard(lock);
        return done.wait_for(guard, bound, [this] { return woken; });
    }
    bool managerDied() {
        std::lock_guard<std::mutex> guard(lock);
        return died;
    }

  private:
    void wake(bool byDeath) {
        std::lock_guard<std::mutex> guard(lock);
        woken = true;
        died = died || byDeath;
        done.notify_all();
    }

    const std::string descriptor;
    const std::string instance;
    std::mutex lock;
    std::condition_variable done;
    bool woken = false;
    bool died = false;
};

// The registration, or null. A manager whose policy refuses this uid says so
// (EX_SECURITY): its words go to *refusal, when asked for.
sp<IBase> lookUp(const sp<IServiceManager>& manager, const std::string& descriptor, const std::string& instance,
                 std::string* refusal = nullptr) {
    Return<sp<IBase>> found = manager->get(descriptor, instance);
    if (found.isOk()) return static_cast<sp<IBase>>(found);
    if (refusal != nullptr && found.getStatus().exceptionCode() == Status::EX_SECURITY) {
        *refusal = found.getStatus().exceptionMessage();
    }
    return nullptr;
}

// Waits on `manager` until (descriptor, instance) is registered or
// `deadline`, logging once a second. The registration itself, or null when
// the deadline passed or the manager died (then *managerDied is set).
sp<IBase> awaitRegistration(const sp<IServiceManager>& manager, const std::string& descriptor,
                            const std::string& instance, Clock::time_point start, Clock::time_point deadline,
                            bool* managerDied) {
    // Registrations that exist already are reported at once, so one made
    // between the caller's lookup and this request is not missed.
    sp<RegistrationWaiter> waiter = new RegistrationWaiter(descriptor, instance);
    Return<bool> asked = manager->registerForNotifications(descriptor, instance, waiter);
    if (!asked.isOk() || !static_cast<bool>(asked)) {
        // A manager that died since the lookup is waited for again by the
        // caller (its death may not be known yet when the call fails); one
        // that refuses gets a last look.
        *managerDied = isGone(manager) || asked.getStatus().transactionError() == DEAD_OBJECT;
        if (*managerDied && !isGone(manager)) {
            // Its death notice is still on its way: wait for it (bounded), or
            // the caller would find this proxy again and spin on it.
            Return<bool> linked = manager->linkToDeath(waiter, 0);
            if (linked.isOk() && static_cast<bool>(linked)) {
                const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
                waiter->waitFor(std::clamp(left, milliseconds(0), milliseconds(1000)));
                Return<bool> unlinked = manager->unlinkToDeath(waiter);
                (void)unlinked.isOk();
            }
        }
        return *managerDied ? nullptr : lookUp(manager, descriptor, instance);
    }
    Return<bool> linked = manager->linkToDeath(waiter, 0);
    (void)linked.isOk();
    const std::string what = instanceName(descriptor, instance);
    Clock::time_point nextReport = Clock::now() + kWaitReportInterval;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (waiter->waitFor(std::chrono::duration_cast<milliseconds>(std::min(deadline, nextReport) - now))) break;
        if (Clock::now() >= nextReport && Clock::now() < deadline) {
            ALOGI("waiting for %s (%ld of %ld ms, CAMRES_SERVICE_WAIT_MS)", what.c_str(),
                  msBetween(start, Clock::now()), msBetween(start, deadline));
            nextReport += kWaitReportInterval;
        }
    }
    *managerDied = waiter->managerDied();
    Return<bool> unlinked = manager->unlinkToDeath(waiter);
    (void)unlinked.isOk();
    Return<bool> dropped = manager->unregisterForNotifications(descriptor, instance, waiter);
    (void)dropped.isOk();
    return *managerDied ? nullptr : lookUp(manager, descriptor, instance);
}

// ============================================================================
// Registering again with a new manager
// ============================================================================

bool managerIsLocal() {
    ManagerCache& cache = managerCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.local;
}

bool sameBinder(IBase* a, IBase* b) { return a == b || getOrCreateCachedBinder(a) == getOrCreateCachedBinder(b); }

// A manager that dies takes every registration with it, and the one that
// replaces it starts empty; nothing on the system restarts services. So this
// process remembers what it registered (services, and notification requests
// made through the manager's proxy) and makes it all again once a new manager
// answers in the same runtime directory. The waiting and registering run on a
// thread started by the death notice, which ends once all is registered
// again: never on a caller's or a pool thread, and no thread while the
// manager lives.
//
// Thread rule: any thread. Lifetime rule: one per process, leaked (services
// may register during exit).
class Restorer : public hidl_death_recipient {
  public:
    static Restorer& self() {
        static Restorer* restorer = [] {
            auto* r = new Restorer();
            r->incStrong(r);  // never dropped: death links hold it weakly
            return r;
        }();
        return *restorer;
    }

    void rememberService(const sp<IServiceManager>& manager, const sp<IBase>& service, const std::string& name) {
        const std::string descriptor = details::getDescriptor(service.get());
        {
            std::lock_guard<std::mutex> guard(lock);
            auto same = std::find_if(services.begin(), services.end(),
                                     [&](const Service& s) { return s.name == name && s.descriptor == descriptor; });
            if (same != services.end()) {
                same->service = service;
            } else {
                services.push_back(Service{service, name, descriptor});
            }
        }
        watch(manager);
    }

    void rememberListener(const sp<IServiceManager>& manager, const std::string& fqName, const std::string& name,
                          const sp<IServiceNotification>& callback) {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const Listener& l : listeners) {
                if (l.fqName == fqName && l.name == name && sameBinder(l.callback.get(), callback.get())) return;
            }
            listeners.push_back(Listener{fqName, name, callback});
        }
        watch(manager);
    }

    std::vector<std::pair<std::string, std::string>> registered() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::pair<std::string, std::string>> out;
        for (const Service& s : services) out.emplace_back(s.descriptor, s.name);
        return out;
    }

    void forgetListener(const std::string& fqName, const std::string& name, const sp<IServiceNotification>& callback) {
        std::vector<Listener> dropped;  // released after the lock
        std::lock_guard<std::mutex> guard(lock);
        auto gone = std::remove_if(listeners.begin(), listeners.end(), [&](const Listener& l) {
            return l.fqName == fqName && l.name == name && sameBinder(l.callback.get(), callback.get());
        });
        std::move(gone, listeners.end(), std::back_inserter(dropped));
        listeners.erase(gone, listeners.end());
    }

    // The manager died.
    void serviceDied(uint64_t, const wp<IBase>&) override {
        sp<IServiceManager> dead;  // released after the lock
        std::lock_guard<std::mutex> guard(lock);
        dead = std::move(watched);
        managerDied = true;
        if (restoring) return;  // the running round sees the flag
        restoring = true;
        std::thread([this] { run(); }).detach();
    }

  private:
    struct Service {
        sp<IBase> service;
        std::string name;
        std::string descriptor;
    };
    struct Listener {
        std::string fqName;
        std::string name;
        sp<IServiceNotification> callback;
    };

    // Links to `manager`'s death, once per manager.
    void watch(const sp<IServiceManager>& manager) {
        if (manager == nullptr || !manager->isRemote() || managerIsLocal()) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (watched != nullptr && sameBinder(watched.get(), manager.get())) return;
            watched = manager;
        }
        Return<bool> linked = manager->linkToDeath(this, 0);
        // A manager that is gone already gets no notice: act as if it came.
        if (!linked.isOk() || !static_cast<bool>(linked)) serviceDied(0, wp<IBase>());
    }

    // Runs from a death of the manager until a new one has everything again;
    // a manager dying meanwhile makes another round.
    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (!managerDied) {
                    restoring = false;
                    return;
                }
                managerDied = false;
            }
            const Clock::time_point start = Clock::now();
            ALOGW("the service manager died; this process registers its services and notification requests again "
                  "once a new one serves %s",
                  details::runtimeDirectory().c_str());
            sp<IServiceManager> manager = awaitNewManager();
            restoreWith(manager, start);
        }
    }

    // Waits for a manager to answer, for as long as it takes: woken when its
    // socket appears, and otherwise looking again on a backoff that grows to
    // a second.
    static sp<IServiceManager> awaitNewManager() {
        constexpr milliseconds kFirstLook{10};
        constexpr milliseconds kLongestLook{1000};
        const std::string dir = details::runtimeDirectory();
        for (milliseconds backoff = kFirstLook;; backoff = std::min(backoff * 2, kLongestLook)) {
            // Watching before looking: a manager that comes up in between is not missed.
            DirectoryWatch socketAppears(dir, details::kServiceManagerName);
            if (sp<IServiceManager> manager = defaultServiceManager(); manager != nullptr) return manager;
            // It binds before it listens: once the socket is there, look again soon.
            if (socketAppears.waitFor(backoff)) backoff = kFirstLook / 2;
        }
    }

    void restoreWith(const sp<IServiceManager>& manager, Clock::time_point start) {
        std::vector<Service> toRegister;
        std::vector<Listener> toArm;
        {
            std::lock_guard<std::mutex> guard(lock);
            toRegister = services;
            toArm = listeners;
        }
        // Watched first, so that a manager dying while this runs is seen too.
        watch(manager);
        size_t registered = 0, armed = 0;
        for (const Service& s : toRegister) {
            const std::string what = instanceName(s.descriptor, s.name);
            Return<bool> added = manager->add(s.name, s.service);
            if (added.isOk() && static_cast<bool>(added)) {
                ++registered;
            } else {
                ALOGE("registering %s again with the new service manager failed: %s", what.c_str(),
                      added.isOk() ? "refused" : added.description().c_str());
            }
        }
        for (const Listener& l : toArm) {
            Return<bool> asked = manager->registerForNotifications(l.fqName, l.name, l.callback);
            if (asked.isOk() && static_cast<bool>(asked)) {
                ++armed;
            } else {
                ALOGE("asking the new service manager again for registrations of %s failed: %s",
                      instanceName(l.fqName, l.name.empty() ? "*" : l.name).c_str(),
                      asked.isOk() ? "refused" : asked.description().c_str());
            }
        }
        ALOGI("registered %zu of %zu services and %zu of %zu notification requests again with the new service "
              "manager, %ld ms after the old one died",
              registered, toRegister.size(), armed, toArm.size(), msBetween(start, Clock::now()));
    }

    std::mutex lock;
    std::vector<Service> services;
    std::vector<Listener> listeners;
    sp<IServiceManager> watched;  // the manager whose death we are linked to
    bool managerDied = false;
    bool restoring = false;  // a thread runs run()
};

}  // namespace

namespace details {

void rememberListener(const sp<IServiceManager>& manager, const std::string& fqName, const std::string& name,
                      const sp<IServiceNotification>& callback) {
    // getService's own waits follow the manager themselves.
    if (callback == nullptr || dynamic_cast<RegistrationWaiter*>(callback.get()) != nullptr) return;
    Restorer::self().rememberListener(manager, fqName, name, callback);
}

void forgetListener(const std::string& fqName, const std::string& name, const sp<IServiceNotification>& callback) {
    if (callback == nullptr || dynamic_cast<RegistrationWaiter*>(callback.get()) != nullptr) return;
    Restorer::self().forgetListener(fqName, name, callback);
}

std::vector<std::pair<std::string, std::string>> registeredServices() { return Restorer::self().registered(); }

}  // namespace details

sp<IServiceManager> defaultServiceManager() {
    ManagerCache& cache = managerCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.local) return cache.manager;
    if (cache.manager != nullptr && !isGone(cache.manager)) return cache.manager;
    cache.manager = nullptr;
    // A manager that died and came back is a new object: ask again.
    sp<IBinder> binder = details::getContextObject();
    if (binder == nullptr) return nullptr;
    cache.manager = ::android::hidl::manager::V1_0::detail::serviceManagerFromBinder(binder);
    return cache.manager;
}

namespace details {

status_t becomeServiceManager(const sp<IServiceManager>& manager) {
    if (manager == nullptr) return BAD_VALUE;
    sp<IBinder> binder = getOrCreateCachedBinder(manager.get());
    if (binder == nullptr) return BAD_VALUE;
    if (status_t err = details::becomeContextManager(binder); err != OK) return err;
    ManagerCache& cache = managerCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.manager = manager;
    cache.local = true;
    return OK;
}

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry, bool getStub) {
    if (getStub || transportOf(descriptor, instance) == ManifestTransport::kPassthrough) {
        sp<IBase> impl = loadPassthrough(descriptor, instance);
        if (impl == nullptr || getStub) return impl;
        return wrapPassthroughInternal(impl);
    }
    const std::string what = instanceName(descriptor, instance);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + milliseconds(retry ? waitSettingMs() : 0);
    // The manager may die while we wait and come back: then wait for the new
    // one, within the same bound.
    for (;;) {
        std::string why;
        sp<IServiceManager> manager = awaitManager(deadline, "getService " + what, &why);
        if (manager == nullptr) {
            ALOGW("cannot look up %s: %s", what.c_str(), why.c_str());
            return nullptr;
        }
        std::string refusal;
        sp<IBase> found = lookUp(manager, descriptor, instance, &refusal);
        if (!refusal.empty()) {
            // Waiting would not change the manager's mind.
            ALOGE("the service manager refused to look up %s: %s; its policy (hwservicemanager --policy FILE, or "
                  "CAMRES_SM_POLICY) says which uids may use it",
                  what.c_str(), refusal.c_str());
            return nullptr;
        }
        if (found != nullptr || !retry) return found;
        bool managerDied = false;
        found = awaitRegistration(manager, descriptor, instance, start, deadline, &managerDied);
        if (found != nullptr) {
            if (Clock::now() - start >= kWaitReportInterval) {
                ALOGI("%s is registered after %ld ms", what.c_str(), msBetween(start, Clock::now()));
            }
            return found;
        }
        if (managerDied && Clock::now() < deadline) {
            ALOGW("the service manager died while getService waited for %s; waiting for a new one", what.c_str());
            continue;
        }
        ALOGW("%s is not registered after %ld ms (CAMRES_SERVICE_WAIT_MS): is its service running? "
              "`camres-lshal list` shows what is registered",
              what.c_str(), msBetween(start, Clock::now()));
        return nullptr;
    }
}

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
    if (service == nullptr) return BAD_VALUE;
    std::string descriptor = getDescriptor(service.get());
    const std::string what = instanceName(descriptor.empty() ? "(no descriptor)" : descriptor, name);
    const Clock::time_point deadline = Clock::now() + milliseconds(waitSettingMs());
    std::string why;
    sp<IServiceManager> manager = awaitManager(deadline, "registering " + what, &why);
    if (manager == nullptr) {
        ALOGE("cannot register %s: %s", what.c_str(), why.c_str());
        return NO_INIT;
    }
    Return<bool> added = manager->add(name, service);
    if (!added.isOk()) {
        const bool refused = added.getStatus().exceptionCode() == Status::EX_SECURITY;
        if (added.getStatus().transactionError() == TIMED_OUT) {
            ALOGE("the service manager refused to register %s: this process did not answer its interfaceChain in "
                  "time (hwservicemanager's CAMRES_SM_CALL_TIMEOUT_MS); are its binder threads all busy?",
                  what.c_str());
            return TIMED_OUT;
        }
        if (refused) {
            ALOGE("the service manager refused to register %s: %s; its policy (hwservicemanager --policy FILE, or "
                  "CAMRES_SM_POLICY) says which uids may register what",
                  what.c_str(), added.getStatus().exceptionMessage().c_str());
        } else {
            ALOGE("registering %s failed: %s", what.c_str(), added.description().c_str());
        }
        return refused ? PERMISSION_DENIED : UNKNOWN_ERROR;
    }
    if (!static_cast<bool>(added)) {
        ALOGE("the service manager refused %s: it could not get the object's interface chain", what.c_str());
        return UNKNOWN_ERROR;
    }
    ALOGI("registered %s", what.c_str());
    Restorer::self().rememberService(manager, service, name);
    return OK;
}

}  // namespace details
}  // namespace android::hardware
