#pragma once

// The shared parts of every stub: dispatch of the interface codes and the
// load-time entry of the stub constructor (the constructor and destructor
// steps are BnHwBase::adoptSettingsOnRecord and leaveStubCache).
//
// Thread rule: dispatch keeps no state and takes no lock; the cache and the
// constructor map take their own mutexes. Lifetime rule: nothing here holds
// a reference beyond the call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Static.h>
#include <hidl/Status.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace camres::hidl {

// The server static of one interface code.
using StubHandler = ::android::status_t (*)(::android::hidl::base::V1_0::BnHwBase* stub,
                                            const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply,
                                            ::android::hardware::IBinder::TransactCallback cb);

// True when codes[i] is i + 1 throughout: a handler table written in the
// order of these codes then serves each code with its own method.
template <size_t N>
constexpr bool isInCodeOrder(const uint32_t (&codes)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (codes[i] != i + 1) return false;
    }
    return true;
}

// Codes 1 to N go to handlers[code - 1] with `cb`; a handler's
// UNEXPECTED_NULL becomes an EX_NULL_POINTER status record appended to the
// reply (the result of that write is returned). Every other code goes to
// BnHwBase::onTransact, whose result comes back unchanged. The flags are
// only the base's business.
template <size_t N>
::android::status_t dispatch(::android::hidl::base::V1_0::BnHwBase* stub, const StubHandler (&handlers)[N],
                             uint32_t code, const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply,
                             uint32_t flags, ::android::hardware::IBinder::TransactCallback cb) {
    if (code >= 1 && code <= N) {
        const ::android::status_t err = handlers[code - 1](stub, data, reply, std::move(cb));
        if (err != ::android::UNEXPECTED_NULL) return err;
        return ::android::hardware::writeToParcel(
                ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_NULL_POINTER), reply);
    }
    return stub->::android::hidl::base::V1_0::BnHwBase::onTransact(code, data, reply, flags, std::move(cb));
}

// Enters, under I's descriptor, the constructor of a Stub for an object of
// I. The runtime hands the constructor the object as an IBase*.
template <typename Stub, typename I>
void registerStubConstructor() {
    ::android::hardware::details::getBnConstructorMap().set(
            std::string(I::descriptor), [](void* object) -> ::android::sp<::android::hardware::IBinder> {
                ::android::sp<I> impl = static_cast<I*>(static_cast<::android::hidl::base::V1_0::IBase*>(object));
                return ::android::sp<::android::hardware::IBinder>(new Stub(impl));
            });
}

template <typename I>
void unregisterStubConstructor() {
    ::android::hardware::details::getBnConstructorMap().erase(std::string(I::descriptor));
}

}  // namespace camres::hidl
