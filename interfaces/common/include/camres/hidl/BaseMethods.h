#pragma once

// The ten base methods of an interface, proxy or passthrough class, written
// once: each is handed to the same method of a helper object that answers
// them (BaseDefaults, ProxyBaseCalls, a passthrough's calls).
//
//   CAMRES_BASE_METHODS(IFoo, kBaseDefaults)
//   CAMRES_BASE_METHODS(BpHwFoo, (ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))
//
// The class declares the ten members out of line (as on the device); the
// macro writes their one-line bodies. `calls` is an expression evaluated on
// every call, in the scope of the member.

#include <cstdint>
#include <utility>

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>

#define CAMRES_BASE_METHODS(Class, calls)                                                                      \
    ::android::hardware::Return<void> Class::interfaceChain(interfaceChain_cb _hidl_cb) {                      \
        return calls.interfaceChain(std::move(_hidl_cb));                                                      \
    }                                                                                                          \
    ::android::hardware::Return<void> Class::debug(                                                            \
            const ::android::hardware::hidl_handle& fd,                                                        \
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) {                  \
        return calls.debug(fd, options);                                                                       \
    }                                                                                                          \
    ::android::hardware::Return<void> Class::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {            \
        return calls.interfaceDescriptor(std::move(_hidl_cb));                                                 \
    }                                                                                                          \
    ::android::hardware::Return<void> Class::getHashChain(getHashChain_cb _hidl_cb) {                          \
        return calls.getHashChain(std::move(_hidl_cb));                                                        \
    }                                                                                                          \
    ::android::hardware::Return<void> Class::setHALInstrumentation() { return calls.setHALInstrumentation(); } \
    ::android::hardware::Return<bool> Class::linkToDeath(                                                      \
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {      \
        return calls.linkToDeath(recipient, cookie);                                                           \
    }                                                                                                          \
    ::android::hardware::Return<void> Class::ping() { return calls.ping(); }                                   \
    ::android::hardware::Return<void> Class::getDebugInfo(getDebugInfo_cb _hidl_cb) {                          \
        return calls.getDebugInfo(std::move(_hidl_cb));                                                        \
    }                                                                                                          \
    ::android::hardware::Return<void> Class::notifySyspropsChanged() { return calls.notifySyspropsChanged(); } \
    ::android::hardware::Return<bool> Class::unlinkToDeath(                                                    \
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {                       \
        return calls.unlinkToDeath(recipient);                                                                 \
    }
