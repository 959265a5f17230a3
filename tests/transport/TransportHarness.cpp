/*
 * Runs the processes around a transport test and turns their output and their end into events that
 * a test can wait for. A child's lines pass through one buffer and are used up as they are read,
 * so waits have to follow the order in which the child prints. World brings up the manager first,
 * because services count as started only once they print that they registered, and it ends the
 * children before the manager. Stopping the manager also waits for the death notice in this
 * process, if it holds a reference to that manager.
 */
#include "TransportHarness.h"

#include "TestService.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <hidl/ServiceManagement.h>
#include <utils/ParseInt.h>

extern char** environ;

namespace camres::transport_test {

using ::android::sp;
using ::android::hidl::base::V1_0::IBase;

namespace {

std::string gRuntimeDir;

void removeRuntimeDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of an exit handler, which
    // would end in std::terminate.
    if (!gRuntimeDir.empty()) std::filesystem::remove_all(gRuntimeDir, ignored);
}

int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped to 0 because poll() takes a negative timeout as waiting forever. With 0 it still
    // reports data that is already there.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

bool shmChannelOn() {
    const char* v = std::getenv("CAMRES_CHANNEL");
    // Only the exact value "socket" turns the channel off; an unset or empty variable leaves it
    // on.
    return v == nullptr || std::strcmp(v, "socket") != 0;
}

int mappedChannels() {
    std::ifstream in("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("camres-channel") != std::string::npos;
    return n;
}

const std::string& testRuntimeDir() {
    // The initializer runs once, even when threads arrive together. If mkdtemp fails, the name
    // stays empty and later calls do not try again, so callers test for empty().
    static const std::string& dir = []() -> const std::string& {
        char tmpl[] = "/tmp/camres-transport-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            gRuntimeDir = tmpl;
            chmod(tmpl, 0700);
            setenv("CAMRES_RUNTIME_DIR", tmpl, 1);
            std::atexit(removeRuntimeDir);
        }
        return gRuntimeDir;
    }();
    return dir;
}

std::unique_ptr<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of spawned programs. The copy that dup2 puts on
    // stdout does not carry the flag, so it is the one end the child keeps.
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Compares whole names up to the '=': an extra "A=1" replaces "A=0" but leaves "AB=0"
        // alone. Without this the child would get two entries of one name.
        for (const std::string& extra : env) replaced = replaced || extra.substr(0, extra.find('=')) == key;
        if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken only after envStrings is complete, since growing the vector could move
    // the strings and leave them dangling. The same holds for argStrings below.
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end too, reading would not report the end of output after the
    // child exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid, out[0]));
}

Child::~Child() {
    // Once reaped, the pid may belong to another process, so it must get neither the signal nor
    // the wait.
    if (!reaped) {
        kill(childPid, SIGKILL);
        int status;
        waitpid(childPid, &status, 0);
    }
    close(outFd);
}

