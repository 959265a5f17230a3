#include "StaticRegistration.h"

#include <functional>
#include <string>

#include <hidl/Static.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using ::android::hidl::base::V1_0::IBase;

namespace {

// The runtime hands both constructors a pointer to an IHwCameraResourceService
// of this version; they do not check it. The object is held for the
// construction only: the new stub or wrapper keeps its own reference.
sp<IBinder> makeStub(void* iface) {
    sp<IHwCameraResourceService> object = static_cast<IHwCameraResourceService*>(iface);
    return new BnHwHwCameraResourceService(object);
}

sp<IBase> makePassthrough(void* iface) {
    sp<IHwCameraResourceService> object = static_cast<IHwCameraResourceService*>(iface);
    return new BsHwCameraResourceService(object);
}

}  // namespace

__attribute__((constructor)) void static_constructor() {
    getBnConstructorMap().set(std::string(IHwCameraResourceService::descriptor),
                              std::function<sp<IBinder>(void*)>(makeStub));
    getBsConstructorMap().set(std::string(IHwCameraResourceService::descriptor),
                              std::function<sp<IBase>(void*)>(makePassthrough));
}

__attribute__((destructor)) void static_destructor() {
    getBnConstructorMap().erase(std::string(IHwCameraResourceService::descriptor));
    getBsConstructorMap().erase(std::string(IHwCameraResourceService::descriptor));
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
