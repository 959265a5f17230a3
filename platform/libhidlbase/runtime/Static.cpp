#include <hidl/Static.h>

namespace android::hardware::details {

// All three live on the heap and are never destroyed: libraries register and
// unregister their constructors from load and unload hooks, and stubs leave
// the cache from their destructors, any of which may run during process exit
// after this library's own static objects would have been torn down.

BnConstructorMap& getBnConstructorMap() {
    static BnConstructorMap* map = new BnConstructorMap;
    return *map;
}

BsConstructorMap& getBsConstructorMap() {
    static BsConstructorMap* map = new BsConstructorMap;
    return *map;
}

ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>& gBnMap =
        *new ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>;

}  // namespace android::hardware::details
