// Cross-process calls over the socket transport, against a raw Unix-socket
// ping-pong of the same message sizes, measured in the same run.
//
// The binary starts its own world: a runtime directory, the service manager
// (hwservicemanager, found next to this binary) and a service process (this
// binary again, "--serve"), plus an echo process for the raw baseline
// ("--raw-echo"). Everything is killed at the end.
//
//   BM_RawStreamPingPong        one thread: send 137 bytes, receive 52 (the
//                               sizes of a getDceService request and reply on
//                               the wire) over SOCK_STREAM, the transport's
//                               socket type: the baseline of the small call.
//   BM_RawSeqpacketPingPong     the same over SOCK_SEQPACKET, for comparison.
//   BM_RawShmPingPong           one thread: the same sizes through a shared
//                               mapping, each side spinning up to 50 us with a
//                               CPU pause before it sleeps on a futex: the
//                               floor of any cross-process call here.
//   BM_GetDceServiceRoundTrip   one thread: getDceService() through the proxy
//                               (the implementation returns a null handle),
//                               over the shared-memory channel (the default).
//   BM_GetDceServiceRoundTripSocket  the same against a second service
//                               process started with CAMRES_CHANNEL=socket,
//                               which turns the channel down: the socket
//                               channel, in the same run.
//   BM_GetDceServiceRoundTripSocketCaptured  the socket-channel row with
//                               both processes recording every call
//                               (hidl/Capture.h): what recording costs.
//   BM_FirstCallAfterIdle/Socket|Shm  one call after 100 ms without any (the
//                               service's pool threads have gone back to
//                               epoll); only the call is timed.
//   BM_IdleCpu                  CPU time of this process and the service over
//                               10 s without calls, channel open, in percent
//                               of one core.
//   BM_GetDceServiceThreads     1 and 8 client threads against a pool of 8;
//                               compare items_per_second; p50_us/p99_us of
//                               every round trip of all threads.
//   BM_RawShmPingPongThreads    1 and 8 threads, each with its own page and
//                               echo thread: the floor's percentiles.
//   BM_RawStreamPingPongThreads 1 and 8 threads, each with its own socket
//                               pair and echo thread: how far this machine
//                               scales ping-pongs at all.
//   BM_RawStreamLarge/N         one thread: send N bytes, receive 48, over
//                               SOCK_STREAM: the baseline of the large calls.
//   BM_OffLineAlgoProcessLarge/N  offLineAlgoProcess() with a parameter vector
//                               of N bytes, through the proxy; 1 MiB is the
//                               largest the wire takes (request_bytes).
//   BM_ManyClients/kind:K       100 processes x 10 threads of small calls
//                               against a raw thread-per-connection server
//                               (0), the socket channel (1), the shm channel
//                               (2): calls_per_s, CPU per call of every
//                               process, p50_us/p99_us.
//   BM_GetDceServiceThreadsSocket  the threaded row on the socket channel.
//   BM_ServiceThreadsUnderCrowd 8 client processes of 8 threads each call the
//                               service at once; reports the threads the
//                               service has meanwhile (its pool is 8).
//
// `transport_bench --instructions [N1 N2]` prints instead the instructions
// per small call of each side (see countInstructions).

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <hidl/CallStatistics.h>
#include <hidl/Capture.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ProcessControl.h>
#include <hidl/TransactionObserver.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>
#include <utils/ParseInt.h>

#include "ProcFacts.h"

extern char** environ;

