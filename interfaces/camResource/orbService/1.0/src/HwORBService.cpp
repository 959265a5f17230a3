// The orbService@1.0 library: IHwORBService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/hidl/BaseMethods.h>
#include <camres/hidl/ProxyBaseCalls.h>
#include <camres/subservice/SubService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BnHwHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BpHwHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BsHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0 {
namespace {

struct OrbServiceTraits {
    static constexpr char kPackage[] = "vendor.tavro.hardware.camera.camResource.orbService@1.0";
    static constexpr char kInterfaceName[] = "IHwORBService";
    static constexpr char kDescriptor[] = "vendor.tavro.hardware.camera.camResource.orbService@1.0::IHwORBService";
    // SHA-256 of the frozen definition IHwORBService.hal.
    static constexpr uint8_t kHash[32] = {0xa8, 0xa8, 0x4b, 0x97, 0xfd, 0xdc, 0xb3, 0xf9, 0x83, 0xe0, 0xc9,
                                          0x98, 0x6b, 0xe1, 0x09, 0xe5, 0x99, 0x62, 0x1e, 0x86, 0x44, 0x3b,
                                          0x4c, 0x85, 0x03, 0x8b, 0xd0, 0x07, 0x69, 0x91, 0xbb, 0x6c};
};

}  // namespace

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::details::castInterface;
using ::android::hidl::base::V1_0::IBase;

// ---- Interface: identity, the stateless base defaults, casting ---------------

const char* IHwORBService::descriptor = OrbServiceTraits::kDescriptor;

CAMRES_BASE_METHODS(IHwORBService, (::camres::subservice::baseDefaultsOf<IHwORBService, OrbServiceTraits>()))

Return<sp<IHwORBService>> IHwORBService::castFrom(const sp<IBase>& parent, bool emitError) {
    return castInterface<IHwORBService, IBase, BpHwHwORBService>(parent, descriptor, emitError);
}

// ---- Proxy: every base method is a remote call --------------------------------

BpHwHwORBService::BpHwHwORBService(const sp<IBinder>& _hidl_impl)
    : ::android::hardware::BpInterface<IHwORBService>(_hidl_impl),
      ::android::hardware::details::HidlInstrumentor(OrbServiceTraits::kPackage, OrbServiceTraits::kInterfaceName) {}

CAMRES_BASE_METHODS(BpHwHwORBService,
                    (::camres::hidl::ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))

// ---- Stub: no codes of its own, BnHwBase answers every one ---------------------

BnHwHwORBService::BnHwHwORBService(const sp<IHwORBService>& _hidl_impl)
    : ::android::hidl::base::V1_0::BnHwBase(_hidl_impl, OrbServiceTraits::kPackage, OrbServiceTraits::kInterfaceName),
      _hidl_mImpl(_hidl_impl) {
    adoptSettingsOnRecord();
}

BnHwHwORBService::~BnHwHwORBService() { leaveStubCache(); }

// ---- Passthrough wrapper: the implementation answers on the caller's thread ----

BsHwORBService::BsHwORBService(const sp<IHwORBService>& impl)
    : ::android::hardware::details::HidlInstrumentor(OrbServiceTraits::kPackage, OrbServiceTraits::kInterfaceName),
      mImpl(impl) {}

CAMRES_BASE_METHODS(BsHwORBService, (::camres::subservice::PassthroughBaseCalls(*mImpl, *this)))

// ---- Both constructors, entered while the library is loaded ---------------------

namespace {
__attribute__((constructor)) void registerConstructorsOnLoad() {
    ::camres::subservice::registerConstructors<IHwORBService, BnHwHwORBService, BsHwORBService>();
}
__attribute__((destructor)) void unregisterConstructorsOnUnload() {
    ::camres::subservice::unregisterConstructors<IHwORBService>();
}
}  // namespace

}  // namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0
