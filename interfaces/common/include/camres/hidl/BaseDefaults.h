#pragma once

// The default base-method bodies of an interface class, written once for all
// interfaces: each interface's ten base methods are one line each.
//
//   const InterfaceIdentity<2> kIdentity{{&IFoo::descriptor, &IBase::descriptor},
//                                        {kHashFoo, kIBaseHash}};
//   Return<void> IFoo::interfaceChain(interfaceChain_cb cb) { return kIdentity.interfaceChain(cb); }
//   Return<void> IFoo::ping() { return defaults::ping(); }
//
// Thread rule: stateless; any thread, also concurrently. Lifetime rule: the
// lists handed to a callback live for that callback only.

#include <array>
#include <cstddef>
#include <cstdint>

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/misc.h>

namespace camres::hidl {

// The identity of one interface version: its descriptor chain and digest
// chain, the interface itself first and IBase last. The descriptors are held
// as the addresses of the `descriptor` members and read on every call.
template <size_t N>
struct InterfaceIdentity {
    std::array<const char* const*, N> descriptors;
    std::array<const uint8_t*, N> digests;

    // Calls `cb` once with the N descriptors in chain order.
    ::android::hardware::Return<void> interfaceChain(
            const ::android::hidl::base::V1_0::IBase::interfaceChain_cb& cb) const {
        ::android::hardware::hidl_vec<::android::hardware::hidl_string> chain(N);
        for (size_t i = 0; i < N; ++i) chain[i] = *descriptors[i];
        if (cb) cb(chain);
        return ::android::hardware::Void();
    }

    // Calls `cb` once with the first descriptor.
    ::android::hardware::Return<void> interfaceDescriptor(
            const ::android::hidl::base::V1_0::IBase::interfaceDescriptor_cb& cb) const {
        if (cb) cb(::android::hardware::hidl_string(*descriptors[0]));
        return ::android::hardware::Void();
    }

    // Calls `cb` once with the N 32-byte digests in chain order.
    ::android::hardware::Return<void> getHashChain(
            const ::android::hidl::base::V1_0::IBase::getHashChain_cb& cb) const {
        ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain(N);
        for (size_t i = 0; i < N; ++i) chain[i] = ::android::hardware::hidl_array<uint8_t, 32>(digests[i]);
        if (cb) cb(chain);
        return ::android::hardware::Void();
    }
};

// The stateless defaults. None fails; an empty callback is not called.
namespace defaults {

// Writes nothing to the handle.
inline ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle&,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&) {
    return ::android::hardware::Void();
}

inline ::android::hardware::Return<void> setHALInstrumentation() { return ::android::hardware::Void(); }

inline ::android::hardware::Return<void> ping() { return ::android::hardware::Void(); }

// An in-process object never dies on its own, so nothing is registered; the
// answer only says whether there was a recipient.
inline ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t) {
    return recipient != nullptr;
}

inline ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {
    return recipient != nullptr;
}

// No pid, no address, a 64-bit process.
inline ::android::hardware::Return<void> getDebugInfo(
        const ::android::hidl::base::V1_0::IBase::getDebugInfo_cb& cb) {
    ::android::hidl::base::V1_0::DebugInfo info;
    info.pid = -1;
    info.ptr = 0;
    info.arch = ::android::hidl::base::V1_0::DebugInfo::Architecture::IS_64BIT;
    if (cb) cb(info);
    return ::android::hardware::Void();
}

// Runs the sysprop callbacks synchronously on the calling thread.
inline ::android::hardware::Return<void> notifySyspropsChanged() {
    ::android::report_sysprop_change();
    return ::android::hardware::Void();
}

}  // namespace defaults
}  // namespace camres::hidl
