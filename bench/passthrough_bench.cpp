// Cost of one passthrough call next to a direct virtual call on the same
// implementation, in one run:
//
//   BM_DirectVirtualCall            the implementation's value member, called
//                                   through its interface (a virtual call).
//   BM_PassthroughTracingOff        the same through BsHwCameraResourceService,
//                                   tag mask 0: the wrapper's own work (two
//                                   readings of the mask, the value check, the
//                                   status fold).
//   BM_PassthroughTagOnNoSink       tag 0x800 on, no sink installed: a begin
//                                   and an end that go nowhere.
//   BM_PassthroughExportToFile      tag 0x800 on, Chrome trace export to a
//                                   file: two events per call. At least 10^6
//                                   calls per repetition, so that buffer
//                                   hand-offs to the writer (and, when the
//                                   writer falls behind, waiting for it) are
//                                   part of the figure.
//
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// and compare medians.

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <cutils/trace.h>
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

constexpr int64_t kExportCalls = 1'100'000;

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

// Every row calls through the interface's vtable, as a client holding an
// sp<IHwCameraResourceService> does. Without the attribute the compiler
// guesses the one implementation defined in this file and calls it
// directly, which a client of a real implementation never gets. (clang has
// no such guess to turn off.)
#if defined(__clang__)
#define CAMRES_NO_SPECULATIVE_DEVIRTUALIZE
#else
#define CAMRES_NO_SPECULATIVE_DEVIRTUALIZE __attribute__((optimize("no-devirtualize-speculatively")))
#endif
CAMRES_NO_SPECULATIVE_DEVIRTUALIZE void callValueMember(benchmark::State& state,
                                                        const sp<camres16::IHwCameraResourceService>& target) {
    int32_t format = 0;
    for (auto _ : state) {
        Return<bool> r = target->isCopybitSupportedOutFormat(format++);
        bool value = r;
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

sp<camres16::IHwCameraResourceService> wrapper() { return new camres16::BsHwCameraResourceService(new QuietService); }

void BM_DirectVirtualCall(benchmark::State& state) {
    android::trace::setEnabledTags(0);
    sp<camres16::IHwCameraResourceService> impl = new QuietService;
    callValueMember(state, impl);
}
BENCHMARK(BM_DirectVirtualCall)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_PassthroughTracingOff(benchmark::State& state) {
    android::trace::setEnabledTags(0);
    callValueMember(state, wrapper());
}
BENCHMARK(BM_PassthroughTracingOff)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_PassthroughTagOnNoSink(benchmark::State& state) {
    std::shared_ptr<android::trace::TraceSink> before = android::trace::setSink(nullptr);
    android::trace::setEnabledTags(ATRACE_TAG_HAL);
    callValueMember(state, wrapper());
    android::trace::setEnabledTags(0);
    android::trace::setSink(std::move(before));
}
BENCHMARK(BM_PassthroughTagOnNoSink)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_PassthroughExportToFile(benchmark::State& state) {
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/passthrough_bench-" +
                             std::to_string(getpid()) + ".trace.json";
    if (!android::trace::startChromeTraceExport(path.c_str())) {
        state.SkipWithError("cannot start the trace export");
        return;
    }
    android::trace::setEnabledTags(ATRACE_TAG_HAL);
    callValueMember(state, wrapper());
    android::trace::setEnabledTags(0);  // writes out the rest (not timed)
    android::trace::stopChromeTraceExport();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1 << 20);
    unlink(path.c_str());
}
BENCHMARK(BM_PassthroughExportToFile)->Iterations(kExportCalls)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
