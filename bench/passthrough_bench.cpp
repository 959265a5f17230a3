// Cost of one passthrough call with tracing off, next to a direct virtual
// call on the same implementation: the difference is the wrapper's own work
// (two readings of the trace mask, the status fold, the value check).

#include <benchmark/benchmark.h>

#include <cutils/trace_control.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>

namespace {

using ::android::sp;
using ::android::hardware::Return;
namespace camres16 = ::vendor::tavro::hardware::camera::camResource::V1_6;
namespace camResource = ::vendor::tavro::hardware::camera::camResource;
using Orb = camResource::orbService::V1_0::IHwORBService;
using Matcher = camResource::matcherService::V1_0::IHwMatcherService;
using Algo = camResource::algoService::V1_0::IAlgoService;
using Dce = camResource::dceService::V1_0::IHwDceService;

// Answers every method at once; only isCopybitSupportedOutFormat is measured.
class QuietService : public camres16::IHwCameraResourceService {
  public:
    Return<bool> isCopybitSupportedOutFormat(int32_t format) override { return (format & 1) == 0; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 0; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
    Return<void> jpegencode(const camResource::V1_0::HwJpegEncoderConfig&, jpegencode_cb) override { return {}; }
    Return<int32_t> copybit(const camResource::V1_0::HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
    Return<int32_t> connect(const sp<::android::hidl::base::V1_0::IBase>&, int32_t) override { return 0; }
    Return<int32_t> disconnect(const sp<::android::hidl::base::V1_0::IBase>&, int32_t) override { return 0; }
    Return<bool> offLineAlgoQueryCap(const ::android::hardware::hidl_string&) override { return false; }
    Return<int32_t> offLineAlgoInit(const camResource::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoProcess(const camResource::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoDeinit(const camResource::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<sp<Orb>> getORBService() override { return sp<Orb>(); }
    Return<sp<Matcher>> getMatcherService() override { return sp<Matcher>(); }
    Return<sp<Algo>> createAlgoService() override { return sp<Algo>(); }
    Return<sp<Dce>> getDceService() override { return sp<Dce>(); }
};

void callValueMember(benchmark::State& state, const sp<camres16::IHwCameraResourceService>& target) {
    android::trace::setEnabledTags(0);
    int32_t format = 0;
    for (auto _ : state) {
        Return<bool> r = target->isCopybitSupportedOutFormat(format++);
        bool value = r;
        benchmark::DoNotOptimize(value);
    }
}

void BM_DirectVirtualCall(benchmark::State& state) {
    sp<camres16::IHwCameraResourceService> impl = new QuietService;
    callValueMember(state, impl);
}
BENCHMARK(BM_DirectVirtualCall);

void BM_PassthroughCallTracingOff(benchmark::State& state) {
    sp<camres16::IHwCameraResourceService> impl = new QuietService;
    sp<camres16::IHwCameraResourceService> wrapper = new camres16::BsHwCameraResourceService(impl);
    callValueMember(state, wrapper);
}
BENCHMARK(BM_PassthroughCallTracingOff);

}  // namespace

BENCHMARK_MAIN();
