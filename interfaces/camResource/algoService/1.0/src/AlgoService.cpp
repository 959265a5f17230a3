// The algoService@1.0 library: IAlgoService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/hidl/BaseMethods.h>
#include <camres/hidl/ProxyBaseCalls.h>
#include <camres/subservice/SubService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BnHwAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BpHwAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BsAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>

namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0 {
namespace {

struct AlgoServiceTraits {
    static constexpr char kPackage[] = "vendor.tavro.hardware.camera.camResource.algoService@1.0";
    static constexpr char kInterfaceName[] = "IAlgoService";
    static constexpr char kDescriptor[] = "vendor.tavro.hardware.camera.camResource.algoService@1.0::IAlgoService";
    // SHA-256 of the frozen definition IAlgoService.hal.
    static constexpr uint8_t kHash[32] = {0xc6, 0xa6, 0xf6, 0x2c, 0x7f, 0x8d, 0x2a, 0x5b, 0xae, 0x27, 0x38,
                                          0x26, 0x4f, 0x31, 0x78, 0x8d, 0x50, 0x1a, 0x7e, 0x3b, 0xd5, 0xb0,
                                          0x33, 0x1b, 0x44, 0xc3, 0xea, 0x43, 0xb6, 0x6c, 0x9b, 0xcc};
};

}  // namespace

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::details::castInterface;
using ::android::hidl::base::V1_0::IBase;

// ---- Interface: identity, the stateless base defaults, casting ---------------

const char* IAlgoService::descriptor = AlgoServiceTraits::kDescriptor;

CAMRES_BASE_METHODS(IAlgoService, (::camres::subservice::baseDefaultsOf<IAlgoService, AlgoServiceTraits>()))

Return<sp<IAlgoService>> IAlgoService::castFrom(const sp<IBase>& parent, bool emitError) {
    return castInterface<IAlgoService, IBase, BpHwAlgoService>(parent, descriptor, emitError);
}

// ---- Proxy: every base method is a remote call --------------------------------

BpHwAlgoService::BpHwAlgoService(const sp<IBinder>& _hidl_impl)
    : ::android::hardware::BpInterface<IAlgoService>(_hidl_impl),
      ::android::hardware::details::HidlInstrumentor(AlgoServiceTraits::kPackage, AlgoServiceTraits::kInterfaceName) {}

CAMRES_BASE_METHODS(BpHwAlgoService,
                    (::camres::hidl::ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))

// ---- Stub: no codes of its own, BnHwBase answers every one ---------------------

BnHwAlgoService::BnHwAlgoService(const sp<IAlgoService>& _hidl_impl)
    : ::android::hidl::base::V1_0::BnHwBase(_hidl_impl, AlgoServiceTraits::kPackage, AlgoServiceTraits::kInterfaceName),
      _hidl_mImpl(_hidl_impl) {
    adoptSettingsOnRecord();
}

BnHwAlgoService::~BnHwAlgoService() { leaveStubCache(); }

// ---- Passthrough wrapper: the implementation answers on the caller's thread ----

BsAlgoService::BsAlgoService(const sp<IAlgoService>& impl)
    : ::android::hardware::details::HidlInstrumentor(AlgoServiceTraits::kPackage, AlgoServiceTraits::kInterfaceName),
      mImpl(impl) {}

CAMRES_BASE_METHODS(BsAlgoService, (::camres::subservice::PassthroughBaseCalls(*mImpl, *this)))

// ---- Both constructors, entered while the library is loaded ---------------------

namespace {
__attribute__((constructor)) void registerConstructorsOnLoad() {
    ::camres::subservice::registerConstructors<IAlgoService, BnHwAlgoService, BsAlgoService>();
}
__attribute__((destructor)) void unregisterConstructorsOnUnload() {
    ::camres::subservice::unregisterConstructors<IAlgoService>();
}
}  // namespace

}  // namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0
