#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hwbinder/IBinder.h>

// Proxies of the two manager interfaces, private to libhidlbase: clients
// reach the manager only through defaultServiceManager(), and notifications
// through the objects they implement.
//
// Wire encoding (ours). Every request starts with the interface token (its
// descriptor); every two-way reply starts with a status record, followed by
// the results only when the status is ok.
//   IServiceManager
//     1 get(string fqName, string name)            -> binder (nullable)
//     2 add(string name, binder service)           -> bool
//     3 list()                                     -> u32 n, n strings
//     4 listByInterface(string fqName)             -> u32 n, n strings
//     5 registerForNotifications(string fqName, string name, binder callback) -> bool
//     6 debugDump()                                -> u32 n, n x (string interface,
//                                                     string instance, i32 pid, u32 uid)
//     7 unregisterForNotifications(string fqName, string name, binder callback) -> bool
//   IServiceNotification
//     1 onRegistration(string fqName, string name, bool preexisting), one-way
namespace android::hidl::manager::V1_0::detail {

enum : uint32_t {
    kGetTransaction = 1,
    kAddTransaction = 2,
    kListTransaction = 3,
    kListByInterfaceTransaction = 4,
    kRegisterForNotificationsTransaction = 5,
    kDebugDumpTransaction = 6,
    kUnregisterForNotificationsTransaction = 7,
};

enum : uint32_t {
    kOnRegistrationTransaction = 1,
};

// A proxy of the manager whose object is `binder` (which may be local).
sp<IServiceManager> serviceManagerFromBinder(const sp<::android::hardware::IBinder>& binder);

}  // namespace android::hidl::manager::V1_0::detail

namespace android::hardware::details {

// Notification requests made through a manager proxy, kept by
// ServiceManagement.cpp so that a manager replacing a dead one hears them
// again. `manager` is the proxy the request went to.
void rememberListener(const sp<::android::hidl::manager::V1_0::IServiceManager>& manager, const std::string& fqName,
                      const std::string& name,
                      const sp<::android::hidl::manager::V1_0::IServiceNotification>& callback);
void forgetListener(const std::string& fqName, const std::string& name,
                    const sp<::android::hidl::manager::V1_0::IServiceNotification>& callback);

// (descriptor, instance name) of every service this process registered, in
// the order it did (fault rules select calls by instance with it).
std::vector<std::pair<std::string, std::string>> registeredServices();

}  // namespace android::hardware::details
