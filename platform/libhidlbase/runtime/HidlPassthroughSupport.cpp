#include <hidl/HidlPassthroughSupport.h>

#include <functional>
#include <string>

#include <hidl/HidlTransportUtils.h>
#include <hidl/Static.h>

namespace android::hardware::details {

using ::android::hidl::base::V1_0::IBase;

// A remote object is already as far from the caller as it can be: wrapping
// it would only add a layer. The passthrough constructor receives the
// object's IBase pointer as void*.
sp<IBase> wrapPassthroughInternal(sp<IBase> iface) {
    if (iface == nullptr || iface->isRemote()) return iface;
    std::string descriptor = getDescriptor(iface.get());
    if (descriptor.empty()) return nullptr;
    std::function<sp<IBase>(void*)> makeWrapper = getBsConstructorMap().get(descriptor);
    if (!makeWrapper) return nullptr;
    return makeWrapper(static_cast<void*>(iface.get()));
}

}  // namespace android::hardware::details
