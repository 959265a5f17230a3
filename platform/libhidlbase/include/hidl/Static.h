#pragma once

#include <functional>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/ConcurrentMap.h>
#include <hwbinder/Binder.h>

namespace android::hardware::details {

// Descriptor -> function that makes a stub for an object of that interface
// (given a pointer to it). Filled by each interface library when it loads.
using BnConstructorMap = ConcurrentMap<std::string, std::function<sp<IBinder>(void*)>>;
// Descriptor -> function that makes a passthrough wrapper for an object.
using BsConstructorMap = ConcurrentMap<std::string, std::function<sp<::android::hidl::base::V1_0::IBase>(void*)>>;

BnConstructorMap& getBnConstructorMap();
BsConstructorMap& getBsConstructorMap();

// The stub cache: implementation -> its stub, held weakly so that the cache
// never keeps a stub alive. A stub leaves it when destroyed (eraseIfEqual).
// Never destroyed, so stubs that die during process exit can still use it.
extern ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>& gBnMap;

}  // namespace android::hardware::details
