// vendor.tavro.hardware.camera.camResource@1.6-service: loads the sample
// implementation from its -impl library and serves it under an instance
// name until killed.
//
//   usage: vendor.tavro.hardware.camera.camResource@1.6-service [INSTANCE [THREADS]]
//
// Prints one line "ready pid=<pid> instance=<name>" on stdout once the
// registration is done, so scripts can wait for it instead of sleeping.
// Without those two extras a service's main is one call:
// defaultPassthroughServiceImplementation<IHwCameraResourceService>(instance, threads).
//
// Exit codes: 1 the service could not be published (the log says why: no
// implementation found, no service manager came up within
// CAMRES_SERVICE_WAIT_MS, registration refused), 2 usage.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <hidl/LegacySupport.h>
#include <utils/ParseInt.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

int main(int argc, char** argv) {
    const std::string instance = argc > 1 ? argv[1] : "default";
    const int threads = argc > 2 ? android::parseInt<int>(argv[2]).value_or(0) : 4;
    if (instance == "--help" || instance == "-h") {
        printf("usage: %s [INSTANCE [THREADS 1..64]]\n", argv[0]);
        return 0;
    }
    if (argc > 3 || instance.empty() || threads < 1 || threads > 64 || instance[0] == '-') {
        fprintf(stderr, "usage: %s [INSTANCE [THREADS 1..64]]\n", argv[0]);
        return 2;
    }
    ::android::hardware::configureRpcThreadpool(static_cast<size_t>(threads), /*callerWillJoin=*/true);
    if (::android::hardware::registerPassthroughServiceImplementation<IHwCameraResourceService>(instance) !=
        ::android::OK) {
        return EXIT_FAILURE;
    }
    printf("ready pid=%d instance=%s\n", getpid(), instance.c_str());
    fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return EXIT_FAILURE;
}
