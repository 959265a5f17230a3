// The matcherService@1.0 library: IHwMatcherService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/subservice/DefineSubService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BnHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BpHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BsHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>

namespace vendor::tavro::hardware::camera::camResource::matcherService::V1_0 {
namespace {

struct MatcherServiceTraits {
    static constexpr char kPackage[] = "vendor.tavro.hardware.camera.camResource.matcherService@1.0";
    static constexpr char kInterfaceName[] = "IHwMatcherService";
    static constexpr char kDescriptor[] = "vendor.tavro.hardware.camera.camResource.matcherService@1.0::IHwMatcherService";
    // SHA-256 of the frozen definition IHwMatcherService.hal.
    static constexpr uint8_t kHash[32] = {
        0x94, 0xe1, 0xac, 0x16, 0x4f, 0x01, 0x13, 0x73,
        0xc2, 0x44, 0x6b, 0x94, 0xaa, 0xed, 0x7b, 0xf0,
        0x5f, 0x16, 0x36, 0x44, 0x65, 0x38, 0x74, 0xba,
        0xe6, 0x9e, 0x7f, 0xbd, 0x47, 0x11, 0x3f, 0x0c};
};

}  // namespace

CAMRES_DEFINE_SUBSERVICE(HwMatcherService, MatcherServiceTraits)

}  // namespace vendor::tavro::hardware::camera::camResource::matcherService::V1_0
