#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

namespace android::hidl::manager::V1_0 {

// Told by the service manager about registrations of the (interface,
// instance) pair it asked for. Implemented by clients; the manager calls it
// one-way, on the client's binder thread pool.
//
// Thread rule: onRegistration may run on any pool thread, several at once.
// Lifetime rule: the manager holds the notification through its binder until
// the client process dies; the client keeps its own reference as long as it
// wants calls.
struct IServiceNotification : public ::android::hidl::base::V1_0::IBase {
    // "android.hidl.manager@1.0::IServiceNotification"
    static const char* descriptor;

    bool isRemote() const override { return false; }

    // `fqName` was registered as `name`; `preexisting` when the registration
    // was there before the notification was asked for.
    virtual ::android::hardware::Return<void> onRegistration(const ::android::hardware::hidl_string& fqName,
                                                             const ::android::hardware::hidl_string& name,
                                                             bool preexisting) = 0;

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;

    static ::android::hardware::Return<::android::sp<IServiceNotification>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emitError = false);
};

}  // namespace android::hidl::manager::V1_0
