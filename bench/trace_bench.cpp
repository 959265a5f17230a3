// A traced cross-process call next to an untraced one, in the same run, on
// the same service process and the same connection.
//
// The binary starts its own world in a private runtime directory: the
// service manager (found next to this binary) and a service process, this
// binary again ("--serve"), which loads the sample implementation, exports
// its trace sections to a file (CAMRES_TRACE_FILE) and switches its HAL tag
// on and off when told so on its stdin.
//
//   BM_CrossProcessCall   getCopybitDefaultOutFormat() in blocks of
//                         kBlockCalls calls, untraced and traced in turn:
//                         for a traced block both processes have the HAL tag
//                         on, a client section here and a server section
//                         there, four events a call. Counters: the mean time
//                         of a call of each kind and the traced call's
//                         overhead in percent; compare their medians.
//
// Blocks alternate every few milliseconds, so both kinds see the same
// machine: on a shared VM the speed of a call drifts by more than the
// difference measured. The switching itself is outside the timed calls.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cutils/trace.h>
#include <cutils/trace_control.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::android::sp;
using ::android::hardware::Return;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

constexpr char kInstance[] = "default";
constexpr int kBlockCalls = 100;

// The service process: the sample implementation under kInstance; a line
// "on" or "off" on stdin sets the HAL tag and is answered "done" once in
// effect.
int serve() {
    ::android::hardware::configureRpcThreadpool(4, /*callerWillJoin=*/true);
    sp<IHwCameraResourceService> impl = IHwCameraResourceService::getService(kInstance, /*getStub=*/true);
    if (impl == nullptr || impl->isRemote() || impl->registerAsService(kInstance) != ::android::OK) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([] {
        char line[16];
        while (std::fgets(line, sizeof(line), stdin) != nullptr) {
            android::trace::setEnabledTags(std::strncmp(line, "on", 2) == 0 ? ATRACE_TAG_HAL : 0);
            std::printf("done\n");
            std::fflush(stdout);
        }
        _exit(0);  // the benchmark has gone
    }).detach();
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Reads one line from `fd` within 20 s; "" when none comes.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 && read(fd, &c, 1) == 1) line += c;
    return line;
}

// A private system: runtime directory, the manager, the service.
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
        const fs::path self = fs::read_symlink("/proc/self/exe");
        int managerOut = -1;
        if (!start({self.parent_path() / "hwservicemanager", "--ready-fd", "1"}, {}, nullptr, &managerOut))
            return false;
        const bool managerReady = readLine(managerOut).rfind("ready", 0) == 0;
        close(managerOut);
        if (!managerReady) return false;
        if (!start({self, "--serve"}, {"CAMRES_TRACE_FILE=" + dir + "/service-%p.trace.json"}, &serviceIn,
                   &serviceOut) ||
            readLine(serviceOut) != "ready\n") {
            return false;
        }
        service = IHwCameraResourceService::getService(kInstance);
        return service != nullptr && android::trace::startChromeTraceExport((dir + "/client.trace.json").c_str());
    }

    // Sets the HAL tag of both processes; false when the service does not
    // answer.
    bool setTracing(bool on) {
        android::trace::setEnabledTags(on ? ATRACE_TAG_HAL : 0);
        const char* line = on ? "on\n" : "off\n";
        return write(serviceIn, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line)) &&
               readLine(serviceOut) == "done\n";
    }

    void tearDown() {
        android::trace::setEnabledTags(0);
        android::trace::stopChromeTraceExport();
        service.clear();
        if (serviceIn >= 0) close(serviceIn);
        if (serviceOut >= 0) close(serviceOut);
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    sp<IHwCameraResourceService> service;

  private:
    // Starts `args` with `extraEnv` added; its stdin and stdout become pipes
    // whose other ends go to `*in` (unless null) and `*out`.
    bool start(std::vector<std::string> args, std::vector<std::string> extraEnv, int* in, int* out) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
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
        close(toChild[0]);
        close(fromChild[1]);
        if (rc == 0) children.push_back(child);
        if (in != nullptr) {
            *in = toChild[1];
        } else {
            close(toChild[1]);
        }
        *out = fromChild[0];
        if (rc != 0) std::fprintf(stderr, "trace_bench: cannot start %s\n", args[0].c_str());
        return rc == 0;
    }

    std::string dir;
    int serviceIn = -1;
    int serviceOut = -1;
    std::vector<pid_t> children;
};

World gWorld;

// The mean time of one call over a block; negative when a call failed.
double timeBlock() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlockCalls; ++i) {
        Return<int32_t> r = gWorld.service->getCopybitDefaultOutFormat();
        if (!r.isOk()) return -1;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kBlockCalls;
}

void BM_CrossProcessCall(benchmark::State& state) {
    double untraced = 0, traced = 0;
    for (auto _ : state) {
        if (!gWorld.setTracing(false)) {
            state.SkipWithError("the service does not answer");
            break;
        }
        const double off = timeBlock();
        if (!gWorld.setTracing(true)) {
            state.SkipWithError("the service does not answer");
            break;
        }
        const double on = timeBlock();
        if (off < 0 || on < 0) {
            state.SkipWithError("a call failed");
            break;
        }
        untraced += off;
        traced += on;
    }
    const auto blocks = static_cast<double>(state.iterations());
    state.counters["untraced_us"] = untraced / blocks;
    state.counters["traced_us"] = traced / blocks;
    state.counters["overhead_pct"] = 100.0 * (traced / untraced - 1);
    state.SetItemsProcessed(state.iterations() * 2 * kBlockCalls);
}
BENCHMARK(BM_CrossProcessCall)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();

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
