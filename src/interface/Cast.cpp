/*
 * Turns a handle to an older camResource interface, or a bare IBase, into a 1.6 handle. Overloads
 * taking an older or base handle go through one template into castInterface, which asks the object
 * itself whether it implements 1.6; the 1.6 overload hands its argument straight back. A good
 * status alone does not prove the cast worked, so callers must also test the handle for null.
 */
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>

#include "CastInterface.h"

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::sp;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

namespace {

// Parent is deduced from the handle's static type and must be a base of the 1.6 interface, or the
// static_cast in castInterface does not compile.
template <typename Parent>
Return<sp<IHwCameraResourceService>> castFromParent(const sp<Parent>& parent, bool emitError) {
    // The descriptor is the 1.6 one whatever Parent is: an object whose chain starts at 1.5 never
    // names it, so the result is null.
    return detail::castInterface<Parent, BpHwHwCameraResourceService>(parent, IHwCameraResourceService::descriptor,
                                                                      emitError);
}

}  // namespace

// Already a 1.6 handle: nothing to check, the flag has nothing to report.
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(const sp<IHwCameraResourceService>& parent,
                                                                        bool /* emitError */) {
    // A null handle passes through as null, and a remote one keeps its existing proxy.
    return parent;
}

Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
        const sp<V1_5::IHwCameraResourceService>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
        const sp<V1_4::IHwCameraResourceService>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
        const sp<V1_3::IHwCameraResourceService>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
        const sp<V1_2::IHwCameraResourceService>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
        const sp<V1_1::IHwCameraResourceService>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
        const sp<V1_0::IHwCameraResourceService>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}
// IBase tells nothing of the version at compile time, so the answer rests wholly on the runtime
// check.
Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(const sp<IBase>& parent, bool emitError) {
    return castFromParent(parent, emitError);
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
