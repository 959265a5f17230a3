#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>

#include <utility>

#include <camres/hidl/Stub.h>
#include <hidl/HidlTransportSupport.h>


#include "Methods.h"

namespace vendor::tavro::hardware::camera::camResource::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BnHwBase;

BnHwHwCameraResourceService::BnHwHwCameraResourceService(const sp<IHwCameraResourceService>& _hidl_impl)
    : BnHwBase(_hidl_impl, "vendor.tavro.hardware.camera.camResource@1.0", "IHwCameraResourceService"),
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

// Server statics of codes 1 to 7, in code order.
constexpr ::camres::hidl::StubHandler kHandlers[] = {
    &BnHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat,
    &BnHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat,
    &BnHwHwCameraResourceService::_hidl_getCopybitOutUsage,
    &BnHwHwCameraResourceService::_hidl_jpegencode,
    &BnHwHwCameraResourceService::_hidl_copybit,
    &BnHwHwCameraResourceService::_hidl_jpegOpenClient,
    &BnHwHwCameraResourceService::_hidl_jpegCloseClient,
};

}  // namespace

status_t BnHwHwCameraResourceService::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    return ::camres::hidl::dispatch(this, kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, std::move(_hidl_cb));
}

// ---- Server statics of the methods introduced by 1.0 ----

status_t BnHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::IsCopybitSupportedOutFormat::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

status_t BnHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::GetCopybitDefaultOutFormat::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

status_t BnHwHwCameraResourceService::_hidl_getCopybitOutUsage(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::GetCopybitOutUsage::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

status_t BnHwHwCameraResourceService::_hidl_jpegencode(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::Jpegencode::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

status_t BnHwHwCameraResourceService::_hidl_copybit(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::Copybit::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

status_t BnHwHwCameraResourceService::_hidl_jpegOpenClient(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::JpegOpenClient::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

status_t BnHwHwCameraResourceService::_hidl_jpegCloseClient(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return detail::JpegCloseClient::server(_hidl_this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

namespace {

// Lets the runtime make a stub for any in-process 1.0 object while the
// library is loaded.
__attribute__((constructor)) void onLibraryLoad() {
    ::camres::hidl::registerStubConstructor<BnHwHwCameraResourceService, IHwCameraResourceService>();
}

__attribute__((destructor)) void onLibraryUnload() {
    ::camres::hidl::unregisterStubConstructor<IHwCameraResourceService>();
}

}  // namespace

}  // namespace vendor::tavro::hardware::camera::camResource::V1_0
