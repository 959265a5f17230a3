#define LOG_TAG "hwservicemanager"

#include "ServiceManager.h"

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
    return ::android::hardware::getOrCreateCachedBinder(a.get()) == ::android::hardware::getOrCreateCachedBinder(b.get());
}

}  // namespace

ServiceManager::ServiceManager(AccessPolicy policy) : policy(std::move(policy)) {
    serviceDeaths = new DeathWatch(this, &ServiceManager::serviceDied);
    listenerDeaths = new DeathWatch(this, &ServiceManager::listenerDied);
}

Return<sp<IBase>> ServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto byName = registrations.find(fqName);
    if (byName == registrations.end()) return sp<IBase>();
    auto it = byName->second.find(name);
    return it == byName->second.end() ? sp<IBase>() : it->second.service;
}

Return<bool> ServiceManager::add(const hidl_string& name, const sp<IBase>& service) {
    if (service == nullptr || name.size() == 0) return false;
    IPCThreadState* ipc = IPCThreadState::self();
    const pid_t pid = ipc->getCallingPid();
    const uid_t uid = ipc->getCallingUid();

    // The service says what it is; it is registered under exactly that chain.
    std::vector<std::string> chain;
    Return<void> asked = service->interfaceChain([&](const hidl_vec<hidl_string>& descriptors) {
        for (const hidl_string& d : descriptors) chain.emplace_back(d.c_str());
    });
    if (!asked.isOk() || chain.empty()) return false;
    for (const std::string& descriptor : chain) {
        if (!policy.mayRegister(uid, descriptor)) {
            ALOGW("refused %s/%s from pid %d: uid %u may not register %s", chain.front().c_str(), name.c_str(), pid,
                  uid, descriptor.c_str());
            return Status::fromExceptionCode(Status::EX_SECURITY,
                                             "uid " + std::to_string(uid) + " may not register " + descriptor);
        }
    }

    std::vector<sp<IServiceNotification>> told;
    std::vector<std::string> toldFor;
    std::vector<Registration> replaced;  // dropped after the lock
    uint64_t serial;
    {
        std::lock_guard<std::mutex> guard(lock);
        serial = nextSerial++;
        for (const std::string& descriptor : chain) {
            Registration& r = registrations[descriptor][name];
            replaced.push_back(std::move(r));
            r = Registration{service, serial, pid, uid};
            for (const Listener& l : listeners) {
                if (l.fqName == descriptor && (l.name.empty() || l.name == name)) {
                    told.push_back(l.callback);
                    toldFor.push_back(descriptor);
                }
            }
        }
    }
    ALOGI("registered %s/%s for pid %d uid %u (%zu interfaces)", chain.front().c_str(), name.c_str(), pid, uid,
          chain.size());
    for (size_t i = 0; i < replaced.size(); ++i) {
        const Registration& old = replaced[i];
        if (old.service == nullptr || (i > 0 && replaced[i - 1].serial == old.serial)) continue;
        ALOGI("%s/%s of pid %d is replaced by pid %d's", chain[i].c_str(), name.c_str(), old.pid, pid);
    }
    // A service that is dead already loses its registrations at once.
    Return<bool> linked = service->linkToDeath(serviceDeaths, serial);
    if (!linked.isOk() || !static_cast<bool>(linked)) serviceDied(serial);
    for (size_t i = 0; i < told.size(); ++i) {
        Return<void> sent = told[i]->onRegistration(toldFor[i], name, false);
        (void)sent.isOk();  // one-way; a client that is gone is dropped by its death notice
    }
    return true;
}

Return<void> ServiceManager::list(list_cb cb) {
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [fqName, byName] : registrations) {
            for (const auto& [name, r] : byName) names.emplace_back(fqName + "/" + name);
        }
    }
    if (cb) cb(hidl_vec<hidl_string>(std::move(names)));
    return Void();
}

Return<void> ServiceManager::listByInterface(const hidl_string& fqName, listByInterface_cb cb) {
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = registrations.find(fqName); it != registrations.end()) {
            for (const auto& [name, r] : it->second) names.emplace_back(name);
        }
    }
    if (cb) cb(hidl_vec<hidl_string>(std::move(names)));
    return Void();
}

Return<bool> ServiceManager::registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                      const sp<IServiceNotification>& callback) {
    if (callback == nullptr || fqName.size() == 0) return false;
    std::vector<std::string> preexisting;
    uint64_t serial;
    {
        std::lock_guard<std::mutex> guard(lock);
        serial = nextSerial++;
        listeners.push_back(Listener{fqName.c_str(), name.c_str(), callback, serial});
        // Listed under the same lock as the new listener: every registration
        // is reported exactly once, as preexisting or as it happens.
        if (auto it = registrations.find(fqName); it != registrations.end()) {
            for (const auto& [instance, r] : it->second) {
                if (name.size() == 0 || instance == name.c_str()) preexisting.push_back(instance);
            }
        }
    }
    Return<bool> linked = callback->linkToDeath(listenerDeaths, serial);
    if (linked.isOk() && !static_cast<bool>(linked) && callback->isRemote()) {
        listenerDied(serial);
        return false;
    }
    for (const std::string& instance : preexisting) {
        Return<void> sent = callback->onRegistration(fqName, instance, true);
        (void)sent.isOk();
    }
    return true;
}

Return<bool> ServiceManager::unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                        const sp<IServiceNotification>& callback) {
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
    std::vector<InstanceDebugInfo> entries;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [fqName, byName] : registrations) {
            for (const auto& [name, r] : byName) {
                InstanceDebugInfo info;
                info.interfaceName = fqName;
                info.instanceName = name;
                info.pid = r.pid;
                info.uid = r.uid;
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
            if (it->second.serial == serial) {
                if (("," + dropped + ",").find("," + it->first + ",") == std::string::npos) {
                    dropped += (dropped.empty() ? "" : ",") + it->first;
                }
                removed.push_back(std::move(it->second));
                it = byName->second.erase(it);
            } else {
                ++it;
            }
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
