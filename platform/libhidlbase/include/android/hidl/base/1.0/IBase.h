#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

namespace android::hidl::base::V1_0 {

// The base interface of every interface: identity, liveness and debug
// queries. Reference counted through one virtual RefBase part.
//
// The default bodies here are those of a plain IBase: a chain of one
// descriptor. Each interface overrides the identity queries with its own.
struct IBase : virtual public ::android::RefBase {
    // "android.hidl.base@1.0::IBase"
    static const char* descriptor;

    using interfaceChain_cb =
            std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string&)>;
    using getHashChain_cb =
            std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>&)>;
    using getDebugInfo_cb = std::function<void(const DebugInfo&)>;

    // True for a proxy of an object in another process.
    virtual bool isRemote() const { return false; }
    virtual ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
    virtual ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);
    virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
    virtual ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb);
    virtual ::android::hardware::Return<void> setHALInstrumentation();
    virtual ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie);
    virtual ::android::hardware::Return<void> ping();
    virtual ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
    virtual ::android::hardware::Return<void> notifySyspropsChanged();
    virtual ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient);

    virtual ~IBase() {}

    static ::android::hardware::Return<::android::sp<IBase>> castFrom(const ::android::sp<IBase>& parent,
                                                                      bool emitError = false);
};

// The published digest of the frozen definition of android.hidl.base@1.0::IBase.
extern const uint8_t kIBaseHash[32];

}  // namespace android::hidl::base::V1_0
