// The service manager under a hostile client: what a flood of notification
// requests from one process costs the manager (resident memory, which the
// per-client bound stops) and the latency of an unrelated lookup and of
// another client's registration meanwhile; and add() on a full stack.
// The flood runs in real processes (hwservicemanager, manager_peer).

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <benchmark/benchmark.h>
#include <hidl/ServiceManagement.h>
#include <utils/ParseInt.h>

#include "AccessPolicy.h"
#include "ServiceManager.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace {

using namespace camres::transport_test;
using ::android::sp;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::ManagerLimits;
using ::android::hidl::manager::implementation::ServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One flood of 10^5 requests from 4 threads of one process; meanwhile this
// process looks a service up and registers a few of its own.
void BM_NotificationFlood(benchmark::State& state) {
    const int requests = static_cast<int>(state.range(0));
    if (testRuntimeDir().empty()) {
        state.SkipWithError("no runtime directory");
        return;
    }
    registerTestStub();
    for (auto _ : state) {
        World world;
        if (!world.start() || world.startService("steady") == nullptr) {
            state.SkipWithError("the manager or the service did not come up");
            return;
        }
        sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
        const long before = residentKiB(world.manager->pid());
        Child* flooder = world.spawn(CAMRES_MANAGER_PEER_PATH, {"flood", std::to_string(requests), "4"});
        if (flooder == nullptr || !flooder->waitForLine("flooding")) {
            state.SkipWithError("the flooder did not start");
            return;
        }
        const Clock::time_point floodStart = Clock::now();
        std::vector<double> lookups;
        std::vector<double> adds;
        std::vector<sp<IBase>> ours;
        std::string line;
        bool flooding = true;
        long peak = before;
        while (flooding && Clock::now() - floodStart < kDeadline) {
            Clock::time_point start = Clock::now();
            Return<sp<IBase>> found = sm->get(kTestServiceDescriptor, "steady");
            lookups.push_back(msSince(start));
            benchmark::DoNotOptimize(found.isOk());
            if (adds.size() < 20) {
                ours.push_back(new TestService());
                start = Clock::now();
                Return<bool> added = sm->add("during" + std::to_string(adds.size()), ours.back());
                adds.push_back(msSince(start));
                benchmark::DoNotOptimize(added.isOk());
            }
            peak = std::max(peak, residentKiB(world.manager->pid()));
            while (flooding && flooder->readLine(&line, std::chrono::milliseconds(0))) {
                flooding = line.rfind("flood-done ", 0) != 0;
            }
        }
        const double floodMs = msSince(floodStart);
        const long after = residentKiB(world.manager->pid());
        std::vector<std::string> done;
        for (size_t at = 0, end; at < line.size(); at = end + 1) {
            end = line.find(' ', at);
            done.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
        }
        state.counters["taken"] =
                done.size() > 1 ? static_cast<double>(android::parseInt<long>(done[1]).value_or(-1)) : -1;
        state.counters["refused"] =
                done.size() > 2 ? static_cast<double>(android::parseInt<long>(done[2]).value_or(-1)) : -1;
        state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
        state.counters["rss_peak_growth_KiB"] = static_cast<double>(peak - before);
        state.counters["flood_ms"] = floodMs;
        state.counters["lookups"] = static_cast<double>(lookups.size());
        state.counters["lookup_p50_ms"] = percentile(lookups, 0.5);
        state.counters["lookup_p99_ms"] = percentile(lookups, 0.99);
        state.counters["lookup_max_ms"] = percentile(lookups, 1.0);
        state.counters["add_p50_ms"] = percentile(adds, 0.5);
        state.counters["add_max_ms"] = percentile(adds, 1.0);
    }
}
BENCHMARK(BM_NotificationFlood)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// In-process add() of a name whose stack is full: the same object again
// (taken, moved to the top) and another object (refused). Each add asks the
// service's interfaceChain on a thread of its own, as for a remote one.
void BM_AddOnAFullStack(benchmark::State& state) {
    const bool again = state.range(0) == 1;
    (void)testRuntimeDir();  // before anything uses the transport
    registerTestStub();
    sp<ServiceManager> sm = new ServiceManager(AccessPolicy(getuid()));
    const size_t bound = ManagerLimits::fromEnvironment().registrationsPerName;
    std::vector<sp<IBase>> stacked;
    for (size_t i = 0; i < bound; ++i) {
        stacked.push_back(new TestService());
        (void)sm->add("full", stacked.back()).isOk();
    }
    sp<IBase> other = new TestService();
    size_t refused = 0;
    for (auto _ : state) {
        Return<bool> added = sm->add("full", again ? stacked.front() : other);
        if (!added.isOk()) ++refused;
        benchmark::DoNotOptimize(added.isOk());
    }
    state.counters["stacked"] = static_cast<double>(bound);
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_AddOnAFullStack)->ArgName("sameObject")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
