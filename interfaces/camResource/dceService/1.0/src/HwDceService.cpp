// The dceService@1.0 library: IHwDceService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/subservice/DefineSubService.h>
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
    static constexpr uint8_t kHash[32] = {
        0x03, 0xe0, 0x6d, 0x0b, 0xaa, 0xc7, 0x26, 0x84,
        0x49, 0x08, 0x21, 0x13, 0x7e, 0x09, 0xbc, 0xa3,
        0xcd, 0x3d, 0x8c, 0x66, 0x2c, 0x45, 0x18, 0x0f,
        0xcf, 0x0d, 0x8b, 0xa4, 0xd4, 0xa5, 0xb5, 0x04};
};

}  // namespace

CAMRES_DEFINE_SUBSERVICE(HwDceService, DceServiceTraits)

}  // namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0
