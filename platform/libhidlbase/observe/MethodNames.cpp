// The method names this library knows: the base interface's and the service
// manager's, whose codes it defines, and the camera-resource service's, whose
// codes are fixed by its frozen definitions (every version keeps the codes of
// the ones before). Other interfaces are named by code.

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/MethodNames.h>

#include "observe/MethodTable.h"
#include "lookup/ManagerInterfaces.h"

namespace android::hardware::details {
namespace {

// One known method, keyed by package, interface and code. The string views point at literals, so
// views copied out of a row stay valid for the life of the process.
struct MethodRow {
    // Without the version, since splitDescriptor cuts the descriptor at '@'; a row that carried
    // one would never match.
    std::string_view package;
    std::string_view interface;
    uint32_t code;
    std::string_view name;
};

namespace base = ::android::hidl::base::V1_0;
namespace manager = ::android::hidl::manager::V1_0::detail;

constexpr std::string_view kBase = "android.hidl.base";
constexpr std::string_view kManager = "android.hidl.manager";
constexpr std::string_view kCamera = "vendor.tavro.hardware.camera.camResource";

// Both lookups scan this table from top to bottom. Row order matters only if two rows share
// package, interface and code: methodName then returns the first.
constexpr MethodRow kMethods[] = {
        {kBase, "IBase", base::kInterfaceChainTransaction, "interfaceChain"},
        {kBase, "IBase", base::kDebugTransaction, "debug"},
        {kBase, "IBase", base::kInterfaceDescriptorTransaction, "interfaceDescriptor"},
        {kBase, "IBase", base::kGetHashChainTransaction, "getHashChain"},
        {kBase, "IBase", base::kSetHALInstrumentationTransaction, "setHALInstrumentation"},
        {kBase, "IBase", base::kPingTransaction, "ping"},
        {kBase, "IBase", base::kGetDebugInfoTransaction, "getDebugInfo"},
        {kBase, "IBase", base::kNotifySyspropsChangedTransaction, "notifySyspropsChanged"},

        {kManager, "IServiceManager", manager::kGetTransaction, "get"},
        {kManager, "IServiceManager", manager::kAddTransaction, "add"},
        {kManager, "IServiceManager", manager::kListTransaction, "list"},
        {kManager, "IServiceManager", manager::kListByInterfaceTransaction, "listByInterface"},
        {kManager, "IServiceManager", manager::kRegisterForNotificationsTransaction, "registerForNotifications"},
        {kManager, "IServiceManager", manager::kDebugDumpTransaction, "debugDump"},
        {kManager, "IServiceManager", manager::kUnregisterForNotificationsTransaction, "unregisterForNotifications"},
        {kManager, "IServiceNotification", manager::kOnRegistrationTransaction, "onRegistration"},

        {kCamera, "IHwCameraResourceService", 1, "isCopybitSupportedOutFormat"},
        {kCamera, "IHwCameraResourceService", 2, "getCopybitDefaultOutFormat"},
        {kCamera, "IHwCameraResourceService", 3, "getCopybitOutUsage"},
        {kCamera, "IHwCameraResourceService", 4, "jpegencode"},
        {kCamera, "IHwCameraResourceService", 5, "copybit"},
        {kCamera, "IHwCameraResourceService", 6, "jpegOpenClient"},
        {kCamera, "IHwCameraResourceService", 7, "jpegCloseClient"},
        {kCamera, "IHwCameraResourceService", 8, "connect"},
        {kCamera, "IHwCameraResourceService", 9, "disconnect"},
        {kCamera, "IHwCameraResourceService", 10, "offLineAlgoQueryCap"},
        {kCamera, "IHwCameraResourceService", 11, "offLineAlgoInit"},
        {kCamera, "IHwCameraResourceService", 12, "offLineAlgoProcess"},
        {kCamera, "IHwCameraResourceService", 13, "offLineAlgoDeinit"},
        {kCamera, "IHwCameraResourceService", 14, "getORBService"},
        {kCamera, "IHwCameraResourceService", 15, "getMatcherService"},
        {kCamera, "IHwCameraResourceService", 16, "createAlgoService"},
        {kCamera, "IHwCameraResourceService", 17, "getDceService"},
};

}  // namespace

void splitDescriptor(std::string_view descriptor, std::string_view* package, std::string_view* interface) {
    *package = {};
    *interface = {};
    const size_t at = descriptor.find('@');
    const size_t colons = descriptor.find("::");
    if (at == std::string_view::npos || colons == std::string_view::npos || colons < at) return;
    *package = descriptor.substr(0, at);
    *interface = descriptor.substr(colons + 2);
}

// Matches the whole name, case included, and returns keys in table order; an unknown name gives an
// empty vector. A base method such as "ping" comes back under IBase only, although methodName
// accepts its code under any descriptor.
std::vector<MethodKey> methodsNamed(std::string_view name) {
    std::vector<MethodKey> found;
    for (const MethodRow& row : kMethods) {
        if (row.name == name) found.push_back(MethodKey{row.package, row.interface, row.code});
    }
    return found;
}

// Code 8 under IHwCameraResourceService in the camera package gives "connect", whatever the
// version in the descriptor. The result points into the table, not into the descriptor.
std::string_view methodName(std::string_view descriptor, uint32_t code) {
    // The base interface's methods have their codes in every interface.
    const bool base = code >= IBinder::FIRST_RESERVED_TRANSACTION;
    std::string_view package, interface;
    // A descriptor that does not split leaves both views empty. They equal no row's, so only
    // reserved codes can still be named.
    splitDescriptor(descriptor, &package, &interface);
    for (const MethodRow& row : kMethods) {
        // A code alone does not identify a method, as interfaces number theirs independently; this
        // cheap test just spares most string compares.
        if (row.code != code) continue;
        // && binds tighter than ?:, so a reserved code needs only the base package, while others
        // need interface and package both.
        if (base ? row.package == kBase : row.interface == interface && row.package == package) return row.name;
    }
    return {};
}

}  // namespace android::hardware::details
