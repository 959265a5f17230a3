#pragma once

#include <cstddef>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlTransportUtils.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <utils/StrongPointer.h>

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

// The body of IChild::castFrom(sp<IParent>), where childIndicator is IChild's
// descriptor. Null converts to null. Otherwise canCastInterface decides: when
// it cannot answer (a remote chain query failed) the result is that failure
// if emitError is set, else null with a good status; a "no" is null. A remote
// object converts to a new BpChild on its binder, or to null when it has no
// binder (it is no proxy of this runtime): a proxy on a null binder would
// only fail later, on its first call, far from the cause. An object in this
// process converts to itself. `parent` is held for the whole call.
template <typename IChild, typename IParent, typename BpChild>
Return<sp<IChild>> castInterface(sp<IParent> parent, const char* childIndicator, bool emitError) {
    if (parent == nullptr) return sp<IChild>();
    Return<bool> castable = canCastInterface(parent.get(), childIndicator, emitError);
    if (!castable.isOk()) {
        if (emitError) return castable.getStatus();
        return sp<IChild>();
    }
    if (!static_cast<bool>(castable)) return sp<IChild>();
    if (parent->isRemote()) {
        sp<IBinder> binder = getOrCreateCachedBinder(parent.get());
        if (binder == nullptr) return sp<IChild>();
        return sp<IChild>(new BpChild(binder));
    }
    // The chain names IChild, so the object is one.
    return sp<IChild>(static_cast<IChild*>(parent.get()));
}
}  // namespace details

}  // namespace android::hardware
