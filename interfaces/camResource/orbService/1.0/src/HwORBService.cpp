// The orbService@1.0 library: IHwORBService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/subservice/DefineSubService.h>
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
    static constexpr uint8_t kHash[32] = {
        0xa8, 0xa8, 0x4b, 0x97, 0xfd, 0xdc, 0xb3, 0xf9,
        0x83, 0xe0, 0xc9, 0x98, 0x6b, 0xe1, 0x09, 0xe5,
        0x99, 0x62, 0x1e, 0x86, 0x44, 0x3b, 0x4c, 0x85,
        0x03, 0x8b, 0xd0, 0x07, 0x69, 0x91, 0xbb, 0x6c};
};

}  // namespace

CAMRES_DEFINE_SUBSERVICE(HwORBService, OrbServiceTraits)

}  // namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0
