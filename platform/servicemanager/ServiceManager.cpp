#define LOG_TAG "hwservicemanager"

#include "ServiceManager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/IPCThreadState.h>
#include <log/log.h>

namespace android::hidl::manager::implementation {

using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

// Forwards a death notice (its cookie is the serial of what died) to the
// manager, which it holds weakly: the manager owns its watches.
class ServiceManager::DeathWatch : public hidl_death_recipient {
  public:
    DeathWatch(ServiceManager* manager, void (ServiceManager::*onDeath)(uint64_t))
        : manager(manager), onDeath(onDeath) {}
    void serviceDied(uint64_t cookie, const wp<IBase>&) override {
        if (sp<ServiceManager> m = manager.promote(); m != nullptr) ((*m).*onDeath)(cookie);
    }

  private:
    wp<ServiceManager> manager;
    void (ServiceManager::*onDeath)(uint64_t);
};

namespace {

bool sameObject(const sp<IBase>& a, const sp<IBase>& b) {
    return ::android::hardware::getOrCreateCachedBinder(a.get()) ==
           ::android::hardware::getOrCreateCachedBinder(b.get());
}

// Calls to registrants that may still be waiting for an answer; beyond this
// many, registrations are refused at once rather than start another thread.
constexpr int kMaxUnansweredCalls = 64;
// Notifications queued for one listener; beyond this, new ones are dropped.
constexpr size_t kMaxPendingNotifications = 1024;

template <typename T>
struct BoundedCall {
    std::optional<T> value;  // empty: no answer within the bound
    bool tooMany = false;    // not even started: too many calls are unanswered
};

// Runs `call` on a thread of its own and waits up to `bound` for its result:
// a peer that never answers holds that thread, not the caller's.
template <typename T>
BoundedCall<T> callWithin(std::chrono::milliseconds bound, std::function<T()> call) {
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<T> value;
    };
    static std::atomic<int> unanswered{0};
    BoundedCall<T> result;
    if (unanswered.fetch_add(1) >= kMaxUnansweredCalls) {
        unanswered.fetch_sub(1);
        result.tooMany = true;
        return result;
    }
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, call = std::move(call)] {
        T value = call();
        {
            std::lock_guard<std::mutex> guard(outcome->lock);
            outcome->value = std::move(value);
        }
        outcome->done.notify_all();
        unanswered.fetch_sub(1);
    }).detach();
    std::unique_lock<std::mutex> guard(outcome->lock);
    outcome->done.wait_for(guard, bound, [&] { return outcome->value.has_value(); });
    result.value = outcome->value;
    return result;
}

}  // namespace

// The notifications of one listener, delivered in order by a thread that
// runs while any are queued: a listener that does not take them holds up only
// its own.
class ServiceManager::Deliveries : public std::enable_shared_from_this<Deliveries> {
  public:
    explicit Deliveries(sp<IServiceNotification> callback) : callback(std::move(callback)) {}

    void post(const std::string& fqName, const std::string& name, bool preexisting) {
        std::lock_guard<std::mutex> guard(lock);
        if (pending.size() >= kMaxPendingNotifications) {
            if (!overflowed) {
                ALOGW("a listener takes no notifications: %zu are queued; dropping %s/%s and what follows",
                      pending.size(), fqName.c_str(), name.c_str());
            }
            overflowed = true;
            return;
        }
        overflowed = false;
        pending.push_back(Event{fqName, name, preexisting});
        if (running) return;
        running = true;
        std::thread([self = shared_from_this()] { self->drain(); }).detach();
    }

  private:
    struct Event {
        std::string fqName;
        std::string name;
        bool preexisting;
    };

    void drain() {
        std::unique_lock<std::mutex> guard(lock);
        while (!pending.empty()) {
            const Event e = std::move(pending.front());
            pending.pop_front();
            guard.unlock();
            Return<void> sent = callback->onRegistration(e.fqName, e.name, e.preexisting);
            (void)sent.isOk();  // a client that is gone is dropped by its death notice
            guard.lock();
        }
        running = false;
    }

    const sp<IServiceNotification> callback;
    std::mutex lock;
    std::deque<Event> pending;
    bool running = false;
    bool overflowed = false;
};

ServiceManager::ServiceManager(AccessPolicy policy, std::chrono::milliseconds callBound)
    : policy(std::move(policy)), callBound(callBound) {
    serviceDeaths = new DeathWatch(this, &ServiceManager::serviceDied);
    listenerDeaths = new DeathWatch(this, &ServiceManager::listenerDied);
}

std::optional<Status> ServiceManager::refuseStranger(const char* request) const {
    IPCThreadState* ipc = IPCThreadState::self();
    const uid_t uid = ipc->getCallingUid();
    if (policy.mayReach(uid)) return std::nullopt;
    ALOGW("refused %s from pid %d: uid %u is neither the runtime directory's owner nor named by the policy", request,
          ipc->getCallingPid(), uid);
    return Status::fromExceptionCode(Status::EX_SECURITY,
                                     "uid " + std::to_string(uid) + " may not use this service manager");
}

