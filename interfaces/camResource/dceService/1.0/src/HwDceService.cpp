// The dceService@1.0 library: IHwDceService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/hidl/BaseMethods.h>
#include <camres/hidl/ProxyBaseCalls.h>
#include <camres/subservice/SubService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BnHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BsHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>

namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0 {
namespace {

struct DceServiceTraits {
    static constexpr char kPackage[] = "vendor.tavro.hardware.camera.camResource.dceService@1.0";
    static constexpr char kInterfaceName[] = "IHwDceService";
    static constexpr char kDescriptor[] = "vendor.tavro.hardware.camera.camResource.dceService@1.0::IHwDceService";
    // SHA-256 of the frozen definition IHwDceService.hal.
    static constexpr uint8_t kHash[32] = {0x03, 0xe0, 0x6d, 0x0b, 0xaa, 0xc7, 0x26, 0x84, 0x49, 0x08, 0x21,
                                          0x13, 0x7e, 0x09, 0xbc, 0xa3, 0xcd, 0x3d, 0x8c, 0x66, 0x2c, 0x45,
                                          0x18, 0x0f, 0xcf, 0x0d, 0x8b, 0xa4, 0xd4, 0xa5, 0xb5, 0x04};
};

}  // namespace

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::details::castInterface;
using ::android::hidl::base::V1_0::IBase;

// ---- Interface: identity, the stateless base defaults, casting ---------------

const char* IHwDceService::descriptor = DceServiceTraits::kDescriptor;

CAMRES_BASE_METHODS(IHwDceService, (::camres::subservice::baseDefaultsOf<IHwDceService, DceServiceTraits>()))

Return<sp<IHwDceService>> IHwDceService::castFrom(const sp<IBase>& parent, bool emitError) {
    return castInterface<IHwDceService, IBase, BpHwHwDceService>(parent, descriptor, emitError);
}

// ---- Proxy: every base method is a remote call --------------------------------

BpHwHwDceService::BpHwHwDceService(const sp<IBinder>& _hidl_impl)
    : ::android::hardware::BpInterface<IHwDceService>(_hidl_impl),
      ::android::hardware::details::HidlInstrumentor(DceServiceTraits::kPackage, DceServiceTraits::kInterfaceName) {}

CAMRES_BASE_METHODS(BpHwHwDceService,
                    (::camres::hidl::ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))

// ---- Stub: no codes of its own, BnHwBase answers every one ---------------------

BnHwHwDceService::BnHwHwDceService(const sp<IHwDceService>& _hidl_impl)
    : ::android::hidl::base::V1_0::BnHwBase(_hidl_impl, DceServiceTraits::kPackage, DceServiceTraits::kInterfaceName),
      _hidl_mImpl(_hidl_impl) {
    adoptSettingsOnRecord();
}

BnHwHwDceService::~BnHwHwDceService() { leaveStubCache(); }

// ---- Passthrough wrapper: the implementation answers on the caller's thread ----

BsHwDceService::BsHwDceService(const sp<IHwDceService>& impl)
    : ::android::hardware::details::HidlInstrumentor(DceServiceTraits::kPackage, DceServiceTraits::kInterfaceName),
      mImpl(impl) {}

CAMRES_BASE_METHODS(BsHwDceService, (::camres::subservice::PassthroughBaseCalls(*mImpl, *this)))

// ---- Both constructors, entered while the library is loaded ---------------------

namespace {
__attribute__((constructor)) void registerConstructorsOnLoad() {
    ::camres::subservice::registerConstructors<IHwDceService, BnHwHwDceService, BsHwDceService>();
}
__attribute__((destructor)) void unregisterConstructorsOnUnload() {
    ::camres::subservice::unregisterConstructors<IHwDceService>();
}
}  // namespace

}  // namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0