namespace {

namespace camres = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using camres::V1_6::IHwCameraResourceService;

constexpr size_t kRequestBytes = 137;
constexpr size_t kReplyBytes = 52;
constexpr int kPoolThreads = 8;
// The floor's page and one per thread of its eight-thread row.
constexpr size_t kRawShmPages = 1 + kPoolThreads;
constexpr char kInstance[] = "bench";
constexpr char kSocketInstance[] = "bench-socket";
// Served by a process with a no-op transaction observer installed.
constexpr char kObservedInstance[] = "bench-observed";

// Looks at nothing and changes nothing: what the observer seam costs.
class NoopObserver : public ::android::hardware::details::TransactionObserver {
  public:
    void onTransaction(const ::android::hardware::details::CallEvent&,
                       ::android::hardware::details::CallAction*) override {}
};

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
    Return<int32_t> offLineAlgoProcess(const camres::V1_2::HwOffLineAlgoParam& p) override {
        return static_cast<int32_t>(p.params.size());
    }
    Return<int32_t> offLineAlgoDeinit(const camres::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<sp<camres::orbService::V1_0::IHwORBService>> getORBService() override {
        return sp<camres::orbService::V1_0::IHwORBService>();
    }
    Return<sp<camres::matcherService::V1_0::IHwMatcherService>> getMatcherService() override {
        return sp<camres::matcherService::V1_0::IHwMatcherService>();
    }
    Return<sp<camres::algoService::V1_0::IAlgoService>> createAlgoService() override {
        return sp<camres::algoService::V1_0::IAlgoService>();
    }
    Return<sp<camres::dceService::V1_0::IHwDceService>> getDceService() override {
        return sp<camres::dceService::V1_0::IHwDceService>();
    }
};

int serve(const char* instance) {
    if (std::strcmp(instance, kObservedInstance) == 0) {
        ::android::hardware::details::addTransactionObserver(new NoopObserver());
    }
    ::android::hardware::configureRpcThreadpool(kPoolThreads, true);
    sp<BenchService> service = new BenchService();
    if (service->registerAsService(instance) != ::android::OK) return 3;
    std::printf("registered\n");
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Answers each request on `fd` with kReplyBytes. A request is one record
// on a SOCK_SEQPACKET socket; on a SOCK_STREAM socket it is a u32 length
// followed by that many bytes, read whole before answering. `bufferBytes`
// bounds one read (a record must fit).
void echoLoop(int fd, size_t bufferBytes) {
    int type = 0;
    socklen_t len = sizeof(type);
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    std::vector<char> buffer(bufferBytes);
    const std::vector<char> reply(kReplyBytes, 'r');
    for (;;) {
        if (type == SOCK_SEQPACKET) {
            if (recv(fd, buffer.data(), buffer.size(), 0) <= 0) return;
        } else {
            uint32_t want = 0;
            if (recv(fd, &want, sizeof(want), MSG_WAITALL) != static_cast<ssize_t>(sizeof(want))) return;
            size_t got = 0;
            while (got < want) {
                const ssize_t n = recv(fd, buffer.data(), std::min<size_t>(buffer.size(), want - got), 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
        }
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
}

// Echoes on each descriptor in `fds` ("3,4,5"), one thread each.
int rawEcho(const char* fds) {
    std::vector<std::thread> threads;
    for (std::string_view rest(fds); !rest.empty();) {
        const size_t comma = rest.find(',');
        if (const std::optional<int> fd = android::parseInt<int>(rest.substr(0, comma)))
            threads.emplace_back(echoLoop, *fd, size_t{1} << 20);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    for (auto& t : threads) t.join();
    return 0;
}

// ---- the raw shared-memory floor ----

// One direction of the raw shared-memory ping-pong: the writer copies its
// bytes, bumps `seq` and wakes the reader only when it said it sleeps.
struct alignas(64) RawShmSlot {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> sleeping{0};
    uint32_t size = 0;
    char bytes[256];
};
struct RawShmPage {
    RawShmSlot request;
    RawShmSlot reply;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void rawShmPost(RawShmSlot* slot, const char* p, uint32_t n) {
    std::memcpy(slot->bytes, p, n);
    slot->size = n;
    slot->seq.fetch_add(1, std::memory_order_seq_cst);
    if (slot->sleeping.load(std::memory_order_seq_cst) != 0) {
        syscall(SYS_futex, &slot->seq, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
}

// Waits until `slot->seq` moves past `seen`: spins up to 50 us, then sleeps.
uint32_t rawShmWait(RawShmSlot* slot, uint32_t seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0;; ++i) {
        const uint32_t now = slot->seq.load(std::memory_order_acquire);
        if (now != seen) return now;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
        cpuPause();
    }
    for (;;) {
        slot->sleeping.store(1, std::memory_order_seq_cst);
        const uint32_t now = slot->seq.load(std::memory_order_seq_cst);
        if (now != seen) {
            slot->sleeping.store(0, std::memory_order_relaxed);
            return now;
        }
        syscall(SYS_futex, &slot->seq, FUTEX_WAIT, seen, nullptr, nullptr, 0);
        slot->sleeping.store(0, std::memory_order_relaxed);
    }
}

// `pages` consecutive pages: the first for the one-thread floor, one per
// thread of BM_RawShmPingPongThreads after it.
RawShmPage* mapRawShm(int fd, size_t pages) {
    void* p = mmap(nullptr, pages * sizeof(RawShmPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<RawShmPage*>(p);
}

// Answers every request on `page` with kReplyBytes, for ever.
void rawShmEchoLoop(RawShmPage* page) {
    const std::vector<char> reply(kReplyBytes, 'r');
    char request[sizeof(page->request.bytes)];
    uint32_t seen = 0;
    for (;;) {
        seen = rawShmWait(&page->request, seen);
        std::memcpy(request, page->request.bytes, std::min<size_t>(page->request.size, sizeof(request)));
        rawShmPost(&page->reply, reply.data(), static_cast<uint32_t>(reply.size()));
    }
}

// The echo side of the floor: one thread per page.
int rawShmEcho(int fd, size_t pages) {
    RawShmPage* page = mapRawShm(fd, pages);
    if (page == nullptr) return 5;
    std::vector<std::thread> threads;
    for (size_t i = 1; i < pages; ++i) threads.emplace_back(rawShmEchoLoop, page + i);
    rawShmEchoLoop(page);
    return 0;
}

// A client process for BM_ServiceThreadsUnderCrowd: `threads` threads call
// the service `calls` times each, then it prints "done" and waits.
int crowd(int threads, int calls) {
    sp<IHwCameraResourceService> service = IHwCameraResourceService::getService(kInstance);
    if (service == nullptr) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < calls; ++i) (void)service->getCopybitDefaultOutFormat().isOk();
        });
    }
    for (auto& w : workers) w.join();
    std::printf("done\n");
    std::fflush(stdout);
    pause();
    return 0;
}

using BenchClock = std::chrono::steady_clock;

uint32_t nanosSince(BenchClock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now() - start).count();
    return static_cast<uint32_t>(std::min<long long>(ns, UINT32_MAX));
}

// ---- many client processes ----

// What a BM_ManyClients process calls: the raw thread-per-connection
// server, the socket channel's service, the shared-memory one.
enum class CrowdKind { kRaw = 0, kSocket = 1, kShm = 2 };

// The raw server of BM_ManyClients: an echo thread per accepted connection,
// the simplest server there is for many blocking callers.
int rawServer(const char* path) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(path) >= sizeof(addr.sun_path)) return 6;
    std::strcpy(addr.sun_path, path);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 4096) != 0) return 6;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] {
            echoLoop(fd, 4096);
            close(fd);
        }).detach();
    }
}

int connectTo(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

bool rawRoundTrip(int fd, bool stream, const std::vector<char>& request);

// One process of BM_ManyClients: `threads` threads make a few calls, then
// `calls` small calls each once stdin ends (the common start), every one
// timed. Writes to
// `out` the first start and last end (steady clock, ns, two i64) and every
// round trip (u32 ns), prints "done" and waits to be killed. `target` is the
// instance, or the raw server's socket.
int manyClient(CrowdKind kind, int threads, int calls, const char* out, const char* target) {
    sp<IHwCameraResourceService> service;
    std::vector<int> fds;
    if (kind == CrowdKind::kRaw) {
        for (int t = 0; t < threads; ++t) {
            fds.push_back(connectTo(target));
            if (fds.back() < 0) return 4;
        }
    } else {
        service = IHwCameraResourceService::getService(target);
        if (service == nullptr) return 4;
    }
    std::atomic<bool> go{false};
    // Each thread's first calls set up its side of the connection: not timed.
    constexpr int kWarmUp = 5;
    std::latch warmed(threads);
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
    std::vector<std::pair<int64_t, int64_t>> spans(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::vector<char> request(kRequestBytes - sizeof(uint32_t), 'q');
            std::vector<uint32_t>& mine = latencies[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(calls));
            auto call = [&] {
                return kind == CrowdKind::kRaw ? rawRoundTrip(fds[static_cast<size_t>(t)], true, request)
                                               : service->getDceService().isOk();
            };
            bool ok = true;
            for (int i = 0; i < kWarmUp && ok; ++i) ok = call();
            warmed.count_down();
            go.wait(false);
            const auto begin = std::chrono::steady_clock::now();
            for (int i = 0; i < calls && ok; ++i) {
                const auto start = std::chrono::steady_clock::now();
                ok = call();
                if (ok) mine.push_back(nanosSince(start));
            }
            const auto end = std::chrono::steady_clock::now();
            spans[static_cast<size_t>(t)] = {begin.time_since_epoch().count(), end.time_since_epoch().count()};
        });
    }
    warmed.wait();
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    // The process's own CPU, its ended threads' included (the parent's
    // per-thread counts would lose those).
    auto cpuNanos = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1'000'000'000 +
               (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1'000;
    };
    const int64_t cpuBefore = cpuNanos();
    go.store(true);
    go.notify_all();
    for (auto& w : workers) w.join();
    const int64_t cpu = cpuNanos() - cpuBefore;
    int64_t first = INT64_MAX;
    int64_t last = INT64_MIN;
    for (const auto& [begin, end] : spans) {
        first = std::min(first, begin);
        last = std::max(last, end);
    }
    FILE* f = std::fopen(out, "wb");
    if (f == nullptr) return 7;
    std::fwrite(&first, sizeof(first), 1, f);
    std::fwrite(&last, sizeof(last), 1, f);
    std::fwrite(&cpu, sizeof(cpu), 1, f);
    for (const auto& mine : latencies) std::fwrite(mine.data(), sizeof(uint32_t), mine.size(), f);
    std::fclose(f);
    // The parent counts the round trips in the file: a failed call is missing.
    std::printf("done\n");
    std::fflush(stdout);
    pause();
    return 0;
}

