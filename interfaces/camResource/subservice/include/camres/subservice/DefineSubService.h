#pragma once

// Defines, in one line, everything a sub-service library exports: for the
// base name B (HwDceService, AlgoService, ...) the classes IB, BpHwB, BnHwB
// and BsB that its public headers declare, over the templates of
// SubService.h and camres/hidl, plus the load-time registration of both
// constructors.
//
//   namespace <the interface's namespace> {
//   CAMRES_DEFINE_SUBSERVICE(HwDceService, DceServiceTraits)
//   }
//
// The public headers declare every member out of line, so that the code
// lives in the library as on the device; the macros only write the
// one-line bodies that hand each member to its template.

#include <camres/hidl/BaseMethods.h>
#include <camres/hidl/ProxyBaseCalls.h>
#include <camres/hidl/Stub.h>
#include <camres/subservice/SubService.h>

// Interface class, proxy, stub, passthrough wrapper and registration of the
// sub-service with base name Base and identity Traits (see SubService.h).
// Use inside the interface's namespace, once per library.
#define CAMRES_DEFINE_SUBSERVICE(Base, Traits)                                                        \
    const char* I##Base::descriptor = Traits::kDescriptor;                                            \
                                                                                                      \
    CAMRES_BASE_METHODS(I##Base, (::camres::subservice::baseDefaultsOf<I##Base, Traits>()))           \
                                                                                                      \
    ::android::hardware::Return<::android::sp<I##Base>> I##Base::castFrom(                           \
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emitError) {        \
        return ::camres::subservice::castInterface<I##Base, BpHw##Base>(parent, emitError);           \
    }                                                                                                 \
                                                                                                      \
    BpHw##Base::BpHw##Base(const ::android::sp<::android::hardware::IBinder>& _hidl_impl)             \
        : ::android::hardware::BpInterface<I##Base>(_hidl_impl),                                      \
          ::android::hardware::details::HidlInstrumentor(Traits::kPackage, Traits::kInterfaceName) {} \
                                                                                                      \
    CAMRES_BASE_METHODS(BpHw##Base, (::camres::hidl::ProxyBaseCalls(this, this, this, _hidl_mMutex,    \
                                                                    _hidl_mDeathRecipients)))         \
                                                                                                      \
    BnHw##Base::BnHw##Base(const ::android::sp<I##Base>& _hidl_impl)                                  \
        : ::android::hidl::base::V1_0::BnHwBase(_hidl_impl, Traits::kPackage, Traits::kInterfaceName), \
          _hidl_mImpl(_hidl_impl) {                                                                   \
        adoptSettingsOnRecord();                                                                      \
    }                                                                                                 \
    BnHw##Base::~BnHw##Base() { leaveStubCache(); }                                                   \
                                                                                                      \
    Bs##Base::Bs##Base(const ::android::sp<I##Base>& impl)                                            \
        : ::android::hardware::details::HidlInstrumentor(Traits::kPackage, Traits::kInterfaceName),   \
          mImpl(impl) {}                                                                              \
                                                                                                      \
    CAMRES_BASE_METHODS(Bs##Base, (::camres::subservice::PassthroughBaseCalls(*mImpl, *this)))       \
                                                                                                      \
    namespace {                                                                                       \
    __attribute__((constructor)) void registerConstructorsOnLoad() {                                  \
        ::camres::subservice::registerConstructors<I##Base, BnHw##Base, Bs##Base>();                  \
    }                                                                                                 \
    __attribute__((destructor)) void unregisterConstructorsOnUnload() {                               \
        ::camres::subservice::unregisterConstructors<I##Base>();                                      \
    }                                                                                                 \
    }