Return<sp<IBase>> ServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
    if (auto refused = refuseStranger("get")) return *refused;
    std::lock_guard<std::mutex> guard(lock);
    auto byName = registrations.find(fqName);
    if (byName == registrations.end()) return sp<IBase>();
    auto it = byName->second.find(name);
    return it == byName->second.end() ? sp<IBase>() : it->second.back().service;
}

Return<bool> ServiceManager::add(const hidl_string& name, const sp<IBase>& service) {
    if (auto refused = refuseStranger("add")) return *refused;
    if (service == nullptr || name.size() == 0) return false;
    IPCThreadState* ipc = IPCThreadState::self();
    const pid_t pid = ipc->getCallingPid();
    const uid_t uid = ipc->getCallingUid();

    // The service says what it is; it is registered under exactly that chain.
    if (waitingRegistrations.fetch_add(1) >= kWaitingRegistrations) {
        waitingRegistrations.fetch_sub(1);
        ALOGW("refused %s from pid %d: %d registrations wait for their registrant already", name.c_str(), pid,
              kWaitingRegistrations);
        return Status::fromStatusT(TIMED_OUT);
    }
    BoundedCall<std::vector<std::string>> asked = callWithin<std::vector<std::string>>(callBound, [service] {
        std::vector<std::string> chain;
        Return<void> ret = service->interfaceChain([&](const hidl_vec<hidl_string>& descriptors) {
            for (const hidl_string& d : descriptors) chain.emplace_back(d.c_str());
        });
        if (!ret.isOk()) chain.clear();
        return chain;
    });
    waitingRegistrations.fetch_sub(1);
    if (!asked.value.has_value()) {
        if (asked.tooMany) {
            ALOGW("refused %s from pid %d: %d registrants have not answered interfaceChain yet", name.c_str(), pid,
                  kMaxUnansweredCalls);
        } else {
            ALOGW("refused %s from pid %d: it did not answer interfaceChain within %lld ms "
                  "(CAMRES_SM_CALL_TIMEOUT_MS)",
                  name.c_str(), pid, static_cast<long long>(callBound.count()));
        }
        return Status::fromStatusT(TIMED_OUT);
    }
    const std::vector<std::string>& chain = *asked.value;
    if (chain.empty()) return false;
    for (const std::string& descriptor : chain) {
        if (!policy.mayRegister(uid, descriptor)) {
            ALOGW("refused %s/%s from pid %d: uid %u may not register %s", chain.front().c_str(), name.c_str(), pid,
                  uid, descriptor.c_str());
            return Status::fromExceptionCode(Status::EX_SECURITY,
                                             "uid " + std::to_string(uid) + " may not register " + descriptor);
        }
    }

    std::vector<Registration> dropped;  // released after the lock
    uint64_t serial;
    {
        std::lock_guard<std::mutex> guard(lock);
        serial = nextSerial++;
        for (const std::string& descriptor : chain) {
            Stack& stack = registrations[descriptor][name];
            // The same object registering again moves to the top; it displaces nobody.
            auto same = std::remove_if(stack.begin(), stack.end(),
                                       [&](const Registration& r) { return sameObject(r.service, service); });
            std::move(same, stack.end(), std::back_inserter(dropped));
            stack.erase(same, stack.end());
            if (!stack.empty() && descriptor == chain.front()) {
                ALOGI("%s/%s of pid %d is replaced by pid %d's; the first answers again if the second goes",
                      descriptor.c_str(), name.c_str(), stack.back().pid, pid);
            }
            stack.push_back(Registration{service, serial, pid, uid});
            notifyLocked(descriptor, name);
        }
        ALOGI("registered %s/%s for pid %d uid %u (%zu interfaces)", chain.front().c_str(), name.c_str(), pid, uid,
              chain.size());
    }
    // A service that is dead already loses its registrations at once.
    Return<bool> linked = service->linkToDeath(serviceDeaths, serial);
    if (!linked.isOk() || !static_cast<bool>(linked)) serviceDied(serial);
    return true;
}

void ServiceManager::notifyLocked(const std::string& fqName, const std::string& name) {
    for (const Listener& l : listeners) {
        if (l.fqName == fqName && (l.name.empty() || l.name == name)) l.queue->post(fqName, name, false);
    }
}

Return<void> ServiceManager::list(list_cb cb) {
    if (auto refused = refuseStranger("list")) return *refused;
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [fqName, byName] : registrations) {
            for (const auto& [name, stack] : byName) names.emplace_back(fqName + "/" + name);
        }
    }
    if (cb) cb(hidl_vec<hidl_string>(std::move(names)));
    return Void();
}