// ---- the world around the benchmarks ----

struct World {
    std::string dir;
    std::vector<pid_t> children;
    pid_t servicePid = 0;
    pid_t socketServicePid = 0;
    pid_t observedServicePid = 0;
    pid_t rawEchoPid = 0;
    pid_t rawShmPid = 0;
    pid_t rawServerPid = 0;                        // BM_ManyClients' raw server, started by its first run
    sp<IHwCameraResourceService> socketService;    // its process refuses the shared-memory channel
    sp<IHwCameraResourceService> observedService;  // a no-op observer in its process
    int rawSeqpacketFd = -1;
    int rawStreamFd = -1;
    RawShmPage* rawShm = nullptr;
    std::vector<int> rawThreadFds;  // one per benchmark thread, SOCK_STREAM
    sp<IHwCameraResourceService> service;
};

World gWorld;

std::string selfPath() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// How a child starts: extra environment ("NAME=value"), what its stdin and
// stdout are (-1: ours).
struct SpawnOptions {
    const char* extraEnv = nullptr;
    int stdinFd = -1;
    int stdoutFd = -1;
};

// Starts `args` (a path first); its pid, or 0. Only descriptors without
// close-on-exec are passed on.
pid_t spawnProcess(std::vector<std::string> args, const SpawnOptions& options = {}) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    if (options.extraEnv != nullptr) env.push_back(const_cast<char*>(options.extraEnv));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdinFd, STDIN_FILENO);
    if (options.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 0;
    gWorld.children.push_back(pid);
    return pid;
}

// Reads `fd` until a line starting with `wanted` came, waiting at most
// `timeoutMs` for each byte.
bool awaitLine(int fd, const char* wanted, int timeoutMs) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) == 1 && read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
        } else if (line.rfind(wanted, 0) == 0) {
            return true;
        } else {
            line.clear();
        }
    }
    return false;
}

// Starts `args`, waits for a line on its stdout (the ready signal);
// keeps the pipe's read end in *keep when asked, else closes it.
bool spawnAndWait(std::vector<std::string> args, const char* wanted, int* keep = nullptr, SpawnOptions options = {},
                  int timeoutMs = 20000) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    options.stdoutFd = out[1];
    const pid_t pid = spawnProcess(std::move(args), options);
    close(out[1]);
    if (pid == 0) {
        close(out[0]);
        return false;
    }
    const bool ok = awaitLine(out[0], wanted, timeoutMs);
    if (keep != nullptr) {
        *keep = out[0];
    } else {
        close(out[0]);
    }
    return ok;
}

// Ends a child of ours with `signal` and forgets it.
void endChild(pid_t pid, int signal) {
    kill(pid, signal);
    int status;
    waitpid(pid, &status, 0);
    std::erase(gWorld.children, pid);
}

// A runtime directory and the service manager in it.
bool startManager() {
    char tmpl[] = "/tmp/camres-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    gWorld.dir = tmpl;
    chmod(tmpl, 0700);
    setenv("CAMRES_RUNTIME_DIR", tmpl, 1);
    const std::string manager = std::filesystem::path(selfPath()).parent_path() / "hwservicemanager";
    if (!spawnAndWait({manager, "--ready-fd", "1"}, "ready")) {
        std::fprintf(stderr, "transport_bench: cannot start %s\n", manager.c_str());
        return false;
    }
    return true;
}

