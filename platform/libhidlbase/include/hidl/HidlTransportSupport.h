#pragma once

#include <cstddef>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>

namespace android::hardware {

// Sets the size of this process's binder thread pool (before it starts).
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
// The calling thread serves binder transactions until the process ends.
void joinRpcThreadpool();

// Settings on record per object, read by the object's stub when it is made.
// Keyed by object; an object that dies loses its settings. Returns false for a
// null or remote object.
bool setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& service, int policy, int priority);
bool setRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& service, bool requesting);

namespace details {
// (policy, priority); (0, 0) when nothing is on record.
using SchedPrio = std::pair<int, int>;
SchedPrio getMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& service);
bool getRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& service);
}  // namespace details

}  // namespace android::hardware
