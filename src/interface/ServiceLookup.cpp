/*
 * Finds, publishes and watches the service through the platform's service manager, with the
 * interface's descriptor as the common key. Both lookups share one helper, which gets an untyped
 * base object from the HIDL runtime and turns it into the typed interface. A remote object gets a
 * proxy around its binder, while an in-process one is cast and returned as it is. Failure reaches
 * the caller as a null pointer, a false or a status.
 */
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace {

// The lookup shared by getService and tryGetService; they differ only in
// `retry`.
sp<IHwCameraResourceService> getServiceInternal(const std::string& instance, bool retry, bool getStub) {
    sp<IBase> base;
    {
        const std::string descriptor(IHwCameraResourceService::descriptor);
        base = ::android::hardware::details::getRawServiceInternal(descriptor, instance, retry, getStub);
    }
    if (base == nullptr) return nullptr;
    if (base->isRemote()) {
        // The lookup was asked for this descriptor and answers only with what
        // is registered under it, so no interface check here.
        sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(base.get());
        // Each remote lookup makes a new proxy. Death recipients are listed per proxy, so a
        // recipient must be unlinked through the proxy it was linked on.
        return sp<IHwCameraResourceService>(new BpHwHwCameraResourceService(binder));
    }
    ::android::hardware::Return<sp<IHwCameraResourceService>> cast = IHwCameraResourceService::castFrom(base, false);
    // Ends the process if the Return carries a failure; an ok Return holding null passes and
    // becomes a null result.
    cast.onValueRetrieval();
    return cast;
}

}  // namespace

// Without retry the runtime does not wait for a service that is still starting, so null can mean
// "not yet".
sp<IHwCameraResourceService> IHwCameraResourceService::tryGetService(const std::string& serviceName, bool getStub) {
    return getServiceInternal(serviceName, false, getStub);
}

// With retry the runtime may block until a declared service comes up.
sp<IHwCameraResourceService> IHwCameraResourceService::getService(const std::string& serviceName, bool getStub) {
    return getServiceInternal(serviceName, true, getStub);
}

::android::status_t IHwCameraResourceService::registerAsService(const std::string& serviceName) {
    // If the caller holds no strong reference, this one is the first, and the object dies with it
    // unless the registration kept its own.
    const sp<IBase> self(this);
    return ::android::hardware::details::registerAsServiceInternal(self, serviceName);
}

bool IHwCameraResourceService::registerForNotifications(const std::string& serviceName,
                                                        const sp<IServiceNotification>& notification) {
    const sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr) return false;
    ::android::hardware::Return<bool> answer =
            manager->registerForNotifications(hidl_string(descriptor), hidl_string(serviceName), notification);
    // The status is tested first because reading the value of a failed Return would end the
    // process.
    return answer.isOk() && static_cast<bool>(answer);
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