bool setUpWorld() {
    if (!startManager()) return false;
    const std::string self = selfPath();
    if (!spawnAndWait({self, "--serve", kInstance}, "registered")) return false;
    gWorld.servicePid = gWorld.children.back();
    if (!spawnAndWait({self, "--serve", kSocketInstance}, "registered", nullptr, {.extraEnv = "CAMRES_CHANNEL=socket"}))
        return false;
    gWorld.socketServicePid = gWorld.children.back();
    if (!spawnAndWait({self, "--serve", kObservedInstance}, "registered")) return false;
    gWorld.observedServicePid = gWorld.children.back();

    // A SOCK_SEQPACKET pair and a SOCK_STREAM pair for the single-thread
    // baselines, kPoolThreads stream pairs for the threaded one.
    std::string echoEnds;
    std::vector<int> childEnds;
    for (int i = 0; i < kPoolThreads + 2; ++i) {
        int pair[2];
        const int type = i == 0 ? SOCK_SEQPACKET : SOCK_STREAM;
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return false;
        // The echo end must survive exec: clear its close-on-exec flag.
        fcntl(pair[1], F_SETFD, 0);
        if (i != 0) echoEnds.push_back(',');
        echoEnds.append(std::to_string(pair[1]));
        childEnds.push_back(pair[1]);
        if (i == 0) {
            gWorld.rawSeqpacketFd = pair[0];
        } else if (i == 1) {
            gWorld.rawStreamFd = pair[0];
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
    gWorld.rawEchoPid = pid;

    // The floor: a shared page and an echo process spinning on it.
    const int shm = memfd_create("camres-bench-floor", MFD_CLOEXEC);
    if (shm < 0 || ftruncate(shm, kRawShmPages * sizeof(RawShmPage)) != 0) return false;
    gWorld.rawShm = mapRawShm(shm, kRawShmPages);
    fcntl(shm, F_SETFD, 0);
    std::vector<std::string> shmArgs{self, "--raw-shm-echo", std::to_string(shm), std::to_string(kRawShmPages)};
    std::vector<char*> shmArgv;
    for (std::string& a : shmArgs) shmArgv.push_back(a.data());
    shmArgv.push_back(nullptr);
    const int shmSpawned = posix_spawn(&pid, shmArgv[0], nullptr, nullptr, shmArgv.data(), environ);
    close(shm);
    if (shmSpawned != 0 || gWorld.rawShm == nullptr) return false;
    gWorld.children.push_back(pid);
    gWorld.rawShmPid = pid;

    gWorld.service = IHwCameraResourceService::getService(kInstance);
    gWorld.socketService = IHwCameraResourceService::getService(kSocketInstance);
    gWorld.observedService = IHwCameraResourceService::getService(kObservedInstance);
    return gWorld.service != nullptr && gWorld.socketService != nullptr && gWorld.observedService != nullptr;
}

void tearDownWorld() {
    gWorld.service.clear();
    gWorld.socketService.clear();
    gWorld.observedService.clear();
    if (gWorld.rawSeqpacketFd >= 0) close(gWorld.rawSeqpacketFd);
    if (gWorld.rawStreamFd >= 0) close(gWorld.rawStreamFd);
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

// CPU per call of both processes of a row (the benchmark's own, all of its
// threads, and the peer it calls), from the scheduler's nanosecond counts:
// on a noisy machine a row's CPU per call moves far less than its round trip.
class CpuPerCall {
  public:
    explicit CpuPerCall(pid_t peer)
        : peer(peer),
          selfStart(::camres::procfacts::cpuNanos(getpid())),
          peerStart(::camres::procfacts::cpuNanos(peer)) {}
    void report(benchmark::State& state) const {
        const long long self = ::camres::procfacts::cpuNanos(getpid()) - selfStart;
        const long long other = ::camres::procfacts::cpuNanos(peer) - peerStart;
        if (selfStart < 0 || peerStart < 0 || state.iterations() == 0) return;
        state.counters["cpu_ns_caller"] =
                benchmark::Counter(static_cast<double>(self), benchmark::Counter::kAvgIterations);
        state.counters["cpu_ns_peer"] =
                benchmark::Counter(static_cast<double>(other), benchmark::Counter::kAvgIterations);
        state.counters["cpu_ns_both"] =
                benchmark::Counter(static_cast<double>(self + other), benchmark::Counter::kAvgIterations);
    }

  private:
    const pid_t peer;
    const long long selfStart;
    const long long peerStart;
};

// One request of `request` bytes (with its length in front on a stream) and
// its reply of kReplyBytes.
bool rawRoundTrip(int fd, bool stream, const std::vector<char>& request) {
    char reply[kReplyBytes];
    if (stream) {
        const auto size = static_cast<uint32_t>(request.size());
        iovec iov[2] = {{const_cast<uint32_t*>(&size), sizeof(size)},
                        {const_cast<char*>(request.data()), request.size()}};
        size_t sent = 0;
        const size_t total = sizeof(size) + request.size();
        while (sent < total) {
            msghdr msg{};
            // Skip what went already.
            size_t skip = sent;
            iovec left[2];
            int count = 0;
            for (const iovec& v : iov) {
                if (skip >= v.iov_len) {
                    skip -= v.iov_len;
                    continue;
                }
                left[count++] = {static_cast<char*>(v.iov_base) + skip, v.iov_len - skip};
                skip = 0;
            }
            msg.msg_iov = left;
            msg.msg_iovlen = static_cast<size_t>(count);
            const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return recv(fd, reply, sizeof(reply), MSG_WAITALL) == static_cast<ssize_t>(sizeof(reply));
    }
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
           recv(fd, reply, sizeof(reply), 0) == static_cast<ssize_t>(sizeof(reply));
}

void BM_RawStreamPingPong(benchmark::State& state) {
    const std::vector<char> request(kRequestBytes - sizeof(uint32_t), 'q');
    const CpuPerCall cpu(gWorld.rawEchoPid);
    for (auto _ : state) {
        if (!rawRoundTrip(gWorld.rawStreamFd, true, request)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawStreamPingPong)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_RawSeqpacketPingPong(benchmark::State& state) {
    const std::vector<char> request(kRequestBytes, 'q');
    const CpuPerCall cpu(gWorld.rawEchoPid);
    for (auto _ : state) {
        if (!rawRoundTrip(gWorld.rawSeqpacketFd, false, request)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSeqpacketPingPong)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_RawShmPingPong(benchmark::State& state) {
    RawShmPage* page = gWorld.rawShm;
    const std::vector<char> request(kRequestBytes, 'q');
    char reply[kReplyBytes];
    uint32_t seen = page->reply.seq.load(std::memory_order_acquire);
    const CpuPerCall cpu(gWorld.rawShmPid);
    for (auto _ : state) {
        rawShmPost(&page->request, request.data(), static_cast<uint32_t>(request.size()));
        seen = rawShmWait(&page->reply, seen);
        std::memcpy(reply, page->reply.bytes, sizeof(reply));
        benchmark::DoNotOptimize(reply);
    }
    cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawShmPingPong)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();
// The threaded rows: one thread, then the pool's size up to `kMultiples`
// times it (the raw floors have pages and echo threads for one pool's worth).
template <int kMultiples>
void threadRows(benchmark::internal::Benchmark* b) {
    b->Threads(1);
    for (int m = 1; m <= kMultiples; ++m) b->Threads(m * kPoolThreads);
    b->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
}


void BM_RawStreamPingPongThreads(benchmark::State& state) {
    const int fd = gWorld.rawThreadFds[static_cast<size_t>(state.thread_index())];
    const std::vector<char> request(kRequestBytes - sizeof(uint32_t), 'q');
    for (auto _ : state) {
        if (!rawRoundTrip(fd, true, request)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawStreamPingPongThreads)->Apply(threadRows<1>);

void smallCalls(benchmark::State& state, const sp<IHwCameraResourceService>& service, pid_t peer) {
    const CpuPerCall cpu(peer);
    for (auto _ : state) {
        Return<sp<camres::dceService::V1_0::IHwDceService>> r = service->getDceService();
        if (!r.isOk()) {
            state.SkipWithError("getDceService failed");
            break;
        }
    }
    cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetDceServiceRoundTrip(benchmark::State& state) { smallCalls(state, gWorld.service, gWorld.servicePid); }
BENCHMARK(BM_GetDceServiceRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The same call with call statistics off in both processes, for their cost
// (docs/statistics.md): run the two rows interleaved.
void BM_GetDceServiceRoundTripStatsOff(benchmark::State& state) {
    namespace details = ::android::hardware::details;
    std::string answer;
    if (details::controlProcess(gWorld.servicePid, "stats", {"--off"}, false, &answer) != ::android::OK) {
        state.SkipWithError("the service did not turn its statistics off");
        return;
    }
    details::setCallStatisticsEnabled(false);
    smallCalls(state, gWorld.service, gWorld.servicePid);
    details::setCallStatisticsEnabled(true);
    (void)details::controlProcess(gWorld.servicePid, "stats", {"--on"}, false, &answer);
}
BENCHMARK(BM_GetDceServiceRoundTripStatsOff)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_GetDceServiceRoundTripSocket(benchmark::State& state) {
    smallCalls(state, gWorld.socketService, gWorld.socketServicePid);
}
BENCHMARK(BM_GetDceServiceRoundTripSocket)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The socket-channel small call with both processes recording every call
// into their capture files (started through the control topic in the
// service, directly here), beside BM_GetDceServiceRoundTripSocket.
void BM_GetDceServiceRoundTripSocketCaptured(benchmark::State& state) {
    const std::string dir = gWorld.dir + "/capture";
    std::string answer, file, error;
    if (::android::hardware::details::controlProcess(gWorld.socketServicePid, "capture", {"start", dir}, false,
                                                     &answer) != ::android::OK) {
        state.SkipWithError(("capture start in the service: " + answer).c_str());
        return;
    }
    if (::android::hardware::details::startCapture(dir, 0, &file, &error) != ::android::OK) {
        state.SkipWithError(("capture start: " + error).c_str());
    } else {
        smallCalls(state, gWorld.socketService, gWorld.socketServicePid);
        (void)::android::hardware::details::stopCapture(nullptr);
    }
    (void)::android::hardware::details::controlProcess(gWorld.socketServicePid, "capture", {"stop"}, false, &answer);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_GetDceServiceRoundTripSocketCaptured)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The shared-memory small call with a no-op observer in both processes:
// the client's events and the service's.
void BM_GetDceServiceRoundTripObserved(benchmark::State& state) {
    sp<::android::hardware::details::TransactionObserver> noop = new NoopObserver();
    ::android::hardware::details::addTransactionObserver(noop);
    smallCalls(state, gWorld.observedService, gWorld.observedServicePid);
    ::android::hardware::details::removeTransactionObserver(noop);
}
BENCHMARK(BM_GetDceServiceRoundTripObserved)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// Arg 0: the socket channel's service; 1: the shared-memory one.
void BM_FirstCallAfterIdle(benchmark::State& state) {
    const sp<IHwCameraResourceService>& service = state.range(0) == 0 ? gWorld.socketService : gWorld.service;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        Return<sp<camres::dceService::V1_0::IHwDceService>> r = service->getDceService();
        const auto end = std::chrono::steady_clock::now();
        if (!r.isOk()) {
            state.SkipWithError("getDceService failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_FirstCallAfterIdle)
        ->ArgName("shm")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(40)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();


void BM_IdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        // Open the channel (and let every pool thread settle).
        (void)gWorld.service->getDceService().isOk();
        const long before = ::camres::procfacts::cpuTicks(getpid()) + ::camres::procfacts::cpuTicks(gWorld.servicePid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long after = ::camres::procfacts::cpuTicks(getpid()) + ::camres::procfacts::cpuTicks(gWorld.servicePid);
        const double seconds = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
        state.counters["cpu_percent_of_core"] = 100.0 * seconds / 10.0;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Round trips of each thread of a threaded row, in nanoseconds. Each thread
// fills its own; thread 0 reads them all after the loop, whose end is a
// barrier of every thread of the row.
std::vector<uint32_t> gLatencies[2 * kPoolThreads];  // one per thread of the widest threaded row

// p50_us and p99_us of `all` (reordered).
void reportPercentiles(benchmark::State& state, std::vector<uint32_t>* all) {
    if (all->empty()) return;
    auto at = [&](double q) {
        const auto nth = all->begin() + static_cast<long>(q * static_cast<double>(all->size() - 1));
        std::nth_element(all->begin(), nth, all->end());
        return static_cast<double>(*nth) / 1000.0;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// Runs `call` as the row's loop with each round trip timed; thread 0 also
// reports the CPU per call of this process and `peer`, and the percentiles
// of all threads. The counters are summed over threads: only thread 0 sets
// them.
template <typename Call>
void timedThreads(benchmark::State& state, pid_t peer, Call call) {
    std::vector<uint32_t>& mine = gLatencies[state.thread_index()];
    mine.clear();
    mine.reserve(1u << 18);
    std::optional<CpuPerCall> cpu;
    if (state.thread_index() == 0) cpu.emplace(peer);
    for (auto _ : state) {
        const BenchClock::time_point start = BenchClock::now();
        if (!call()) {
            state.SkipWithError("call failed");
            break;
        }
        mine.push_back(nanosSince(start));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    cpu->report(state);
    std::vector<uint32_t> all;
    for (int t = 0; t < state.threads(); ++t) all.insert(all.end(), gLatencies[t].begin(), gLatencies[t].end());
    reportPercentiles(state, &all);
}

void BM_GetDceServiceThreads(benchmark::State& state) {
    timedThreads(state, gWorld.servicePid, [] { return gWorld.service->getDceService().isOk(); });
}
BENCHMARK(BM_GetDceServiceThreads)->Apply(threadRows<2>);

// The same on the socket channel: with more waiters than cores, the ring's
// spinning must not make it the slower of the two.
void BM_GetDceServiceThreadsSocket(benchmark::State& state) {
    timedThreads(state, gWorld.socketServicePid, [] { return gWorld.socketService->getDceService().isOk(); });
}
BENCHMARK(BM_GetDceServiceThreadsSocket)->Apply(threadRows<2>);

// The floor with one thread per page (pages 1.. of the mapping), each
// against its own echo thread: what eight threads' round trips cost when
// nothing but the machine stands between them.
void BM_RawShmPingPongThreads(benchmark::State& state) {
    RawShmPage* page = gWorld.rawShm + 1 + state.thread_index();
    const std::vector<char> request(kRequestBytes, 'q');
    uint32_t seen = page->reply.seq.load(std::memory_order_acquire);
    timedThreads(state, gWorld.rawShmPid, [&] {
        char reply[kReplyBytes];
        rawShmPost(&page->request, request.data(), static_cast<uint32_t>(request.size()));
        seen = rawShmWait(&page->reply, seen);
        std::memcpy(reply, page->reply.bytes, sizeof(reply));
        benchmark::DoNotOptimize(reply);
        return true;
    });
}
BENCHMARK(BM_RawShmPingPongThreads)->Apply(threadRows<1>);

void BM_RawStreamLarge(benchmark::State& state) {
    const std::vector<char> request(static_cast<size_t>(state.range(0)), 'q');
    const CpuPerCall cpu(gWorld.rawEchoPid);
    for (auto _ : state) {
        if (!rawRoundTrip(gWorld.rawStreamFd, true, request)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    cpu.report(state);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawStreamLarge)
        ->Arg(64 << 10)
        ->Arg(512 << 10)
        ->Arg(1 << 20)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();

bool offLineAlgoProcess(const camres::V1_2::HwOffLineAlgoParam& param) {
    Return<int32_t> r = gWorld.service->offLineAlgoProcess(param);
    return r.isOk() && static_cast<int32_t>(r) == static_cast<int32_t>(param.params.size());
}

camres::V1_2::HwOffLineAlgoParam largeParam(size_t elements) {
    camres::V1_2::HwOffLineAlgoParam param;
    param.algoName = "bench";
    param.params.resize(elements);
    for (size_t i = 0; i < elements; ++i) param.params[i] = static_cast<int32_t>(i);
    return param;
}

// Parameter elements of a request of about `bytes`: as many as asked, or,
// when the whole transaction would pass the wire's limit (which counts the
// token, the other fields and the tables too), the most that one takes,
// found once by trying (a refused one fails on our side, before sending).
size_t paramElements(size_t bytes) {
    static std::vector<std::pair<size_t, size_t>> known;
    for (const auto& [asked, elements] : known) {
        if (asked == bytes) return elements;
    }
    size_t fits = 0;
    size_t fails = bytes / sizeof(int32_t) + 1;
    if (offLineAlgoProcess(largeParam(fails - 1))) {
        fits = fails - 1;
    } else {
        while (fails - fits > 1) {
            const size_t mid = fits + (fails - fits) / 2;
            (offLineAlgoProcess(largeParam(mid)) ? fits : fails) = mid;
        }
    }
    known.emplace_back(bytes, fits);
    return fits;
}

// Arg: the request's vector in bytes, 1 MiB standing for the largest the
// wire takes; request_bytes says what went.
void BM_OffLineAlgoProcessLarge(benchmark::State& state) {
    const size_t elements = paramElements(static_cast<size_t>(state.range(0)));
    const camres::V1_2::HwOffLineAlgoParam param = largeParam(elements);
    const CpuPerCall cpu(gWorld.servicePid);
    for (auto _ : state) {
        if (elements == 0 || !offLineAlgoProcess(param)) {
            state.SkipWithError("offLineAlgoProcess failed");
            break;
        }
    }
    cpu.report(state);
    const auto bytes = static_cast<int64_t>(elements * sizeof(int32_t));
    state.counters["request_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_OffLineAlgoProcessLarge)
        ->Arg(64 << 10)
        ->Arg(512 << 10)
        ->Arg(1 << 20)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();

void BM_ServiceThreadsUnderCrowd(benchmark::State& state) {
    constexpr int kClients = 8;
    constexpr int kThreadsEach = 8;
    long most = 0;
    for (auto _ : state) {
        std::vector<int> outs;
        std::vector<pid_t> crowdPids;
        for (int i = 0; i < kClients; ++i) {
            int out = -1;
            if (!spawnAndWait({selfPath(), "--crowd", std::to_string(kThreadsEach), "2000"}, "ready", &out)) {
                state.SkipWithError("a crowd process did not start");
                return;
            }
            crowdPids.push_back(gWorld.children.back());
            outs.push_back(out);
        }
        // While the 64 threads call, and after: the most the service had.
        for (int out : outs) {
            std::string got;
            char c;
            pollfd p{out, POLLIN, 0};
            while (got.find("done") == std::string::npos && poll(&p, 1, 100) >= 0) {
                most = std::max(most, ::camres::procfacts::threadCount(gWorld.servicePid));
                if ((p.revents & POLLIN) != 0 && read(out, &c, 1) == 1) got += c;
                p.revents = 0;
            }
            close(out);
        }
        for (pid_t pid : crowdPids) kill(pid, SIGKILL);
    }
    state.counters["service_threads"] = static_cast<double>(most);
    state.counters["pool"] = kPoolThreads;
}
BENCHMARK(BM_ServiceThreadsUnderCrowd)->Iterations(1)->UseRealTime();

// 100 client processes of 10 threads each, every thread with its own small
// calls (200 each), all started at once: against the raw thread-per-
// connection server (arg 0), the socket channel's service (1), the shared-
// memory channel's (2); the services have the default pool of 8. The time is
// from the first call's start to the last one's end; calls_per_s over it,
// cpu_ns_per_call of every process (the clients and the server), and the
// percentiles of all round trips. The raw server has a connection per
// client thread: 1000 connections.
constexpr int kManyProcesses = 100;
constexpr int kManyThreads = 10;
constexpr int kManyCalls = 200;

void BM_ManyClients(benchmark::State& state) {
    const auto kind = static_cast<CrowdKind>(state.range(0));
    const std::string self = selfPath();
    std::string target;
    pid_t server = 0;
    if (kind == CrowdKind::kRaw) {
        target = gWorld.dir + "/raw-server";
        if (gWorld.rawServerPid == 0) {
            if (!spawnAndWait({self, "--raw-server", target}, "ready")) {
                state.SkipWithError("the raw server did not start");
                return;
            }
            gWorld.rawServerPid = gWorld.children.back();
        }
        server = gWorld.rawServerPid;
    } else {
        target = kind == CrowdKind::kShm ? kInstance : kSocketInstance;
        server = kind == CrowdKind::kShm ? gWorld.servicePid : gWorld.socketServicePid;
    }
    std::vector<uint32_t> all;
    for (auto _ : state) {
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> pids;
        std::vector<int> outs;
        std::vector<std::string> files;
        bool started = true;
        for (int i = 0; i < kManyProcesses && started; ++i) {
            files.push_back(gWorld.dir + "/many." + std::to_string(i));
            int out = -1;
            const size_t known = gWorld.children.size();
            started = spawnAndWait({self, "--many-client", std::to_string(state.range(0)), std::to_string(kManyThreads),
                                    std::to_string(kManyCalls), files.back(), target},
                                   "ready", &out, {.stdinFd = go[0]});
            if (out >= 0) outs.push_back(out);
            if (gWorld.children.size() > known) pids.push_back(gWorld.children.back());
        }
        close(go[0]);
        // The server's threads outlive the run; each client reports its own.
        const long long cpuBefore = ::camres::procfacts::cpuNanos(server);
        close(go[1]);
        bool done = started;
        for (int out : outs) {
            done = done && awaitLine(out, "done", 120000);
            close(out);
        }
        long long cpuAfter = ::camres::procfacts::cpuNanos(server);
        for (pid_t pid : pids) endChild(pid, SIGKILL);
        if (!done) {
            state.SkipWithError("a client process did not start or finish");
            return;
        }
        int64_t first = INT64_MAX;
        int64_t last = INT64_MIN;
        all.clear();
        for (const std::string& file : files) {
            std::ifstream in(file, std::ios::binary);
            int64_t span[3] = {0, 0, 0};  // first call, last answer, the process's CPU
            in.read(reinterpret_cast<char*>(span), sizeof(span));
            first = std::min(first, span[0]);
            last = std::max(last, span[1]);
            cpuAfter += span[2];
            uint32_t ns;
            while (in.read(reinterpret_cast<char*>(&ns), sizeof(ns))) all.push_back(ns);
            std::remove(file.c_str());
        }
        const size_t expected = size_t{kManyProcesses} * kManyThreads * kManyCalls;
        if (all.size() != expected) {
            state.SkipWithError("calls failed");
            return;
        }
        const double seconds = static_cast<double>(last - first) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["calls_per_s"] = static_cast<double>(expected) / seconds;
        state.counters["cpu_ns_per_call"] = static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(expected);
    }
    reportPercentiles(state, &all);
}
BENCHMARK(BM_ManyClients)
        ->ArgName("kind")
        ->Arg(static_cast<int>(CrowdKind::kRaw))
        ->Arg(static_cast<int>(CrowdKind::kSocket))
        ->Arg(static_cast<int>(CrowdKind::kShm))
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

// ---- instructions per call ----
//
// `transport_bench --instructions [N1 N2]` prints, for each of the rows
// below, the user-space instructions one small call costs the client and
// the process it calls. With hardware counters (perf_event_open) it counts
// N2 calls of this process against its usual peers. Without them (this VM)
// it runs each row twice under callgrind, client and peer each in
// valgrind, once with N1 calls and once with N2: the difference over
// N2 - N1 is a call's cost without start-up and shut-down. Waiting is left
// out: collection is off inside the ring's wait (the transport's
// ShmLink::wait, the floor's rawShmWait), so a spin does not count; a wait
// in the kernel costs no user instruction. perf counts the spins too.

struct CountedRow {
    const char* name;
    const char* kind;  // what --icount-client calls
};
constexpr CountedRow kCountedRows[] = {
        {"raw stream ping-pong (137/52 bytes)", "stream"},
        {"raw shm ping-pong (137/52 bytes)", "rawshm"},
        {"getDceService, socket channel", "socket"},
        {"getDceService, shm channel", "shm"},
};
constexpr char kWaitFunctions[][32] = {"*ShmLink::wait(*", "*rawShmWait(*"};
constexpr int kWarmUpCalls = 200;

// One row's small call from a process of its own: over a stream socket or a
// floor page it was given, or through the proxy of an instance.
class SmallCaller {
  public:
    bool open(std::string_view kind, const char* target) {
        this->kind = kind;
        if (kind == "stream" || kind == "rawshm") {
            const std::optional<int> parsed = android::parseInt<int>(target);
            if (!parsed) return false;
            fd = *parsed;
            if (kind == "rawshm") {
                page = mapRawShm(fd, 1);
                if (page == nullptr) return false;
                seen = page->reply.seq.load(std::memory_order_acquire);
            }
            return true;
        }
        service = IHwCameraResourceService::getService(target);
        return service != nullptr;
    }
    bool call() {
        if (kind == "stream") return rawRoundTrip(fd, true, streamRequest);
        if (kind == "rawshm") {
            char reply[kReplyBytes];
            rawShmPost(&page->request, request.data(), static_cast<uint32_t>(request.size()));
            seen = rawShmWait(&page->reply, seen);
            std::memcpy(reply, page->reply.bytes, sizeof(reply));
            benchmark::DoNotOptimize(reply);
            return true;
        }
        return service->getDceService().isOk();
    }

  private:
    std::string_view kind;
    int fd = -1;
    RawShmPage* page = nullptr;
    uint32_t seen = 0;
    sp<IHwCameraResourceService> service;
    const std::vector<char> request = std::vector<char>(kRequestBytes, 'q');
    const std::vector<char> streamRequest = std::vector<char>(kRequestBytes - sizeof(uint32_t), 'q');
};

// The client of a counted run: warms up, makes `calls` calls, says "done"
// and leaves at once (what exit would run is the same in both runs anyway).
int icountClient(const char* kind, int calls, const char* target) {
    SmallCaller caller;
    if (!caller.open(kind, target)) return 4;
    for (int i = 0; i < kWarmUpCalls + calls; ++i) {
        if (!caller.call()) return 5;
    }
    std::printf("done\n");
    std::fflush(stdout);
    _exit(0);
}

// User-space instructions of every thread of one process, from the moment
// of open (threads started later by these are counted too: inherit).
class InstructionCounter {
  public:
    // False, with errno, when the kernel has no such counter.
    bool open(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
            const std::optional<int> tid = android::parseInt<int>(entry.path().filename().string());
            if (!tid) continue;
            perf_event_attr attr{};
            attr.type = PERF_TYPE_HARDWARE;
            attr.size = sizeof(attr);
            attr.config = PERF_COUNT_HW_INSTRUCTIONS;
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            attr.inherit = 1;
            const long fd = syscall(SYS_perf_event_open, &attr, *tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) return false;
            fds.push_back(static_cast<int>(fd));
        }
        return !fds.empty();
    }
    long long read() const {
        long long total = 0;
        for (int fd : fds) {
            long long n = 0;
            if (::read(fd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) total += n;
        }
        return total;
    }
    ~InstructionCounter() {
        for (int fd : fds) close(fd);
    }

  private:
    std::vector<int> fds;
};

void printCountedRow(const char* name, double client, double peer) {
    std::printf("%-40s %14.0f %14.0f\n", name, client, peer);
}

void printCountedHeader() { std::printf("%-40s %14s %14s\n", "row", "client/call", "service/call"); }

// Counts with the hardware counters, in this process against the world's
// peers; -1 when there are none.
int countWithPerf(int calls) {
    InstructionCounter probe;
    if (!probe.open(getpid())) return -1;
    if (!setUpWorld()) return 1;
    std::printf("perf_event_open: user-space instructions of %d calls per row, spins included\n", calls);
    printCountedHeader();
    for (const CountedRow& row : kCountedRows) {
        const std::string_view kind = row.kind;
        SmallCaller caller;
        bool opened = false;
        pid_t peer = 0;
        if (kind == "stream") {
            opened = caller.open(kind, std::to_string(gWorld.rawStreamFd).c_str());
            peer = gWorld.rawEchoPid;
        } else if (kind == "rawshm") {
            // The floor's own page, mapped once more.
            opened = true;
            peer = gWorld.rawShmPid;
        } else {
            opened = caller.open(kind, kind == "shm" ? kInstance : kSocketInstance);
            peer = kind == "shm" ? gWorld.servicePid : gWorld.socketServicePid;
        }
        if (!opened) return 1;
        RawShmPage* page = gWorld.rawShm;
        uint32_t seen = page->reply.seq.load(std::memory_order_acquire);
        const std::vector<char> request(kRequestBytes, 'q');
        auto one = [&] {
            if (kind != "rawshm") return caller.call();
            rawShmPost(&page->request, request.data(), static_cast<uint32_t>(request.size()));
            seen = rawShmWait(&page->reply, seen);
            return true;
        };
        for (int i = 0; i < kWarmUpCalls; ++i) one();
        InstructionCounter self;
        InstructionCounter other;
        if (!self.open(getpid()) || !other.open(peer)) return 1;
        const long long selfStart = self.read();
        const long long otherStart = other.read();
        for (int i = 0; i < calls; ++i) {
            if (!one()) return 1;
        }
        printCountedRow(row.name, static_cast<double>(self.read() - selfStart) / calls,
                        static_cast<double>(other.read() - otherStart) / calls);
    }
    return 0;
}

// The instructions callgrind collected in one process, from its output file.
long long callgrindTotal(const std::string& file) {
    std::ifstream in(file);
    long long summary = -1;
    for (std::string line; std::getline(in, line);) {
        const std::string_view text(line);
        if (text.starts_with("totals:")) return android::parseInt<long long>(text.substr(8)).value_or(-1);
        if (text.starts_with("summary:")) summary = android::parseInt<long long>(text.substr(9)).value_or(-1);
    }
    return summary;
}

std::string findInPath(const char* name) {
    const char* path = std::getenv("PATH");
    for (std::string_view rest(path != nullptr ? path : ""); !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return {};
}

// Clears or sets close-on-exec: a descriptor goes to one child only.
void inheritable(int fd, bool yes) { fcntl(fd, F_SETFD, yes ? 0 : FD_CLOEXEC); }

// One counted run of `row` with `calls` calls: the client's and the peer's
// totals, or -1s.
std::pair<long long, long long> countedRun(const CountedRow& row, int calls, const std::string& outDir,
                                           const std::string& valgrind, int serial) {
    const std::string self = selfPath();
    const std::string stem = outDir + "/" + row.kind + "." + std::to_string(calls);
    auto underValgrind = [&](const std::string& out, std::vector<std::string> args) {
        std::vector<std::string> all{valgrind, "--tool=callgrind", "-q", "--callgrind-out-file=" + out};
        for (const char* f : kWaitFunctions) all.push_back(std::string("--toggle-collect=") + f);
        // After the toggles, which would turn it off at the start.
        all.push_back("--collect-atstart=yes");
        all.push_back(self);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    const std::string_view kind = row.kind;
    const char* env = kind == "socket" ? "CAMRES_CHANNEL=socket" : nullptr;
    std::string target;
    pid_t peer = 0;
    int toClose = -1;
    if (kind == "stream") {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {-1, -1};
        inheritable(pair[1], true);
        peer = spawnProcess(underValgrind(stem + ".peer", {"--raw-echo", std::to_string(pair[1])}));
        close(pair[1]);
        inheritable(pair[0], true);
        target = std::to_string(pair[0]);
        toClose = pair[0];
    } else if (kind == "rawshm") {
        const int shm = memfd_create("camres-bench-floor", 0);
        if (shm < 0 || ftruncate(shm, sizeof(RawShmPage)) != 0) return {-1, -1};
        peer = spawnProcess(underValgrind(stem + ".peer", {"--raw-shm-echo", std::to_string(shm), "1"}));
        target = std::to_string(shm);
        toClose = shm;
    } else {
        target = "counted-" + std::to_string(serial);
        const size_t known = gWorld.children.size();
        if (!spawnAndWait(underValgrind(stem + ".peer", {"--serve", target}), "registered", nullptr, {.extraEnv = env},
                          120000)) {
            if (gWorld.children.size() > known) endChild(gWorld.children.back(), SIGKILL);
            return {-1, -1};
        }
        peer = gWorld.children.back();
    }
    const size_t known = gWorld.children.size();
    const bool done =
            spawnAndWait(underValgrind(stem + ".client", {"--icount-client", row.kind, std::to_string(calls), target}),
                         "done", nullptr, {.extraEnv = env}, 300000);
    if (toClose >= 0) close(toClose);
    if (gWorld.children.size() > known) {
        // It leaves by itself after "done"; its file is whole once it is gone.
        const pid_t client = gWorld.children.back();
        if (!done) kill(client, SIGKILL);
        int status;
        waitpid(client, &status, 0);
        std::erase(gWorld.children, client);
    }
    // Callgrind writes its file on a fatal signal too.
    if (peer != 0) endChild(peer, SIGTERM);
    if (!done) return {-1, -1};
    return {callgrindTotal(stem + ".client"), callgrindTotal(stem + ".peer")};
}

int countWithCallgrind(int calls1, int calls2) {
    const std::string valgrind = findInPath("valgrind");
    if (valgrind.empty()) {
        std::fprintf(stderr, "transport_bench: no hardware counters and no valgrind on PATH\n");
        return 1;
    }
    char tmpl[] = "/tmp/camres-instructions-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || !startManager()) return 1;
    const std::string outDir = tmpl;
    std::printf("callgrind: user-space instructions per call, (run of %d calls - run of %d) / %d, waits left out (",
                calls2, calls1, calls2 - calls1);
    for (const char* f : kWaitFunctions) std::printf(" %s", f);
    std::printf(" ); files in %s\n", outDir.c_str());
    printCountedHeader();
    int serial = 0;
    for (const CountedRow& row : kCountedRows) {
        const auto [client1, peer1] = countedRun(row, calls1, outDir, valgrind, serial++);
        const auto [client2, peer2] = countedRun(row, calls2, outDir, valgrind, serial++);
        if (client1 < 0 || peer1 < 0 || client2 < 0 || peer2 < 0) {
            std::printf("%-40s %14s %14s\n", row.name, "failed", "failed");
            continue;
        }
        const double n = calls2 - calls1;
        printCountedRow(row.name, static_cast<double>(client2 - client1) / n, static_cast<double>(peer2 - peer1) / n);
        std::fflush(stdout);
    }
    return 0;
}

int countInstructions(int argc, char** argv) {
    int calls1 = 2000;
    int calls2 = 12000;
    if (argc == 4) {
        calls1 = android::parseInt<int>(argv[2]).value_or(-1);
        calls2 = android::parseInt<int>(argv[3]).value_or(-1);
    }
    if (calls1 < 0 || calls2 <= calls1) {
        std::fprintf(stderr, "usage: transport_bench --instructions [N1 N2] (0 <= N1 < N2)\n");
        return 2;
    }
    // CAMRES_BENCH_COUNTER: "perf" or "callgrind" forces one; unset, perf
    // where the kernel has the counter, else callgrind.
    const char* method = std::getenv("CAMRES_BENCH_COUNTER");
    if (method != nullptr && std::strcmp(method, "perf") != 0 && std::strcmp(method, "callgrind") != 0) {
        std::fprintf(stderr, "transport_bench: CAMRES_BENCH_COUNTER=%s is neither perf nor callgrind; ignored\n",
                     method);
        method = nullptr;
    }
    int rc = -1;
    if (method == nullptr || std::strcmp(method, "callgrind") != 0) rc = countWithPerf(calls2);
    if (rc < 0) {
        if (method == nullptr || std::strcmp(method, "perf") != 0) {
            std::printf("perf_event_open: %s; counting under callgrind\n", std::strerror(errno));
            rc = countWithCallgrind(calls1, calls2);
        } else {
            std::fprintf(stderr, "transport_bench: no hardware counters: %s\n", std::strerror(errno));
            rc = 1;
        }
    }
    tearDownWorld();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--raw-echo") == 0) return rawEcho(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--raw-shm-echo") == 0) {
        const std::optional<int> fd = android::parseInt<int>(argv[2]);
        const std::optional<int> pages = android::parseInt<int>(argv[3]);
        if (!fd || !pages || *pages < 1) return 2;
        return rawShmEcho(*fd, static_cast<size_t>(*pages));
    }
    if (argc == 3 && std::strcmp(argv[1], "--raw-server") == 0) return rawServer(argv[2]);
    if (argc == 7 && std::strcmp(argv[1], "--many-client") == 0) {
        const std::optional<int> kind = android::parseInt<int>(argv[2]);
        const std::optional<int> threads = android::parseInt<int>(argv[3]);
        const std::optional<int> calls = android::parseInt<int>(argv[4]);
        if (!kind || *kind < 0 || *kind > 2 || !threads || !calls) return 2;
        return manyClient(static_cast<CrowdKind>(*kind), *threads, *calls, argv[5], argv[6]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--crowd") == 0)
        return crowd(android::parseInt<int>(argv[2]).value_or(0), android::parseInt<int>(argv[3]).value_or(0));

    if (argc == 5 && std::strcmp(argv[1], "--icount-client") == 0)
        return icountClient(argv[2], android::parseInt<int>(argv[3]).value_or(0), argv[4]);
    if (argc >= 2 && std::strcmp(argv[1], "--instructions") == 0) return countInstructions(argc, argv);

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