Return<void> ServiceManager::listByInterface(const hidl_string& fqName, listByInterface_cb cb) {
    if (auto refused = refuseStranger("listByInterface")) return *refused;
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = registrations.find(fqName); it != registrations.end()) {
            for (const auto& [name, stack] : it->second) names.emplace_back(name);
        }
    }
    if (cb) cb(hidl_vec<hidl_string>(std::move(names)));
    return Void();
}

Return<bool> ServiceManager::registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                      const sp<IServiceNotification>& callback) {
    if (auto refused = refuseStranger("registerForNotifications")) return *refused;
    if (callback == nullptr || fqName.size() == 0) return false;
    uint64_t serial;
    {
        std::lock_guard<std::mutex> guard(lock);
        serial = nextSerial++;
        auto queue = std::make_shared<Deliveries>(callback);
        listeners.push_back(Listener{fqName.c_str(), name.c_str(), callback, serial, queue});
        // Queued under the same lock as the new listener: every registration
        // is reported exactly once, as preexisting or as it happens.
        if (auto it = registrations.find(fqName); it != registrations.end()) {
            for (const auto& [instance, stack] : it->second) {
                if (name.size() == 0 || instance == name.c_str()) queue->post(fqName.c_str(), instance, true);
            }
        }
    }
    Return<bool> linked = callback->linkToDeath(listenerDeaths, serial);
    if (linked.isOk() && !static_cast<bool>(linked) && callback->isRemote()) {
        listenerDied(serial);
        return false;
    }
    return true;
}

Return<bool> ServiceManager::unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                        const sp<IServiceNotification>& callback) {
    if (auto refused = refuseStranger("unregisterForNotifications")) return *refused;
    if (callback == nullptr) return false;
    std::vector<Listener> removed;  // dropped after the lock
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = listeners.begin(); it != listeners.end();) {
            if (it->fqName == fqName.c_str() && it->name == name.c_str() && sameObject(it->callback, callback)) {
                removed.push_back(std::move(*it));
                it = listeners.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Listener& l : removed) {
        Return<bool> unlinked = l.callback->unlinkToDeath(listenerDeaths);
        (void)unlinked.isOk();
    }
    return !removed.empty();
}

Return<void> ServiceManager::debugDump(debugDump_cb cb) {
    if (auto refused = refuseStranger("debugDump")) return *refused;
    std::vector<InstanceDebugInfo> entries;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [fqName, byName] : registrations) {
            for (const auto& [name, stack] : byName) {
                InstanceDebugInfo info;
                info.interfaceName = fqName;
                info.instanceName = name;
                info.pid = stack.back().pid;
                info.uid = stack.back().uid;
                entries.push_back(std::move(info));
            }
        }
    }
    if (cb) cb(hidl_vec<InstanceDebugInfo>(std::move(entries)));
    return Void();
}

void ServiceManager::serviceDied(uint64_t serial) {
    std::vector<Registration> removed;  // dropped after the lock
    std::string dropped;                // instance names, for the log
    std::lock_guard<std::mutex> guard(lock);
    for (auto byName = registrations.begin(); byName != registrations.end();) {
        for (auto it = byName->second.begin(); it != byName->second.end();) {
            Stack& stack = it->second;
            const bool wasAnswering = stack.back().serial == serial;
            auto gone = std::remove_if(stack.begin(), stack.end(),
                                       [&](const Registration& r) { return r.serial == serial; });
            if (gone != stack.end()) {
                if (("," + dropped + ",").find("," + it->first + ",") == std::string::npos) {
                    dropped += (dropped.empty() ? "" : ",") + it->first;
                }
                std::move(gone, stack.end(), std::back_inserter(removed));
                stack.erase(gone, stack.end());
                if (wasAnswering && !stack.empty()) {
                    ALOGI("%s/%s goes back to pid %d: pid %d, which had replaced it, died", byName->first.c_str(),
                          it->first.c_str(), stack.back().pid, removed.back().pid);
                    notifyLocked(byName->first, it->first);
                }
            }
            it = stack.empty() ? byName->second.erase(it) : std::next(it);
        }
        byName = byName->second.empty() ? registrations.erase(byName) : std::next(byName);
    }
    if (!removed.empty()) {
        ALOGI("pid %d died: dropped its instance %s (%zu registrations)", removed.front().pid, dropped.c_str(),
              removed.size());
    }
}

void ServiceManager::listenerDied(uint64_t serial) {
    std::vector<Listener> removed;  // dropped after the lock
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = listeners.begin(); it != listeners.end();) {
        if (it->serial == serial) {
            ALOGD("a client waiting for %s/%s died", it->fqName.c_str(), it->name.empty() ? "*" : it->name.c_str());
            removed.push_back(std::move(*it));
            it = listeners.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace android::hidl::manager::implementation
