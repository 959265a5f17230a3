#pragma once

// Defines, in one line each, what a library IHwCameraResourceService 1.N
// (N = 0 to 5) exports, over the method lists of CameraResourceMethods.h:
//
//   namespace vendor::tavro::hardware::camera::camResource::V1_5 {
//   CAMRES_DEFINE_CAMERA_RESOURCE_BASE(5)    // IHwCameraResourceService.cpp
//   CAMRES_DEFINE_CAMERA_RESOURCE_PROXY(5)   // BpHwHwCameraResourceService.cpp
//   CAMRES_DEFINE_CAMERA_RESOURCE_STUB(5)    // BnHwHwCameraResourceService.cpp
//   }
//
// Only the methods 1.N introduced get their own client and server statics
// (the two halves of one Call, see Call.h); every older method is served and
// forwarded through the statics of the version that introduced it, by name
// (V1_M::BpHwHwCameraResourceService::_hidl_<method> and the Bn one), so the
// translation unit must see the proxy or stub headers of 1.0 to 1.N-1 and the
// record fields and interface traits of the values 1.N introduced. Each
// version's descriptor and digest stay next to the macro, written out.

#include <cstdint>
#include <utility>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <camres/hidl/BaseDefaults.h>
#include <camres/hidl/BaseMethods.h>
#include <camres/hidl/Call.h>
#include <camres/hidl/CameraResourceMethods.h>
#include <camres/hidl/ProxyBaseCalls.h>
#include <camres/hidl/Stub.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

// "vendor.tavro.hardware.camera.camResource@1.<minor>"
#define CAMRES_DETAIL_PACKAGE(minor) "vendor.tavro.hardware.camera.camResource@1." #minor

// `, a, b` for (a, b), nothing for ().
#define CAMRES_DETAIL_AFTER_COMMA(...) __VA_OPT__(, ) __VA_ARGS__

// The call of one row: its code, member pointer and trace name.
#define CAMRES_DETAIL_CALL(version, code, method) \
    ::camres::hidl::Call<code, &version::IHwCameraResourceService::method, "IHwCameraResourceService::" #method>

// ---- Interface class: the base methods answer with the defaults -------------

#define CAMRES_DETAIL_DESCRIPTOR(version) &version::IHwCameraResourceService::descriptor,
#define CAMRES_DETAIL_DIGEST(version) version::kHash##version,

