#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>

#include "AccessPolicy.h"

namespace android::hidl::manager::implementation {

using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

// How long the manager waits for a registrant to answer interfaceChain
// (CAMRES_SM_CALL_TIMEOUT_MS).
constexpr std::chrono::milliseconds kDefaultCallBound{5000};
// How many registrations may wait for their registrant at once, each on a
// serving thread; the daemon's pool has this many threads beyond the ones
// it serves everything else with, so that waiting registrations never take
// those. Further registrations are refused at once while that many wait.
constexpr int kWaitingRegistrations = 16;

// The registry of the hardware service manager: (descriptor, instance) ->
// service, with its registrant's pid and uid, and the clients that asked to
// hear of registrations. A registration lasts until its service dies. One
// that takes over a name a live service holds is logged and stacked on top:
// when it goes, the name goes back to the one underneath. A notification
// request lasts until it is withdrawn or its client dies.
//
// Nothing a registrant or listener does holds the threads serving the
// manager for long: the interfaceChain a registration asks is bounded by
// `callBound` (the registration is refused with TIMED_OUT when it runs out),
// and notifications are delivered from a queue per listener, off the serving
// threads.
//
// Thread rule: every method may run on any pool thread at once; one mutex
// guards the tables and is never held while calling another process.
// Lifetime rule: reference counted; the death links it makes hold it only
// weakly.
class ServiceManager : public IServiceManager {
  public:
    explicit ServiceManager(AccessPolicy policy, std::chrono::milliseconds callBound = kDefaultCallBound);

    ::android::hardware::Return<sp<::android::hidl::base::V1_0::IBase>> get(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name) override;
    ::android::hardware::Return<bool> add(const ::android::hardware::hidl_string& name,
                                          const sp<::android::hidl::base::V1_0::IBase>& service) override;
    ::android::hardware::Return<void> list(list_cb cb) override;
    ::android::hardware::Return<void> listByInterface(const ::android::hardware::hidl_string& fqName,
                                                      listByInterface_cb cb) override;
    ::android::hardware::Return<bool> registerForNotifications(const ::android::hardware::hidl_string& fqName,
                                                               const ::android::hardware::hidl_string& name,
                                                               const sp<IServiceNotification>& callback) override;
    ::android::hardware::Return<bool> unregisterForNotifications(const ::android::hardware::hidl_string& fqName,
                                                                 const ::android::hardware::hidl_string& name,
                                                                 const sp<IServiceNotification>& callback) override;
    ::android::hardware::Return<void> debugDump(debugDump_cb cb) override;

  private:
    struct Registration {
        sp<::android::hidl::base::V1_0::IBase> service;
        uint64_t serial = 0;  // the add() that made it
        pid_t pid = 0;
        uid_t uid = 0;
    };
    // Registrations of one (descriptor, instance), the one that answers last.
    using Stack = std::vector<Registration>;
    class Deliveries;
    struct Listener {
        std::string fqName;
        std::string name;  // empty: every instance
        sp<IServiceNotification> callback;
        uint64_t serial = 0;
        std::shared_ptr<Deliveries> queue;
    };
    class DeathWatch;

    // Refuses a caller whose uid the policy does not let use the manager:
    // a status to answer with, or nullopt to go on.
    std::optional<::android::hardware::Status> refuseStranger(const char* request) const;
    void serviceDied(uint64_t serial);
    void listenerDied(uint64_t serial);
    // Queues onRegistration(fqName, name) for every listener that wants it. Lock held.
    void notifyLocked(const std::string& fqName, const std::string& name);

    const AccessPolicy policy;
    const std::chrono::milliseconds callBound;
    sp<DeathWatch> serviceDeaths;
    sp<DeathWatch> listenerDeaths;

    std::mutex lock;
    std::map<std::string, std::map<std::string, Stack>> registrations;  // fqName -> name ->
    std::vector<Listener> listeners;
    uint64_t nextSerial = 1;
    std::atomic<int> waitingRegistrations{0};
};

}  // namespace android::hidl::manager::implementation
