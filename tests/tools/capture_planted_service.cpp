// A 1.6 service for camres-capture's replay and diff tests: the sample
// implementation with one answer planted, getCopybitDefaultOutFormat telling
// the sample's format plus one. Everything else answers as the sample does.
//
//   usage: capture_planted_service INSTANCE
//
// Prints "ready pid=<pid> instance=<name>" once registered, then serves
// until killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <hidl/HidlTransportSupport.h>

#include "SampleCameraResourceService.h"

namespace {

using ::android::hardware::Return;

class PlantedService : public camres::sample::SampleCameraResourceService {
  public:
    using SampleCameraResourceService::SampleCameraResourceService;

    Return<int32_t> getCopybitDefaultOutFormat() override {
        Return<int32_t> sample = SampleCameraResourceService::getCopybitDefaultOutFormat();
        if (!sample.isOk()) return sample;
        return static_cast<int32_t>(sample) + 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s INSTANCE\n", argv[0]);
        return 2;
    }
    const std::string instance = argv[1];
    ::android::hardware::configureRpcThreadpool(4, /*callerWillJoin=*/true);
    ::android::sp<PlantedService> service = new PlantedService(instance);
    if (service->registerAsService(instance) != ::android::OK) return 1;
    printf("ready pid=%d instance=%s\n", getpid(), instance.c_str());
    fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 1;
}
