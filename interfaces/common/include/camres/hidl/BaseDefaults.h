#pragma once

// The default base-method bodies of an interface class, written once for all
// interfaces. BaseDefaults<N> answers all ten base methods, so an interface
// hands them over in one line (see BaseMethods.h):
//
//   constexpr auto kBaseDefaults = baseDefaults({&IFoo::descriptor, &IBase::descriptor},
//                                               {kHashFoo, kIBaseHash});
//   CAMRES_BASE_METHODS(IFoo, kBaseDefaults)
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
inline ::android::hardware::Return<void> debug(const ::android::hardware::hidl_handle&,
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
inline ::android::hardware::Return<void> getDebugInfo(const ::android::hidl::base::V1_0::IBase::getDebugInfo_cb& cb) {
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

// The ten base answers of an in-process object that overrides none of them:
// its identity's chain, descriptor and digests, and the stateless defaults.
template <size_t N>
struct BaseDefaults : InterfaceIdentity<N> {
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) const {
        return defaults::debug(fd, options);
    }
    ::android::hardware::Return<void> setHALInstrumentation() const { return defaults::setHALInstrumentation(); }
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) const {
        return defaults::linkToDeath(recipient, cookie);
    }
    ::android::hardware::Return<void> ping() const { return defaults::ping(); }
    ::android::hardware::Return<void> getDebugInfo(
            const ::android::hidl::base::V1_0::IBase::getDebugInfo_cb& cb) const {
        return defaults::getDebugInfo(cb);
    }
    ::android::hardware::Return<void> notifySyspropsChanged() const { return defaults::notifySyspropsChanged(); }
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) const {
        return defaults::unlinkToDeath(recipient);
    }
};

// The defaults of an interface whose chain is `descriptors` (addresses of
// the `descriptor` members) with the digests `digests`, both in chain order,
// the interface first and IBase last.
template <size_t N>
constexpr BaseDefaults<N> baseDefaults(const char* const* const (&descriptors)[N], const uint8_t* const (&digests)[N]) {
    BaseDefaults<N> out{};
    for (size_t i = 0; i < N; ++i) {
        out.descriptors[i] = descriptors[i];
        out.digests[i] = digests[i];
    }
    return out;
}

}  // namespace camres::hidl
