// A traced cross-process call next to an untraced one, in the same run.
//
// The binary starts its own world in a private runtime directory: the
// service manager and two sample services (both found next to this binary),
// "plain" without tracing and "traced" exporting its sections to a trace
// file, as CAMRES_TRACE_FILE makes every process do.
//
//   BM_CrossProcessCall/untraced   getCopybitDefaultOutFormat() on "plain",
//                                  tag mask 0 in this process.
//   BM_CrossProcessCall/traced     the same on "traced", with this process
//                                  exporting too: a client section here and a
//                                  server section there, four events a call.
//
// Run with --benchmark_enable_random_interleaving=true so that both rows
// share the machine's ups and downs, and compare medians.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cutils/trace.h>
#include <cutils/trace_control.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::android::sp;
using ::android::hardware::Return;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

// A private system: runtime directory, child processes, the two services.
class World {
  public:
    bool setUp() {
        char tmpl[] = "/tmp/camres-trace-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        setenv("CAMRES_RUNTIME_DIR", dir.c_str(), 1);
        unsetenv("CAMRES_TRACE_DIR");
        unsetenv("CAMRES_TRACE_FILE");
        unsetenv("CAMRES_TRACE_TAGS");
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        if (!start({bin / "hwservicemanager", "--ready-fd", "1"}, {}, "ready")) return false;
        const std::string service = bin / "vendor.tavro.hardware.camera.camResource@1.6-service";
        if (!start({service, "plain"}, {}, "ready pid=")) return false;
        if (!start({service, "traced"}, {"CAMRES_TRACE_FILE=" + dir + "/service-%p.trace.json"}, "ready pid=")) {
            return false;
        }
        plain = IHwCameraResourceService::getService("plain");
        traced = IHwCameraResourceService::getService("traced");
        return plain != nullptr && traced != nullptr;
    }

    void tearDown() {
        plain.clear();
        traced.clear();
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    std::string dir;
    sp<IHwCameraResourceService> plain;
    sp<IHwCameraResourceService> traced;

  private:
    // Starts `args` with `extraEnv` added and waits (bounded) for its first
    // line on stdout to begin with `ready`.
    bool start(std::vector<std::string> args, std::vector<std::string> extraEnv, const std::string& ready) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) extraEnv.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : extraEnv) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t child = -1;
        const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            std::fprintf(stderr, "trace_bench: cannot start %s\n", args[0].c_str());
            return false;
        }
        children.push_back(child);
        std::string line;
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1) {
            line += c;
        }
        close(out[0]);
        if (line.rfind(ready, 0) == 0) return true;
        std::fprintf(stderr, "trace_bench: %s did not get ready\n", args[0].c_str());
        return false;
    }

    std::vector<pid_t> children;
};

World gWorld;

void callService(benchmark::State& state, const sp<IHwCameraResourceService>& service) {
    for (auto _ : state) {
        Return<int32_t> r = service->getCopybitDefaultOutFormat();
        if (!r.isOk()) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CrossProcessCallUntraced(benchmark::State& state) {
    android::trace::setEnabledTags(0);
    callService(state, gWorld.plain);
}
BENCHMARK(BM_CrossProcessCallUntraced)->Name("BM_CrossProcessCall/untraced")->Repetitions(10)
        ->ReportAggregatesOnly(true)->UseRealTime();

void BM_CrossProcessCallTraced(benchmark::State& state) {
    const std::string path = gWorld.dir + "/client.trace.json";
    if (!android::trace::startChromeTraceExport(path.c_str())) {
        state.SkipWithError("cannot start the trace export");
        return;
    }
    android::trace::setEnabledTags(ATRACE_TAG_HAL);
    callService(state, gWorld.traced);
    android::trace::setEnabledTags(0);
    android::trace::stopChromeTraceExport();
}
BENCHMARK(BM_CrossProcessCallTraced)->Name("BM_CrossProcessCall/traced")->Repetitions(10)
        ->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!gWorld.setUp()) {
        std::fprintf(stderr, "trace_bench: could not set up the processes\n");
        gWorld.tearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gWorld.tearDown();
    return 0;
}
