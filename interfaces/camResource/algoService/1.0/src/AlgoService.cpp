// The algoService@1.0 library: IAlgoService, its proxy, stub and passthrough
// wrapper, and the load-time registration of its constructors.

#include <camres/subservice/DefineSubService.h>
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
    static constexpr uint8_t kHash[32] = {
        0xc6, 0xa6, 0xf6, 0x2c, 0x7f, 0x8d, 0x2a, 0x5b,
        0xae, 0x27, 0x38, 0x26, 0x4f, 0x31, 0x78, 0x8d,
        0x50, 0x1a, 0x7e, 0x3b, 0xd5, 0xb0, 0x33, 0x1b,
        0x44, 0xc3, 0xea, 0x43, 0xb6, 0x6c, 0x9b, 0xcc};
};

}  // namespace

CAMRES_DEFINE_SUBSERVICE(AlgoService, AlgoServiceTraits)

}  // namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0
