// Cross-process calls over the socket transport, against a raw Unix-socket
// ping-pong of the same message sizes, measured in the same run.
//
// The binary starts its own world: a runtime directory, the service manager
// (hwservicemanager, found next to this binary) and a service process (this
// binary again, "--serve"), plus an echo process for the raw baseline
// ("--raw-echo"). Everything is killed at the end.
//
//   BM_RawSocketPingPong        one thread: send 120 bytes, receive 48 (the
//                               sizes of a getDceService request and reply on
//                               the wire) over SOCK_SEQPACKET.
//   BM_GetDceServiceRoundTrip   one thread: getDceService() through the proxy
//                               (the implementation returns a null handle).
//   BM_GetDceServiceThreads     1 and 8 client threads against a pool of 8;
//                               compare items_per_second.
//   BM_RawSocketPingPongThreads 1 and 8 threads, each with its own socket
//                               pair and echo thread: how far this machine
//                               scales ping-pongs at all.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

extern char** environ;

namespace {

namespace camres = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using camres::V1_6::IHwCameraResourceService;

constexpr size_t kRequestBytes = 120;
constexpr size_t kReplyBytes = 48;
constexpr int kPoolThreads = 8;
constexpr char kInstance[] = "bench";

// Every method answers at once; getDceService with a null handle.
class BenchService : public IHwCameraResourceService {
  public:
    Return<bool> isCopybitSupportedOutFormat(int32_t) override { return true; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 1; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
    Return<void> jpegencode(const camres::V1_0::HwJpegEncoderConfig&, jpegencode_cb cb) override {
        if (cb) cb(0, 0);
        return Void();
    }
    Return<int32_t> copybit(const camres::V1_0::HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
    Return<int32_t> connect(const sp<IBase>&, int32_t) override { return 0; }
    Return<int32_t> disconnect(const sp<IBase>&, int32_t) override { return 0; }
    Return<bool> offLineAlgoQueryCap(const hidl_string&) override { return false; }
    Return<int32_t> offLineAlgoInit(const camres::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoProcess(const camres::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoDeinit(const camres::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<sp<camres::orbService::V1_0::IHwORBService>> getORBService() override { return sp<camres::orbService::V1_0::IHwORBService>(); }
    Return<sp<camres::matcherService::V1_0::IHwMatcherService>> getMatcherService() override { return sp<camres::matcherService::V1_0::IHwMatcherService>(); }
    Return<sp<camres::algoService::V1_0::IAlgoService>> createAlgoService() override { return sp<camres::algoService::V1_0::IAlgoService>(); }
    Return<sp<camres::dceService::V1_0::IHwDceService>> getDceService() override { return sp<camres::dceService::V1_0::IHwDceService>(); }
};

int serve() {
    ::android::hardware::configureRpcThreadpool(kPoolThreads, true);
    sp<BenchService> service = new BenchService();
    if (service->registerAsService(kInstance) != ::android::OK) return 3;
    std::printf("registered\n");
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

void echoLoop(int fd) {
    char buffer[4096];
    const std::vector<char> reply(kReplyBytes, 'r');
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
}

// Echoes on each descriptor in `fds` ("3,4,5"), one thread each.
int rawEcho(const char* fds) {
    std::vector<std::thread> threads;
    for (const char* p = fds; *p != '\0';) {
        char* end = nullptr;
        const int fd = static_cast<int>(std::strtol(p, &end, 10));
        threads.emplace_back(echoLoop, fd);
        p = *end == ',' ? end + 1 : end;
    }
    for (auto& t : threads) t.join();
    return 0;
}

// ---- the world around the benchmarks ----

struct World {
    std::string dir;
    std::vector<pid_t> children;
    int rawFd = -1;
    std::vector<int> rawThreadFds;  // one per benchmark thread
    sp<IHwCameraResourceService> service;
};

World gWorld;

std::string selfPath() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Starts `argv`, waits for a first line on its stdout (the ready signal).
bool spawnAndWait(std::vector<std::string> args, const char* wanted) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    gWorld.children.push_back(pid);
    std::string got;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1) got += c;
    close(out[0]);
    return got.rfind(wanted, 0) == 0;
}

bool setUpWorld() {
    char tmpl[] = "/tmp/camres-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    gWorld.dir = tmpl;
    chmod(tmpl, 0700);
    setenv("CAMRES_RUNTIME_DIR", tmpl, 1);
    const std::string self = selfPath();
    const std::string manager = std::filesystem::path(self).parent_path() / "hwservicemanager";
    if (!spawnAndWait({manager, "--ready-fd", "1"}, "ready")) {
        std::fprintf(stderr, "transport_bench: cannot start %s\n", manager.c_str());
        return false;
    }
    if (!spawnAndWait({self, "--serve"}, "registered")) return false;

    // One pair for the single-thread baseline, kPoolThreads for the threaded one.
    std::string echoEnds;
    std::vector<int> childEnds;
    for (int i = 0; i <= kPoolThreads; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        // The echo end must survive exec: clear its close-on-exec flag.
        fcntl(pair[1], F_SETFD, 0);
        if (i != 0) echoEnds.push_back(',');
        echoEnds.append(std::to_string(pair[1]));
        childEnds.push_back(pair[1]);
        if (i == 0) {
            gWorld.rawFd = pair[0];
        } else {
            gWorld.rawThreadFds.push_back(pair[0]);
        }
    }
    std::vector<std::string> args{self, "--raw-echo", echoEnds};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    for (int fd : childEnds) close(fd);
    if (spawned != 0) return false;
    gWorld.children.push_back(pid);

    gWorld.service = IHwCameraResourceService::getService(kInstance);
    return gWorld.service != nullptr;
}

void tearDownWorld() {
    gWorld.service.clear();
    if (gWorld.rawFd >= 0) close(gWorld.rawFd);
    for (int fd : gWorld.rawThreadFds) close(fd);
    for (pid_t pid : gWorld.children) {
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    std::error_code ec;
    if (!gWorld.dir.empty()) std::filesystem::remove_all(gWorld.dir, ec);
}

// ---- benchmarks ----

void BM_RawSocketPingPong(benchmark::State& state) {
    const std::vector<char> request(kRequestBytes, 'q');
    char reply[4096];
    for (auto _ : state) {
        if (send(gWorld.rawFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            recv(gWorld.rawFd, reply, sizeof(reply), 0) != static_cast<ssize_t>(kReplyBytes)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketPingPong)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_RawSocketPingPongThreads(benchmark::State& state) {
    const int fd = gWorld.rawThreadFds[static_cast<size_t>(state.thread_index())];
    const std::vector<char> request(kRequestBytes, 'q');
    char reply[4096];
    for (auto _ : state) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            recv(fd, reply, sizeof(reply), 0) != static_cast<ssize_t>(kReplyBytes)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketPingPongThreads)->Threads(1)->Threads(kPoolThreads)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_GetDceServiceRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        Return<sp<camres::dceService::V1_0::IHwDceService>> r = gWorld.service->getDceService();
        if (!r.isOk()) {
            state.SkipWithError("getDceService failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDceServiceRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_GetDceServiceThreads(benchmark::State& state) {
    for (auto _ : state) {
        Return<sp<camres::dceService::V1_0::IHwDceService>> r = gWorld.service->getDceService();
        if (!r.isOk()) {
            state.SkipWithError("getDceService failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDceServiceThreads)->Threads(1)->Threads(kPoolThreads)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
    if (argc == 3 && std::strcmp(argv[1], "--raw-echo") == 0) return rawEcho(argv[2]);

    benchmark::Initialize(&argc, argv);
    if (!setUpWorld()) {
        std::fprintf(stderr, "transport_bench: could not set up the processes\n");
        tearDownWorld();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDownWorld();
    return 0;
}
