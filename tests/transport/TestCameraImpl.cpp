// The passthrough implementation library of the transport tests:
// vendor.tavro.hardware.camera.camResource@1.6-impl.so with its entry point.

#include "TestCameraService.h"

// The caller takes the first strong reference.
extern "C" __attribute__((
        visibility("default"))) ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService*
HIDL_FETCH_IHwCameraResourceService(const char* instance) {
    return new camres::transport_test::TestCameraService(instance != nullptr ? instance : "");
}
