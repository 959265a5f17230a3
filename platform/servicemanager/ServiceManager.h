#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>

#include "AccessPolicy.h"

namespace android::hidl::manager::implementation {

using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

// The registry of the hardware service manager: (descriptor, instance) ->
// service, with its registrant's pid and uid, and the clients that asked to
// hear of registrations. A registration lasts until it is replaced or its
// service dies; a notification request until it is withdrawn or its client
// dies.
//
// Thread rule: every method may run on any pool thread at once; one mutex
// guards the tables and is never held while calling another process.
// Lifetime rule: reference counted; the death links it makes hold it only
// weakly.
class ServiceManager : public IServiceManager {
  public:
    explicit ServiceManager(AccessPolicy policy);

    ::android::hardware::Return<sp<::android::hidl::base::V1_0::IBase>> get(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name) override;
    ::android::hardware::Return<bool> add(const ::android::hardware::hidl_string& name,
                                          const sp<::android::hidl::base::V1_0::IBase>& service) override;
    ::android::hardware::Return<void> list(list_cb cb) override;
    ::android::hardware::Return<void> listByInterface(const ::android::hardware::hidl_string& fqName,
                                                      listByInterface_cb cb) override;
    ::android::hardware::Return<bool> registerForNotifications(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
            const sp<IServiceNotification>& callback) override;
    ::android::hardware::Return<bool> unregisterForNotifications(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
            const sp<IServiceNotification>& callback) override;
    ::android::hardware::Return<void> debugDump(debugDump_cb cb) override;

  private:
    struct Registration {
        sp<::android::hidl::base::V1_0::IBase> service;
        uint64_t serial = 0;  // the add() that made it
        pid_t pid = 0;
        uid_t uid = 0;
    };
    struct Listener {
        std::string fqName;
        std::string name;  // empty: every instance
        sp<IServiceNotification> callback;
        uint64_t serial = 0;
    };
    class DeathWatch;

    void serviceDied(uint64_t serial);
    void listenerDied(uint64_t serial);

    const AccessPolicy policy;
    sp<DeathWatch> serviceDeaths;
    sp<DeathWatch> listenerDeaths;

    std::mutex lock;
    std::map<std::string, std::map<std::string, Registration>> registrations;  // fqName -> name ->
    std::vector<Listener> listeners;
    uint64_t nextSerial = 1;
};

}  // namespace android::hidl::manager::implementation
