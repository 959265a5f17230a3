// Serves a 1.6 service whose methods answer at once (getDceService with a
// null handle); jpegencode replies from the thread its config names. In
// plain builds it can count every heap allocation of the process into a
// shared file, so that a test can see what a call costs the serving side.
//
//   quick_peer serve <instance> [<count file>]
//       With a count file (made by the test), keeps the process's
//       allocation count in its first 8 bytes. Registers the service and
//       serves it on a pool of two threads. Prints "registered".

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <hidl/HidlTransportSupport.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#if CAMRES_COUNT_ALLOCS
#include "AllocCounter.h"
#endif

namespace {

namespace cam = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using cam::V1_6::IHwCameraResourceService;

class QuickService : public IHwCameraResourceService {
  public:
    Return<bool> isCopybitSupportedOutFormat(int32_t format) override { return format == 1; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 1; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
    // `quality` says who replies: 0 this thread; 1 another thread, while
    // this one waits for it; 2 another thread, and then this one too (the
    // second reply is not the caller's). The answer is (width, quality).
    Return<void> jpegencode(const cam::V1_0::HwJpegEncoderConfig& c, jpegencode_cb cb) override {
        const auto result = static_cast<int32_t>(c.quality);
        if (c.quality == 0) {
            cb(c.width, result);
            return Void();
        }
        std::thread([&] { cb(c.width, result); }).join();
        if (c.quality == 2) cb(0, -1);
        return Void();
    }
    Return<int32_t> copybit(const cam::V1_0::HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
    Return<int32_t> connect(const sp<IBase>&, int32_t) override { return 0; }
    Return<int32_t> disconnect(const sp<IBase>&, int32_t) override { return 0; }
    Return<bool> offLineAlgoQueryCap(const hidl_string&) override { return false; }
    Return<int32_t> offLineAlgoInit(const cam::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoProcess(const cam::V1_2::HwOffLineAlgoParam& p) override {
        return static_cast<int32_t>(p.params.size());
    }
    Return<int32_t> offLineAlgoDeinit(const cam::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<sp<cam::orbService::V1_0::IHwORBService>> getORBService() override { return nullptr; }
    Return<sp<cam::matcherService::V1_0::IHwMatcherService>> getMatcherService() override { return nullptr; }
    Return<sp<cam::algoService::V1_0::IAlgoService>> createAlgoService() override { return nullptr; }
    Return<sp<cam::dceService::V1_0::IHwDceService>> getDceService() override { return nullptr; }
};

int serve(const char* instance, const char* countPath) {
    if (countPath != nullptr) {
#if CAMRES_COUNT_ALLOCS
        const int fd = open(countPath, O_RDWR | O_CLOEXEC);
        if (fd < 0) return 4;
        void* map = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) return 4;
        ::camres::transport_test::shareProcessAllocations(static_cast<std::atomic<uint64_t>*>(map));
#else
        return 4;  // a sanitizer's allocator cannot be counted
#endif
    }
    ::android::hardware::configureRpcThreadpool(2, true);
    sp<QuickService> service = new QuickService();
    if (service->registerAsService(instance) != ::android::OK) return 3;
    std::printf("registered\n");
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2], argc == 4 ? argv[3] : nullptr);
    }
    std::fprintf(stderr, "usage: quick_peer serve <instance> [<count file>]\n");
    return 2;
}
