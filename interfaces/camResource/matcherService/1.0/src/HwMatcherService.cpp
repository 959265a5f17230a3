// The matcherService@1.0 library: IHwMatcherService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/hidl/BaseMethods.h>
#include <camres/hidl/ProxyBaseCalls.h>
#include <camres/subservice/SubService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BnHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BpHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BsHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>

namespace vendor::tavro::hardware::camera::camResource::matcherService::V1_0 {
namespace {

// Identity handed to the shared templates. The three texts must agree: baseDefaultsOf checks them
// with a static_assert, so changing one alone stops the build.
struct MatcherServiceTraits {
    static constexpr char kPackage[] = "vendor.tavro.hardware.camera.camResource.matcherService@1.0";
    static constexpr char kInterfaceName[] = "IHwMatcherService";
    // Must be kPackage, two colons and kInterfaceName. Here that is 59 + 2 + 17 = 78 characters.
    static constexpr char kDescriptor[] =
            "vendor.tavro.hardware.camera.camResource.matcherService@1.0::IHwMatcherService";
    // SHA-256 of the frozen definition IHwMatcherService.hal.
    static constexpr uint8_t kHash[32] = {0x94, 0xe1, 0xac, 0x16, 0x4f, 0x01, 0x13, 0x73, 0xc2, 0x44, 0x6b,
                                          0x94, 0xaa, 0xed, 0x7b, 0xf0, 0x5f, 0x16, 0x36, 0x44, 0x65, 0x38,
                                          0x74, 0xba, 0xe6, 0x9e, 0x7f, 0xbd, 0x47, 0x11, 0x3f, 0x0c};
};

}  // namespace

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::details::castInterface;
using ::android::hidl::base::V1_0::IBase;

// ---- Interface: identity, the stateless base defaults, casting ---------------

const char* IHwMatcherService::descriptor = MatcherServiceTraits::kDescriptor;

// The extra parentheses keep the comma between the template arguments from splitting the macro
// argument. The resulting chain has two entries, this interface and then IBase, with their hashes
// in the same order.
CAMRES_BASE_METHODS(IHwMatcherService,
                    (::camres::subservice::baseDefaultsOf<IHwMatcherService, MatcherServiceTraits>()))

Return<sp<IHwMatcherService>> IHwMatcherService::castFrom(const sp<IBase>& parent, bool emitError) {
    // An in-process parent comes back as the same object, while a remote one gets a new
    // BpHwHwMatcherService over its binder.
    return castInterface<IHwMatcherService, IBase, BpHwHwMatcherService>(parent, descriptor, emitError);
}

// ---- Proxy: every base method is a remote call --------------------------------

BpHwHwMatcherService::BpHwHwMatcherService(const sp<IBinder>& _hidl_impl)
    : ::android::hardware::BpInterface<IHwMatcherService>(_hidl_impl),
      ::android::hardware::details::HidlInstrumentor(MatcherServiceTraits::kPackage,
                                                     MatcherServiceTraits::kInterfaceName) {}

// The mutex and recipient list belong to the proxy, so a recipient linked in one call can still be
// found by a later unlinkToDeath.
CAMRES_BASE_METHODS(BpHwHwMatcherService,
                    (::camres::hidl::ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))

// ---- Stub: no codes of its own, BnHwBase answers every one ---------------------

BnHwHwMatcherService::BnHwHwMatcherService(const sp<IHwMatcherService>& _hidl_impl)
    : ::android::hidl::base::V1_0::BnHwBase(_hidl_impl, MatcherServiceTraits::kPackage,
                                            MatcherServiceTraits::kInterfaceName),
      _hidl_mImpl(_hidl_impl) {
    // Runs in the body, when the base class and _hidl_mImpl are already set.
    adoptSettingsOnRecord();
}

// The body runs before members are destroyed, so the stub leaves the cache while it still holds
// its implementation.
BnHwHwMatcherService::~BnHwHwMatcherService() { leaveStubCache(); }

// ---- Passthrough wrapper: the implementation answers on the caller's thread ----

BsHwMatcherService::BsHwMatcherService(const sp<IHwMatcherService>& impl)
    : ::android::hardware::details::HidlInstrumentor(MatcherServiceTraits::kPackage,
                                                     MatcherServiceTraits::kInterfaceName),
      mImpl(impl) {}

// *this serves as the instrumentor that setHALInstrumentation switches on. For queries with a
// result callback, a second result is logged and dropped, and an implementation that returns ok
// without giving one makes the call fail.
CAMRES_BASE_METHODS(BsHwMatcherService, (::camres::subservice::PassthroughBaseCalls(*mImpl, *this)))

// ---- Both constructors, entered while the library is loaded ---------------------

namespace {
// Runs when the library is loaded, before anyone can look up its constructors. The descriptor used
// as key is initialised from a constant array, so it is valid this early. An existing entry under
// the same descriptor is replaced.
__attribute__((constructor)) void registerConstructorsOnLoad() {
    ::camres::subservice::registerConstructors<IHwMatcherService, BnHwHwMatcherService, BsHwMatcherService>();
}
// The registered constructors are code of this library, so entries left behind after an unload
// would point to unmapped memory. Removal goes by descriptor alone, even if another registration
// has since replaced the entry.
__attribute__((destructor)) void unregisterConstructorsOnUnload() {
    ::camres::subservice::unregisterConstructors<IHwMatcherService>();
}
}  // namespace

}  // namespace vendor::tavro::hardware::camera::camResource::matcherService::V1_0
