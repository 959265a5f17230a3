#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>

#include <utility>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <hwbinder/Parcel.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BnHwHwCameraResourceService.h>

#include "../interface/Identity.h"

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_ERROR;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService;

namespace {

constexpr const char* kGetDceServiceServerTrace = "HIDL::IHwCameraResourceService::getDceService::server";

using Handler = status_t (*)(BnHwBase*, const Parcel&, Parcel*, IBinder::TransactCallback);

// Handlers of codes 1 to 17, indexed by code - 1.
constexpr Handler kHandlers[] = {
        &V1_0::BnHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat,  // 1
        &V1_0::BnHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat,   // 2
        &V1_0::BnHwHwCameraResourceService::_hidl_getCopybitOutUsage,           // 3
        &V1_0::BnHwHwCameraResourceService::_hidl_jpegencode,                   // 4
        &V1_0::BnHwHwCameraResourceService::_hidl_copybit,                      // 5
        &V1_0::BnHwHwCameraResourceService::_hidl_jpegOpenClient,               // 6
        &V1_0::BnHwHwCameraResourceService::_hidl_jpegCloseClient,              // 7
        &V1_1::BnHwHwCameraResourceService::_hidl_connect,                      // 8
        &V1_1::BnHwHwCameraResourceService::_hidl_disconnect,                   // 9
        &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoQueryCap,          // 10
        &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoInit,              // 11
        &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoProcess,           // 12
        &V1_2::BnHwHwCameraResourceService::_hidl_offLineAlgoDeinit,            // 13
        &V1_3::BnHwHwCameraResourceService::_hidl_getORBService,                // 14
        &V1_4::BnHwHwCameraResourceService::_hidl_getMatcherService,            // 15
        &V1_5::BnHwHwCameraResourceService::_hidl_createAlgoService,            // 16
        &BnHwHwCameraResourceService::_hidl_getDceService,                      // 17
};
constexpr uint32_t kHandlerCount = sizeof(kHandlers) / sizeof(kHandlers[0]);
static_assert(kHandlerCount == 17, "one handler per interface method");

// Calls the implementation's getDceService. On success *out is the handle
// and the status is ok; both the implementation reference and the Return are
// gone when this returns, only the handle is kept.
Status callGetDceService(BnHwBase* stub, sp<IHwDceService>* out) {
    const sp<IBase> implBase = stub->getImpl();
    // The stub serves a 1.6 implementation only, so the downcast holds.
    Return<sp<IHwDceService>> ret = static_cast<IHwCameraResourceService*>(implBase.get())->getDceService();
    // An implementation that relays to another process can fail; reading the
    // value of that Return would end this whole service process, so the
    // failure is handed back to the client instead.
    if (!ret.isOk()) return ret.getStatus();
    *out = static_cast<sp<IHwDceService>>(ret);
    return Status::ok();
}

}  // namespace

// ==== Object =================================================================

BnHwHwCameraResourceService::BnHwHwCameraResourceService(const sp<IHwCameraResourceService>& _hidl_impl)
    : BnHwBase(sp<IBase>(_hidl_impl), detail::kPackage, detail::kInterfaceName) {
    impl = _hidl_impl;
    const ::android::hardware::details::SchedPrio prio =
            ::android::hardware::details::getMinSchedulerPolicy(sp<IBase>(_hidl_impl));
    mSchedPolicy = prio.first;
    mSchedPriority = prio.second;
    setRequestingSid(::android::hardware::details::getRequestingSid(sp<IBase>(_hidl_impl)));
}

// The entry is removed only while it still denotes this stub: the platform
// may already have cached a newer stub for the same implementation, and that
// one must stay findable.
BnHwHwCameraResourceService::~BnHwHwCameraResourceService() {
    const IBase* key = impl.get();
    (void)::android::hardware::details::gBnMap.eraseIfEqual(key, wp<BHwBinder>(this));
}

// ==== Dispatch ===============================================================

status_t BnHwHwCameraResourceService::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                                 uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    if (_hidl_code < 1 || _hidl_code > kHandlerCount) {
        // Base methods and unknown codes: the base answers, flags and all.
        return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    }
    // No interface method is one-way, so the flags play no part here. The
    // handler gets the callback: nothing here calls it afterwards.
    const status_t err = kHandlers[_hidl_code - 1](this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
    if (err != UNEXPECTED_NULL) return err;
    // Appended after whatever the handler wrote; the reply is not rewound.
    return ::android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER), _hidl_reply);
}

// ==== Own base queries =======================================================

Return<void> BnHwHwCameraResourceService::ping() { return Void(); }

Return<void> BnHwHwCameraResourceService::getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) {
    DebugInfo info = {};
    info.pid = ::android::hardware::details::getPidIfSharable();
    info.ptr = ::android::hardware::details::debuggable() ? reinterpret_cast<uint64_t>(this) : 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    // Calling an empty std::function would throw out of the library.
    if (_hidl_cb) _hidl_cb(info);
    return Void();
}

// ==== getDceService (code 17) ================================================

status_t BnHwHwCameraResourceService::_hidl_getDceService(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                          Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;

    detail::halTraceBegin(kGetDceServiceServerTrace);

    // Held until after the callback, so that the binder written into the
    // reply is alive while the reply is handed over.
    sp<IHwDceService> service;
    const Status implStatus = callGetDceService(_hidl_this, &service);

    status_t status = OK;
    if (!implStatus.isOk()) {
        // The failed status record is the whole reply: the client stops
        // reading at an exception.
        status = ::android::hardware::writeToParcel(implStatus, _hidl_reply);
    } else {
        // A failed status write leaves its mark in the reply; the binder
        // write below decides the outcome.
        (void)::android::hardware::writeToParcel(Status::ok(), _hidl_reply);
        if (service == nullptr) {
            status = _hidl_reply->writeStrongBinder(nullptr);
        } else {
            const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
            status = binder == nullptr ? UNKNOWN_ERROR : _hidl_reply->writeStrongBinder(binder);
        }
    }

    // The section covers the implementation call and the reply, not the
    // callback.
    detail::halTraceEnd();

    // The callback is skipped when empty: calling it would throw out of the
    // library.
    if (status == OK && _hidl_cb) _hidl_cb(*_hidl_reply);
    return status;
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
