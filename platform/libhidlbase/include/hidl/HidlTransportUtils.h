#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>

namespace android::hardware::details {

// Whether `interface` can be viewed as the interface `castTo`: true when its
// interface chain holds that descriptor (IBase always casts). A null object
// gives false. When the chain cannot be had (a remote object whose transaction
// fails), the Return carries that failure; with emitError a line naming it is
// also written to stderr.
Return<bool> canCastInterface(::android::hidl::base::V1_0::IBase* interface, const char* castTo,
                              bool emitError = false);

// The object's interfaceDescriptor(), or "" when it cannot be had.
std::string getDescriptor(::android::hidl::base::V1_0::IBase* interface);

}  // namespace android::hardware::details
