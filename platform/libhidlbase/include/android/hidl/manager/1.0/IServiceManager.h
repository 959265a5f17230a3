#pragma once

#include <cstdint>
#include <functional>

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

namespace android::hidl::manager::V1_0 {

// The hardware service manager: finds services by (interface descriptor,
// instance name). The daemon `hwservicemanager` implements it; clients reach
// it through defaultServiceManager().
//
// Thread rule: every method may be called from any thread, concurrently.
// Lifetime rule: a registration lasts until it is replaced, its registrant
// removes it (tryUnregister) or its service's process dies.
struct IServiceManager : public ::android::hidl::base::V1_0::IBase {
    // "android.hidl.manager@1.0::IServiceManager"
    static const char* descriptor;

    // One registration, for debug tools.
    struct InstanceDebugInfo {
        ::android::hardware::hidl_string interfaceName;
        ::android::hardware::hidl_string instanceName;
        int32_t pid = 0;
        uint32_t uid = 0;
    };

    using list_cb = std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    using listByInterface_cb =
            std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    using debugDump_cb = std::function<void(const ::android::hardware::hidl_vec<InstanceDebugInfo>&)>;

    bool isRemote() const override { return false; }

    // The service registered as `name` under `fqName`; null when none.
    virtual ::android::hardware::Return<::android::sp<::android::hidl::base::V1_0::IBase>> get(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name) = 0;
    // Registers `service` as `name` under every descriptor of its interface
    // chain. False when the caller may not register it or the service cannot
    // be asked for its chain.
    virtual ::android::hardware::Return<bool> add(const ::android::hardware::hidl_string& name,
                                                  const ::android::sp<::android::hidl::base::V1_0::IBase>& service) = 0;
    // Every registration as "fqName/name", sorted.
    virtual ::android::hardware::Return<void> list(list_cb _hidl_cb) = 0;
    // The instance names registered under `fqName`, sorted.
    virtual ::android::hardware::Return<void> listByInterface(const ::android::hardware::hidl_string& fqName,
                                                              listByInterface_cb _hidl_cb) = 0;
    // Tells `callback` of every registration of `fqName` (and `name`, unless
    // it is empty): those that exist now at once as preexisting, later ones as
    // they happen. False for a null callback or an empty fqName.
    virtual ::android::hardware::Return<bool> registerForNotifications(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
            const ::android::sp<IServiceNotification>& callback) = 0;
    // Ends what registerForNotifications(fqName, name, callback) began; false
    // when there was no such request.
    virtual ::android::hardware::Return<bool> unregisterForNotifications(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
            const ::android::sp<IServiceNotification>& callback) = 0;
    // Every registration with its registrant's pid and uid.
    virtual ::android::hardware::Return<void> debugDump(debugDump_cb _hidl_cb) = 0;
    // Removes the registration of `service` as `name` that includes `fqName`,
    // under every descriptor it was made for; a registration it had replaced
    // answers again. Only the process that made it may remove it: any other
    // caller gets EX_SECURITY. False when `service` is not registered so.
    virtual ::android::hardware::Return<bool> tryUnregister(
            const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
            const ::android::sp<::android::hidl::base::V1_0::IBase>& service) = 0;

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;

    static ::android::hardware::Return<::android::sp<IServiceManager>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emitError = false);
};

}  // namespace android::hidl::manager::V1_0
