// vendor.tavro.hardware.camera.camResource@1.6-service: loads the sample
// implementation from its -impl library and serves it under an instance
// name until killed.
//
//   usage: vendor.tavro.hardware.camera.camResource@1.6-service [INSTANCE [THREADS]]
//
// Prints one line "ready pid=<pid> instance=<name>" on stdout once the
// registration is done, so scripts can wait for it instead of sleeping.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <hidl/HidlTransportSupport.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "PassthroughService.h"

using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

int main(int argc, char** argv) {
    const std::string instance = argc > 1 ? argv[1] : "default";
    const long threads = argc > 2 ? strtol(argv[2], nullptr, 10) : 4;
    if (argc > 3 || instance.empty() || threads < 1 || threads > 64) {
        fprintf(stderr, "usage: %s [INSTANCE [THREADS 1..64]]\n", argv[0]);
        return 2;
    }
    ::android::hardware::configureRpcThreadpool(static_cast<size_t>(threads), /*callerWillJoin=*/true);
    if (camres::examples::registerPassthroughServiceImplementation<IHwCameraResourceService>(instance) !=
        ::android::OK) {
        return EXIT_FAILURE;
    }
    printf("ready pid=%d instance=%s\n", getpid(), instance.c_str());
    fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return EXIT_FAILURE;
}
