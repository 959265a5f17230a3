#pragma once

#include <sys/types.h>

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
#include <hwbinder/IBinder.h>

#include "AccessPolicy.h"
#include "Notifications.h"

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
// How many of those one uid may hold: a uid whose registrants never answer
// leaves the other half to every other uid.
constexpr int kWaitingRegistrationsPerUid = kWaitingRegistrations / 2;
// Calls to registrants that may still be out unanswered (a registration
// that ran out of time leaves its call behind), overall and per uid.
constexpr int kUnansweredCalls = 64;
constexpr int kUnansweredCallsPerUid = kUnansweredCalls / 2;
// Interfaces one service may name in its chain; real chains have a few.
constexpr size_t kMaxInterfaceChain = 64;
// Notification requests one client (calling pid) may hold at once
// (CAMRES_SM_NOTIFICATION_REQUESTS).
constexpr size_t kDefaultNotificationRequests = 4096;
// Registrations one (interface, instance) may hold stacked, the answering one
// included (CAMRES_SM_REGISTRATIONS_PER_NAME).
constexpr size_t kDefaultRegistrationsPerName = 8;

// What one client may make the manager hold.
struct ManagerLimits {
    size_t notificationRequestsPerClient = kDefaultNotificationRequests;
    size_t registrationsPerName = kDefaultRegistrationsPerName;

    // The defaults, or CAMRES_SM_NOTIFICATION_REQUESTS and
    // CAMRES_SM_REGISTRATIONS_PER_NAME; a value that is not a positive
    // number is warned about and the default kept.
    static ManagerLimits fromEnvironment();
};

// The registry of the hardware service manager: (descriptor, instance) ->
// service, with its registrant's pid and uid, and the clients that asked to
// hear of registrations. A registration lasts until its service dies. One
// that takes over a name a live service holds is logged and stacked on top:
// when it goes, the name goes back to the one underneath. A notification
// request lasts until it is withdrawn or its client dies.
//
// Bounds kept here, whatever clients do: notification requests per calling
// pid and registrations stacked per name (refused with EX_ILLEGAL_STATE,
// which a caller tells apart from the policy's EX_SECURITY), registrations
// waiting for their registrant per uid and overall, calls left unanswered,
// notifications pending per listener.
//
// Nothing a registrant or listener does holds the threads serving the
// manager for long: the interfaceChain a registration asks is bounded by
// `callBound` (the registration is refused with TIMED_OUT when it runs out),
// and notifications are delivered from a queue per listener by a few
// delivery threads, off the serving threads.
//
// Thread rule: every method may run on any pool thread at once; one mutex
// guards the tables, is held only for work on them (each step O(log n) or
// bounded by a limit above, besides the notifications a registration queues)
// and never while calling another process or starting a thread.
// Lifetime rule: reference counted; the death links it makes hold it only
// weakly.
class ServiceManager : public IServiceManager {
  public:
    explicit ServiceManager(AccessPolicy policy, std::chrono::milliseconds callBound = kDefaultCallBound,
                            ManagerLimits limits = ManagerLimits::fromEnvironment());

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
    ::android::hardware::Return<bool> tryUnregister(const ::android::hardware::hidl_string& fqName,
                                                    const ::android::hardware::hidl_string& name,
                                                    const sp<::android::hidl::base::V1_0::IBase>& service) override;

  private:
    struct Registration {
        sp<::android::hidl::base::V1_0::IBase> service;
        sp<::android::hardware::IBinder> binder;  // tells objects apart
        uint64_t serial = 0;                      // the add() that made it
        pid_t pid = 0;
        uid_t uid = 0;
    };
    // Registrations of one (descriptor, instance), the one that answers last.
    using Stack = std::vector<Registration>;
    struct Listener {
        std::string fqName;
        std::string name;  // empty: every instance
        sp<IServiceNotification> callback;
        sp<::android::hardware::IBinder> binder;
        pid_t pid = 0;
        std::shared_ptr<ListenerQueue> queue;
    };
    struct Watcher {
        const ::android::hardware::IBinder* binder;
        std::shared_ptr<ListenerQueue> queue;
    };
    // fqName -> name (empty: every instance) -> listener serial -> watcher.
    using ListenerIndex = std::map<std::string, std::map<std::string, std::map<uint64_t, Watcher>>>;
    // Queues that became runnable under the lock, scheduled after it.
    using Runnable = std::vector<std::shared_ptr<ListenerQueue>>;
    class DeathWatch;
    class WaitingSlots;

    // Refuses a caller whose uid the policy does not let use the manager:
    // a status to answer with, or nullopt to go on.
    std::optional<::android::hardware::Status> refuseStranger(const char* request) const;
    void serviceDied(uint64_t serial);
    // Takes every registration the add() `serial` made out of the tables into
    // *removed (and its instance names into *names), queueing notifications
    // for names that go back to a registration underneath; `how` it went, for
    // the log ("died"). Lock held.
    void dropSerialLocked(uint64_t serial, const char* how, std::vector<Registration>* removed,
                          std::vector<std::string>* names, Runnable* runnable);
    void listenerDied(uint64_t serial);
    // Queues onRegistration(fqName, name) for every listener that wants it. Lock held.
    void notifyLocked(const std::string& fqName, const std::string& name, Runnable* runnable);
    void schedule(Runnable& runnable);
    // Takes the listener out of every table. Lock held.
    std::optional<Listener> removeListenerLocked(uint64_t serial);

    const AccessPolicy policy;
    const std::chrono::milliseconds callBound;
    const ManagerLimits limits;
    sp<DeathWatch> serviceDeaths;
    sp<DeathWatch> listenerDeaths;
    std::shared_ptr<WaitingSlots> waiting;
    DeliveryPool deliveries;

    std::mutex lock;
    std::map<std::string, std::map<std::string, Stack>> registrations;  // fqName -> name ->
    // add() serial -> the (descriptor, instance) stacks it went on.
    std::map<uint64_t, std::vector<std::pair<std::string, std::string>>> namesBySerial;
    std::map<uint64_t, Listener> listeners;  // by serial
    ListenerIndex listenerIndex;
    std::map<pid_t, size_t> requestsByPid;  // notification requests held
    uint64_t nextSerial = 1;
};

}  // namespace android::hidl::manager::implementation
