#include <hidl/HidlTransportUtils.h>

#include <cstdio>
#include <cstring>

namespace android::hardware::details {

using ::android::hidl::base::V1_0::IBase;

// Every object is an IBase, so that cast needs no question to the object; any
// other needs its interface chain, which for a remote object is a transaction
// that may fail. A failure is handed back in the Return, not mistaken for
// "not castable": the caller decides what an unreachable object means.
Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError) {
    if (interface == nullptr || castTo == nullptr) return false;
    if (std::strcmp(castTo, IBase::descriptor) == 0) return true;

    bool found = false;
    Return<void> ret = interface->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        for (const hidl_string& descriptor : chain) {
            if (descriptor == castTo) {
                found = true;
                break;
            }
        }
    });
    if (!ret.isOk()) {
        if (emitError) {
            std::fprintf(stderr, "canCastInterface: no interface chain to look for %s: %s\n", castTo,
                         ret.description().c_str());
        }
        return Return<bool>(ret.getStatus());
    }
    return found;
}

std::string getDescriptor(IBase* interface) {
    if (interface == nullptr) return "";
    std::string descriptor;
    Return<void> ret = interface->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.str(); });
    return ret.isOk() ? descriptor : "";
}

}  // namespace android::hardware::details
