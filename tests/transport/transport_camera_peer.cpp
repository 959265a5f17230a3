// A peer process serving, or holding, a test implementation of 1.6.
//
//   transport_camera_peer serve <instance>
//       Registers a TestCameraService as <instance> (registerAsService) and
//       serves it on four pool threads. Prints "registered", or
//       "register-failed <status>" and exits 3.
//   transport_camera_peer holder <instance>
//       Gets the service, takes one IHwDceService from it, prints "holding"
//       and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <hidl/HidlTransportSupport.h>

#include "TestCameraService.h"

namespace {

using namespace camres::transport_test;
using ::android::sp;

int serve(const std::string& instance) {
    ::android::hardware::configureRpcThreadpool(4, true);
    sp<TestCameraService> service = new TestCameraService(instance);
    const ::android::status_t err = service->registerAsService(instance);
    if (err != ::android::OK) {
        say("register-failed " + std::to_string(err));
        _exit(3);
    }
    say("registered");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

int hold(const std::string& instance) {
    sp<V1_6::IHwCameraResourceService> service = V1_6::IHwCameraResourceService::getService(instance);
    if (service == nullptr) return 4;
    auto dce = service->getDceService();
    if (!dce.isOk() || static_cast<sp<::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService>>(
                               dce) == nullptr) {
        return 5;
    }
    sp<::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService> held = dce;
    say("holding");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "holder") return hold(argv[2]);
    std::fprintf(stderr, "usage: transport_camera_peer serve|holder <instance>\n");
    return 2;
}
