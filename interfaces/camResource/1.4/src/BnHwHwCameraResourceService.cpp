#include <vendor/tavro/hardware/camera/camResource/1.4/BnHwHwCameraResourceService.h>

#include <utility>

#include <camres/hidl/Stub.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BnHwHwCameraResourceService.h>

#include "Methods.h"

namespace vendor::tavro::hardware::camera::camResource::V1_4 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BnHwBase;

BnHwHwCameraResourceService::BnHwHwCameraResourceService(const sp<IHwCameraResourceService>& _hidl_impl)
    : BnHwBase(_hidl_impl, "vendor.tavro.hardware.camera.camResource@1.4", "IHwCameraResourceService"),
      _hidl_mImpl(_hidl_impl) {
    const auto prio = ::android::hardware::details::getMinSchedulerPolicy(_hidl_impl);
    mSchedPolicy = prio.first;
    mSchedPriority = prio.second;
    setRequestingSid(::android::hardware::details::getRequestingSid(_hidl_impl));
}

BnHwHwCameraResourceService::~BnHwHwCameraResourceService() {
    ::camres::hidl::leaveStubCache(_hidl_mImpl.get(), this);
}

namespace {

// Server statics of codes 1 to 15, in code order.
constexpr ::camres::hidl::StubHandler kHandlers[] = {
    &V1_0::BnHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat,
    &V1_0::BnHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat,
    &V1_0::BnHwHwCameraResourceService::_hidl_getCopybitOutUsage,
    &V1_0::BnHwHwCameraResourceService::_hidl_jpegencode,
    &V1_0::BnHwHwCameraResourceService::_hidl_copybit,
    &V1_0::BnHwHwCameraResourceService::_hidl_jpegOpenClient,
    &V1_0::BnHwHwCameraResourceService::_hidl_jpegCloseClient,
    &V1_1::BnHwHwCameraResourceService::_hidl_connect,
    &V1_1::BnHwHwCameraResourceService::_hidl_disconnect,
    &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoQueryCap,
    &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoInit,
    &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoProcess,
    &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoDeinit,
    &V1_3::BnHwHwCameraResourceService::_hidl_getORBService,
    &BnHwHwCameraResourceService::_hidl_getMatcherService,
};

}  // namespace

status_t BnHwHwCameraResourceService::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    return ::camres::hidl::dispatch(this, kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, std::move(_hidl_cb));
}

// ---- Server statics of the methods introduced by 1.4 ----

status_t BnHwHwCameraResourceService::_hidl_getMatcherService(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::GetMatcherService::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

namespace {

// Lets the runtime make a stub for any in-process 1.4 object while the
// library is loaded.
__attribute__((constructor)) void onLibraryLoad() {
    ::camres::hidl::registerStubConstructor<BnHwHwCameraResourceService, IHwCameraResourceService>();
}

__attribute__((destructor)) void onLibraryUnload() {
    ::camres::hidl::unregisterStubConstructor<IHwCameraResourceService>();
}

}  // namespace

}  // namespace vendor::tavro::hardware::camera::camResource::V1_4
