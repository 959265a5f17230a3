#pragma once

#include <android/hidl/base/1.0/IBase.h>

namespace android::hardware::details {

// A passthrough wrapper for an in-process object, made by the passthrough
// constructor that its interface's library registered under its descriptor.
// Null and remote objects come back unchanged; null when no constructor is
// registered or the object's descriptor cannot be had.
sp<::android::hidl::base::V1_0::IBase> wrapPassthroughInternal(sp<::android::hidl::base::V1_0::IBase> iface);

// wrapPassthroughInternal for a typed handle. The result is taken to be an I
// without a test: the registered constructor makes a wrapper of the same
// interface.
template <typename I>
sp<I> wrapPassthrough(sp<I> iface) {
    sp<::android::hidl::base::V1_0::IBase> base = iface;
    sp<::android::hidl::base::V1_0::IBase> wrapped = wrapPassthroughInternal(base);
    return sp<I>(static_cast<I*>(wrapped.get()));
}

}  // namespace android::hardware::details
