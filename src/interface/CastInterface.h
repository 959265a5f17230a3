#pragma once

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportUtils.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6::detail {

// Converts `parent` to the interface of `Proxy` (its `Pure` type), whose
// descriptor is `descriptor`. Null converts to null. Otherwise the platform's
// canCastInterface decides: when it cannot answer, its status comes back only
// if `emitError` is set (else null with a good status); a "no" is null with a
// good status. A remote object gets a new Proxy on its binder every time, an
// in-process object comes back as itself. `parent` is taken by value: the
// call holds its own strong reference for its whole length.
template <typename Parent, typename Proxy>
::android::hardware::Return<::android::sp<typename Proxy::Pure>> castInterface(::android::sp<Parent> parent,
                                                                               const char* descriptor, bool emitError) {
    using Child = typename Proxy::Pure;
    using Result = ::android::hardware::Return<::android::sp<Child>>;

    if (parent.get() == nullptr) return Result(::android::sp<Child>(nullptr));

    ::android::hardware::Return<bool> canCast =
            ::android::hardware::details::canCastInterface(parent.get(), descriptor, emitError);
    if (!canCast.isOk()) {
        if (emitError) return Result(canCast.getStatus());
        return Result(::android::sp<Child>(nullptr));
    }
    if (!static_cast<bool>(canCast)) return Result(::android::sp<Child>(nullptr));

    if (parent->isRemote()) {
        // Never the parent's own proxy: that one speaks an older version.
        const ::android::sp<::android::hardware::IBinder> binder =
                ::android::hardware::getOrCreateCachedBinder(parent.get());
        return Result(::android::sp<Child>(new Proxy(binder)));
    }
    // The check said the object implements Child, so the downcast holds.
    return Result(::android::sp<Child>(static_cast<Child*>(parent.get())));
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6::detail