// The ten base methods of IHwCameraResourceService 1.<minor>: chain and
// digests of 1.<minor> down to 1.0, then IBase; the stateless defaults.
#define CAMRES_DEFINE_CAMERA_RESOURCE_BASE(minor)                                                                 \
    namespace {                                                                                                   \
    constexpr auto kBaseDefaults = ::camres::hidl::baseDefaults(                                                  \
            {CAMRES_CHAIN_V1_##minor(CAMRES_DETAIL_DESCRIPTOR) & ::android::hidl::base::V1_0::IBase::descriptor}, \
            {CAMRES_CHAIN_V1_##minor(CAMRES_DETAIL_DIGEST)::android::hidl::base::V1_0::kIBaseHash});              \
    }                                                                                                             \
    CAMRES_BASE_METHODS(IHwCameraResourceService, kBaseDefaults)

// ---- Proxy -------------------------------------------------------------------

// Client static of a method this version introduced.
#define CAMRES_DETAIL_PROXY_STATIC(version, code, method, Ret, params, args)                                 \
    Ret BpHwHwCameraResourceService::_hidl_##method(                                                         \
            ::android::hardware::IInterface* _hidl_this,                                                     \
            ::android::hardware::details::HidlInstrumentor* CAMRES_DETAIL_AFTER_COMMA params) {              \
        return CAMRES_DETAIL_CALL(version, code, method)::client(_hidl_this CAMRES_DETAIL_AFTER_COMMA args); \
    }

// Interface method: through the static of the version that introduced it.
#define CAMRES_DETAIL_PROXY_METHOD(version, code, method, Ret, params, args)                                    \
    Ret BpHwHwCameraResourceService::method params {                                                            \
        return version::BpHwHwCameraResourceService::_hidl_##method(this, this CAMRES_DETAIL_AFTER_COMMA args); \
    }

// BpHwHwCameraResourceService of 1.<minor>: constructor, the client statics
// of the methods 1.<minor> introduced, the base methods as remote calls and
// every interface method of 1.0 to 1.<minor>.
#define CAMRES_DEFINE_CAMERA_RESOURCE_PROXY(minor)                                                                    \
    BpHwHwCameraResourceService::BpHwHwCameraResourceService(                                                         \
            const ::android::sp<::android::hardware::IBinder>& _hidl_impl)                                            \
        : ::android::hardware::BpInterface<IHwCameraResourceService>(_hidl_impl),                                     \
          ::android::hardware::details::HidlInstrumentor(CAMRES_DETAIL_PACKAGE(minor), "IHwCameraResourceService") {} \
                                                                                                                      \
    CAMRES_METHODS_ADDED_V1_##minor(CAMRES_DETAIL_PROXY_STATIC)                                                       \
                                                                                                                      \
            CAMRES_BASE_METHODS(                                                                                      \
                    BpHwHwCameraResourceService,                                                                      \
                    (::camres::hidl::ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))         \
                                                                                                                      \
                    CAMRES_METHODS_V1_##minor(CAMRES_DETAIL_PROXY_METHOD)

// ---- Stub --------------------------------------------------------------------

#define CAMRES_DETAIL_STUB_HANDLER(version, code, method, ...) &version::BnHwHwCameraResourceService::_hidl_##method,
#define CAMRES_DETAIL_STUB_CODE(version, code, ...) code,

// Server static of a method this version introduced.
#define CAMRES_DETAIL_STUB_STATIC(version, code, method, ...)                                                 \
    ::android::status_t BnHwHwCameraResourceService::_hidl_##method(                                          \
            ::android::hidl::base::V1_0::BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data, \
            ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb) {                            \
        return CAMRES_DETAIL_CALL(version, code, method)::server(_hidl_this, _hidl_data, _hidl_reply,         \
                                                                 std::move(_hidl_cb));                        \
    }

// BnHwHwCameraResourceService of 1.<minor>: constructor (which copies the
// scheduling settings on record for the implementation into the binder),
// destructor (which leaves the stub cache), onTransact over the statics of
// codes 1 to the last of 1.<minor>, the server statics of the methods
// 1.<minor> introduced, and the entry of the stub constructor while the
// library is loaded.
#define CAMRES_DEFINE_CAMERA_RESOURCE_STUB(minor)                                                                      \
    BnHwHwCameraResourceService::BnHwHwCameraResourceService(                                                          \
            const ::android::sp<IHwCameraResourceService>& _hidl_impl)                                                 \
        : ::android::hidl::base::V1_0::BnHwBase(_hidl_impl, CAMRES_DETAIL_PACKAGE(minor), "IHwCameraResourceService"), \
          _hidl_mImpl(_hidl_impl) {                                                                                    \
        adoptSettingsOnRecord();                                                                                       \
    }                                                                                                                  \
                                                                                                                       \
    BnHwHwCameraResourceService::~BnHwHwCameraResourceService() { leaveStubCache(); }                                  \
                                                                                                                       \
    namespace {                                                                                                        \
    constexpr ::camres::hidl::StubHandler kHandlers[] = {CAMRES_METHODS_V1_##minor(CAMRES_DETAIL_STUB_HANDLER)};       \
    static_assert(::camres::hidl::isInCodeOrder({CAMRES_METHODS_V1_##minor(CAMRES_DETAIL_STUB_CODE)}),                 \
                  "the method rows must be in code order");                                                            \
    }                                                                                                                  \
                                                                                                                       \
    ::android::status_t BnHwHwCameraResourceService::onTransact(                                                       \
            uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,                                        \
            ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) {               \
        return ::camres::hidl::dispatch(this, kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags,             \
                                        std::move(_hidl_cb));                                                          \
    }                                                                                                                  \
                                                                                                                       \
    CAMRES_METHODS_ADDED_V1_##minor(CAMRES_DETAIL_STUB_STATIC)                                                         \
                                                                                                                       \
            namespace {                                                                                                \
        __attribute__((constructor)) void onLibraryLoad() {                                                            \
            ::camres::hidl::registerStubConstructor<BnHwHwCameraResourceService, IHwCameraResourceService>();          \
        }                                                                                                              \
        __attribute__((destructor)) void onLibraryUnload() {                                                           \
            ::camres::hidl::unregisterStubConstructor<IHwCameraResourceService>();                                     \
        }                                                                                                              \
    }