bool Child::readLine(std::string* line, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The buffer is searched before polling, as one read can bring several lines. After a
        // chunk "ready\nregis" the first call returns "ready", and "regis" stays until the rest of
        // its line arrives.
        if (const size_t nl = buffered.find('\n'); nl != std::string::npos) {
            *line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return true;
        }
        pollfd p{outFd, POLLIN, 0};
        const int ready = poll(&p, 1, remainingMs(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[512];
        const ssize_t n = read(outFd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // At the end of output, a last piece without a newline stays in the buffer and is not
        // returned.
        if (n <= 0) return false;
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

bool Child::waitForLine(const std::string& wanted, std::chrono::milliseconds deadline) {
    // One end time covers the whole loop, so each line gets what is left rather than a new
    // deadline. Lines that do not match are gone for later waits.
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string line;
    while (readLine(&line, std::chrono::milliseconds(remainingMs(end)))) {
        if (line == wanted) return true;
    }
    return false;
}

void Child::kill9() { kill(childPid, SIGKILL); }

bool Child::stop() {
    if (kill(childPid, SIGSTOP) != 0) return false;
    // Blocks until the child has stopped: a SIGSTOP cannot be refused.
    siginfo_t info{};
    // WEXITED is left out, so this wait cannot reap the child; waitExit() or the destructor still
    // can.
    return waitid(P_PID, static_cast<id_t>(childPid), &info, WSTOPPED) == 0;
}

bool Child::resume() {
    if (kill(childPid, SIGCONT) != 0) return false;
    siginfo_t info{};
    // Meant to follow stop(): SIGCONT to a child that is not stopped produces no continued event
    // to wait for.
    return waitid(P_PID, static_cast<id_t>(childPid), &info, WCONTINUED) == 0;
}

bool Child::waitForLines(const std::string& prefix, int count, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string line;
    int seen = 0;
    // The count is tested first, so nothing after the last wanted line is consumed, and a count of
    // 0 succeeds without reading.
    while (seen < count && readLine(&line, std::chrono::milliseconds(remainingMs(end)))) {
        if (line.compare(0, prefix.size(), prefix) == 0) ++seen;
    }
    return seen == count;
}

std::optional<int> Child::waitExit(std::chrono::milliseconds deadline) {
    // The status is handed out once; after that there is no child left to wait for.
    if (reaped) return std::nullopt;
    // A pidfd becomes readable when the process ends: no polling of waitpid.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, childPid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, static_cast<int>(deadline.count()));
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        // On a timeout the child is still unreaped, so the caller may wait again and the
        // destructor still kills it.
        if (ready <= 0) return std::nullopt;
    }
    int status = 0;
    if (waitpid(childPid, &status, 0) != childPid) return std::nullopt;
    reaped = true;
    return status;
}

ForkedChild::ForkedChild(const std::function<void()>& inChild, bool withStderr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    ::android::UniqueFd writeEnd(fds[1]);
    out.reset(fds[0]);
    // The parent's write end closes with writeEnd when the constructor returns, which lets
    // readUntil() see the end of output.
    childPid = fork();
    if (childPid == 0) {
        dup2(writeEnd.get(), STDOUT_FILENO);
        if (withStderr) dup2(writeEnd.get(), STDERR_FILENO);
        inChild();
        // _exit skips the atexit handlers, so a child whose function returns does not remove the
        // runtime directory its parent is using.
        _exit(127);
    }
}

ForkedChild::~ForkedChild() {
    // childPid is -1 when the pipe or the fork failed, and kill(-1, SIGKILL) would hit every
    // process this user may signal.
    if (childPid <= 0) return;
    kill(childPid, SIGKILL);
    int status = 0;
    waitpid(childPid, &status, 0);
}

std::string ForkedChild::readUntil(const std::string& marker, std::chrono::milliseconds deadline) {
    if (childPid <= 0) return "fork failed";
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd p{out.get(), POLLIN, 0};
    // Searches all text since the start, so a marker split over two reads is found, and one that
    // came during an earlier call returns at once.
    while (text.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char chunk[512];
        const ssize_t n = read(out.get(), chunk, sizeof(chunk));
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

std::unique_ptr<Child> startManager(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all{"--ready-fd", "1"};
    all.insert(all.end(), args.begin(), args.end());
    std::unique_ptr<Child> manager = Child::spawn(CAMRES_HWSERVICEMANAGER_PATH, all, env);
    // The manager writes "ready" to descriptor 1, which is the pipe read here. On failure the
    // unique_ptr kills and reaps it.
    if (manager == nullptr || !manager->waitForLine("ready")) return nullptr;
    return manager;
}

void DeathLatch::serviceDied(uint64_t, const ::android::wp<IBase>&) {
    std::lock_guard<std::mutex> guard(lock);
    ++notices;
    noticeThreads.push_back(std::this_thread::get_id());
    changed.notify_all();
}

bool DeathLatch::waitFor(int n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked before sleeping, so notices that came before this call count too.
    return changed.wait_for(guard, deadline, [&] { return notices >= n; });
}

int DeathLatch::count() {
    std::lock_guard<std::mutex> guard(lock);
    return notices;
}

std::vector<std::thread::id> DeathLatch::threads() {
    std::lock_guard<std::mutex> guard(lock);
    return noticeThreads;
}

bool waitForDeath(const sp<IBase>& object, std::chrono::milliseconds deadline) {
    if (object == nullptr) return false;
    sp<DeathLatch> latch = new DeathLatch();
    ::android::hardware::Return<bool> linked = object->linkToDeath(latch, 0);
    // A binder that is dead already refuses the link: it has been seen dead.
    if (!linked.isOk() || !static_cast<bool>(linked)) return true;
    // The link is removed after a timeout as well. The isOk() that follows marks the result as
    // checked, since a hidl Return that failed and was never checked aborts the process.
    const bool died = latch->waitFor(1, deadline);
    ::android::hardware::Return<bool> unlinked = object->unlinkToDeath(latch);
    (void)unlinked.isOk();
    return died;
}

void stopManager(std::unique_ptr<Child>& manager) {
    if (manager == nullptr) return;
    sp<IBase> known;
    // Only a manager this process reached already needs to be seen dying.
    known = ::android::hardware::defaultServiceManager();
    // The reference was fetched before the kill, as the death link needs an object. Whether the
    // death is noticed before or after linking makes no difference, because waitForDeath() takes a
    // refused link as death.
    manager->kill9();
    (void)manager->waitExit();
    if (known != nullptr) (void)waitForDeath(known);
    manager.reset();
}

ScopedEnv::ScopedEnv(const char* n, const char* value) : name(n) {
    // Copied before setenv(), which may invalidate the pointer. A variable set to "" is restored
    // as empty, while one that was unset is removed again.
    if (const char* v = std::getenv(n); v != nullptr) old = v;
    setenv(n, value, 1);
}

ScopedEnv::~ScopedEnv() {
    if (old.has_value()) {
        setenv(name.c_str(), old->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}


World::~World() { stop(); }

void World::stop() {
    // Invalidates every Child pointer this world handed out. A second stop(), such as the
    // destructor's, finds nothing left to do.
    children.clear();
    stopManager(manager);
}

bool World::start(const std::vector<std::string>& args, ManagerLog log, const std::vector<std::string>& env) {
    if (log == ManagerLog::kToStderr) {
        manager = startManager(args, env);
        return manager != nullptr;
    }
    // The shell takes the path as $0 and the caller's arguments as "$@", which keeps their
    // quoting. exec puts the manager in the shell's place under the same pid, so signals reach the
    // manager itself. 2>&1 sends its log down the pipe that carries "ready", and log lines before
    // "ready" are dropped by the wait.
    std::vector<std::string> shArgs{"-c", "exec \"$0\" --ready-fd 1 \"$@\" 2>&1", CAMRES_HWSERVICEMANAGER_PATH};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    manager = Child::spawn("/bin/sh", shArgs, env);
    if (manager != nullptr && manager->waitForLine("ready")) return true;
    manager.reset();
    return false;
}

Child* World::startService(const std::string& instance, int threads) {
    return spawnRegistered(CAMRES_TRANSPORT_PEER_PATH, {"serve", instance, "--threads", std::to_string(threads)});
}

Child* World::startPeer(const std::vector<std::string>& args) { return spawn(CAMRES_TRANSPORT_PEER_PATH, args); }

Child* World::spawn(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
    auto child = Child::spawn(path, args, env);
    if (child == nullptr) return nullptr;
    children.push_back(std::move(child));
    // The pointer stays valid as the vector grows, because only the unique_ptr moves, not the
    // Child.
    return children.back().get();
}

Child* World::spawnRegistered(const std::string& path, const std::vector<std::string>& args) {
    Child* child = spawn(path, args);
    // A child that does not register yields null but remains in children until stop().
    return child != nullptr && child->waitForLine("registered") ? child : nullptr;
}

std::string World::awaitManagerLog(const std::string& text) {
    std::string line;
    // Each line gets a full kDeadline of its own, and the lines passed over are lost to later
    // calls.
    while (manager != nullptr && manager->readLine(&line)) {
        if (line.find(text) != std::string::npos) return line;
    }
    return "";
}

::android::status_t echo(const ::android::sp<::android::hardware::IBinder>& binder, const std::vector<uint8_t>& bytes,
                         std::vector<uint8_t>* out) {
    ::android::hardware::Parcel request, reply;
    if (::android::status_t err = request.writeBuffer(bytes.data(), bytes.size()); err != ::android::OK) return err;
    if (::android::status_t err = binder->transact(kEcho, request, &reply); err != ::android::OK) return err;
    const void* data = nullptr;
    size_t length = 0;
    if (::android::status_t err = reply.readBuffer(&data, &length); err != ::android::OK) return err;
    // The data lies inside the reply parcel, so it is copied out before the parcel goes away. On
    // an error *out is left as it was.
    if (out != nullptr) out->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return ::android::OK;
}

::android::sp<::android::hardware::IBinder> World::binderOf(const std::string& instance) {
    // Looks the service up as a plain IBase and takes the binder beneath it, on which tests call
    // transact() directly. The temporary sp lives until the whole expression ends, so the raw
    // pointer from get() is valid during the call.
    return ::android::hardware::getOrCreateCachedBinder(
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false).get());
}

}  // namespace camres::transport_test
