/*
 * Runs a private service system for one test process: start() makes the runtime directory and
 * spawns the manager, serve() publishes objects through it, and stop() takes everything down
 * again. What a client reaches is a Forwarder, registered either from this process or by a spawned
 * relay that finds the test's object under a temporary name. Children report progress as lines on
 * a pipe and are told to finish by the end of their stdin, and the waits on them run against a
 * deadline. The process-wide state is the runtime directory, which is kept once made, and a flag
 * that admits one running environment at a time.
 */
#include <camres/testing/TestEnvironment.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransportDebug.h>

#include "Forwarder.h"

// posix_spawn hands this to the children, so they inherit the CAMRES_RUNTIME_DIR that
// ensureRuntimeDir sets and meet in the same directory.
extern char** environ;

namespace camres::testing {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hidl::base::V1_0::IBase;
using Clock = std::chrono::steady_clock;

namespace {

// One environment runs per process: the manager's address is the runtime
// directory's.
std::atomic<bool> gActive{false};

// Guards making the directory and reading it from runtimeDirectory(). Once set, the path does not
// change for the rest of the process.
std::mutex gDirLock;
std::string gRuntimeDir;

// Runs at exit, where nobody could act on an error, so a failed removal is dropped.
void removeRuntimeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(gRuntimeDir, ignored);
}

// Makes this process's runtime directory once; empty with *why on failure.
std::string ensureRuntimeDir(std::string* why) {
    std::lock_guard<std::mutex> guard(gDirLock);
    // A later environment gets the same directory. After a failure the string is still empty, so
    // the next start() tries again.
    if (!gRuntimeDir.empty()) return gRuntimeDir;
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over for /tmp. With TMPDIR=/var/tmp the pattern is
    // /var/tmp/camres-testing.XXXXXX, and mkdtemp overwrites the X's in place, so pattern then
    // holds the real name.
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/camres-testing.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *why = "cannot make a runtime directory like " + pattern + ": " + std::strerror(errno);
        return "";
    }
    // mkdtemp makes it 0700 already; the transport refuses anything wider.
    gRuntimeDir = pattern;
    // Has to happen before the manager is spawned and before this process first uses the
    // transport, since both take the directory from here.
    setenv("CAMRES_RUNTIME_DIR", gRuntimeDir.c_str(), 1);
    // Registered once, after gRuntimeDir was constructed, so the handler runs before that string
    // is destroyed.
    std::atexit(removeRuntimeDir);
    return gRuntimeDir;
}

// bin/ beside the lib/ this library was loaded from: the same in the build
// tree and in an installed one.
std::string programBeside(const char* name) {
    // dladdr on a function of this library yields the path the library was loaded from, which
    // works wherever the kit was put.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&programBeside), &info) == 0 || info.dli_fname == nullptr) return "";
    const std::filesystem::path libDir = std::filesystem::path(info.dli_fname).parent_path();
    for (const char* relative : {CAMRES_TESTING_BIN_FROM_LIB, "../bin"}) {
        std::filesystem::path candidate = (libDir / relative / name).lexically_normal();
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // Neither candidate is executable. The first path is returned all the same, so that start()
    // can name it in its NAME_NOT_FOUND message.
    return (libDir / CAMRES_TESTING_BIN_FROM_LIB / name).lexically_normal().string();
}

// Time left for poll, in whole milliseconds rounded down: 1.9 ms gives 1. A deadline that has
// passed gives 0, because poll takes a negative timeout as "wait forever".
int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A child started by posix_spawn with pipes on some of its descriptors;
// killed and reaped when dropped, unless it was reaped already.
struct Process {
    pid_t pid = 0;
    int input = -1;   // our end of its stdin, or -1
    int output = -1;  // our end of the pipe it writes its lines to, or -1
    // Set once waitpid has collected the child. From then on the system may give the pid to
    // another process, so it must not be signalled again.
    bool reaped = false;
    std::string buffered;

    ~Process() {
        closeInput();
        if (output >= 0) close(output);
        // An unreaped child keeps its pid even when it has ended, so the signal cannot hit a
        // stranger. After SIGKILL the unbounded wait is short, and it leaves no zombie.
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // The end of input is the signal to finish. Setting -1 makes a second call, such as the one in
    // the destructor, harmless.
    void closeInput() {
        if (input >= 0) close(input);
        input = -1;
    }

    // The next line it writes, within the bound; nullopt at the bound or at
    // the end of its output.
    std::optional<std::string> readLine(Clock::time_point end) {
        for (;;) {
            if (const size_t nl = buffered.find('\n'); nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                // Bytes after the newline stay for the next call: from "ready\nmore" this returns
                // "ready" and keeps "more".
                buffered.erase(0, nl + 1);
                return line;
            }
            pollfd p{output, POLLIN, 0};
            // With no time left poll still reports data that is already there, so a line that has
            // arrived is read even at the deadline.
            const int ready = poll(&p, 1, msLeft(end));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t n = read(output, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            // The child closed its end. A last line without a newline is not returned.
            if (n <= 0) return std::nullopt;
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // Its wait status once it ended within the bound.
    std::optional<int> waitExit(Clock::time_point end) {
        // waitpid has no timeout, but a pidfd becomes readable when the process ends, so poll can
        // do the bounded wait and the waitpid below then returns at once.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return std::nullopt;
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, msLeft(end));
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        if (ready <= 0) return std::nullopt;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return std::nullopt;
        reaped = true;
        return status;
    }
};

// Starts `path args...` with the process's environment; `lineFd` is where
// the child writes the lines read back (the pipe is dup'ed there), and
// `withInput` gives it a stdin pipe whose end tells it to finish. The child
// holds no other descriptor of ours: whatever this process inherited or
// opened stays here.
std::unique_ptr<Process> spawn(const std::string& path, const std::vector<std::string>& args, int lineFd,
                               bool withInput, std::string* why) {
    int out[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (withInput && pipe2(in, O_CLOEXEC) != 0)) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    auto process = std::make_unique<Process>();
    process->output = out[0];
    process->input = in[1];

    // argv points into these strings, so the vector must be complete before the pointers are taken
    // and must live until posix_spawn returns.
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies dup2 makes are not, so the child keeps just the
    // ends it is meant to use.
    if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], lineFd);
    // Closes from the first number above both lineFd and stderr: lineFd 3 gives 4, and stdout as
    // lineFd gives 3, so stderr stays open for the child's log.
    posix_spawn_file_actions_addclosefrom_np(&actions, std::max(lineFd, STDERR_FILENO) + 1);
    const int rc = posix_spawn(&process->pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end too, readLine would not see the end of output when the
    // child exits, and would wait until its deadline.
    close(out[1]);
    if (withInput) close(in[0]);
    if (rc != 0) {
        // No child exists, so the destructor must have nothing to kill or wait for; it still
        // closes our pipe ends.
        process->pid = 0;
        *why = "cannot start " + path + ": " + std::strerror(rc);
        return nullptr;
    }
    return process;
}

// Words a raw wait status so that it follows a program's name: exit code 1 gives "exited with 1",
// SIGKILL gives "was killed by Killed".
std::string describeExit(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was killed by ") + strsignal(WTERMSIG(status));
    return "ended";
}

// Waits until this process has seen `object` die (or it was dead already).
bool seenDead(const sp<IBase>& object, Clock::time_point end) {
    struct Latch : ::android::hardware::hidl_death_recipient {
        std::mutex lock;
        std::condition_variable changed;
        bool died = false;
        void serviceDied(uint64_t, const ::android::wp<IBase>&) override {
            std::lock_guard<std::mutex> guard(lock);
            died = true;
            changed.notify_all();
        }
    };
    // Reference counted rather than on the stack, as the transport may still hold the recipient
    // when the wait below times out.
    sp<Latch> latch = new Latch();
    ::android::hardware::Return<bool> linked = object->linkToDeath(latch, 0);
    // A link that cannot be made counts as a death already seen.
    if (!linked.isOk() || !static_cast<bool>(linked)) return true;
    bool died;
    {
        std::unique_lock<std::mutex> guard(latch->lock);
        // The predicate reads the flag under the lock, so a death reported between linking and
        // waiting is not missed.
        died = latch->changed.wait_until(guard, end, [&] { return latch->died; });
    }
    ::android::hardware::Return<bool> unlinked = object->unlinkToDeath(latch);
    (void)unlinked.isOk();
    return died;
}

}  // namespace

struct TestEnvironment::State {
    // An entry is added only once its instance is registered, so a kRemote entry has a relay, and
    // servingPid can use it unchecked.
    struct Served {
        std::string instance;
        Road road;
        sp<detail::Forwarder> forwarder;
        std::unique_ptr<Process> relay;  // kRemote
    };

    Programs programs;
    std::chrono::milliseconds bound;
    bool running = false;
    std::string error;
    std::unique_ptr<Process> manager;
    std::vector<Served> served;
    // Not reset by stop(), so one environment does not use a target name twice.
    uint64_t nextTarget = 1;

    // Records the words and passes the status through, so a caller can return both in one
    // statement. A later successful serve() leaves the old words in place.
    status_t fail(status_t status, std::string why) {
        error = std::move(why);
        return status;
    }
};

TestEnvironment::TestEnvironment() : TestEnvironment(Programs{}) {}

TestEnvironment::TestEnvironment(Programs programs, std::chrono::milliseconds bound)
    : state(std::make_unique<State>()) {
    state->programs = std::move(programs);
    // Paths are only worked out here; whether the programs exist is checked by start().
    if (state->programs.serviceManager.empty()) state->programs.serviceManager = programBeside("hwservicemanager");
    if (state->programs.relay.empty()) state->programs.relay = programBeside("camres-testing-relay");
    state->bound = bound;
}

TestEnvironment::~TestEnvironment() {
    // The result has nowhere to go from a destructor; a test that wants to know about a failed
    // teardown calls stop() itself.
    if (state->running) (void)stop();
}

bool TestEnvironment::running() const { return state->running; }
const std::string& TestEnvironment::error() const { return state->error; }
pid_t TestEnvironment::managerPid() const { return state->manager != nullptr ? state->manager->pid : 0; }

pid_t TestEnvironment::servingPid(const std::string& instance) const {
    for (const State::Served& s : state->served) {
        if (s.instance == instance) return s.road == Road::kRemote ? s.relay->pid : getpid();
    }
    return 0;
}

std::string TestEnvironment::runtimeDirectory() {
    std::lock_guard<std::mutex> guard(gDirLock);
    return gRuntimeDir;
}

status_t TestEnvironment::start() {
    State& s = *state;
    if (s.running) return s.fail(::android::INVALID_OPERATION, "this environment runs already");
    // Done before gActive is claimed, so these returns have nothing to undo. The relay must be
    // present even if the test serves by kInProcess alone.
    for (const std::string* program : {&s.programs.serviceManager, &s.programs.relay}) {
        if (access(program->c_str(), X_OK) != 0) {
            return s.fail(::android::NAME_NOT_FOUND, "no program " + *program + ": " + std::strerror(errno) +
                                                             " (is the kit installed with its bin/ directory?)");
        }
    }
    // exchange claims the process in one step, so of two environments starting together one gets
    // it. Each failure below has to give it back.
    if (gActive.exchange(true)) {
        return s.fail(
                ::android::INVALID_OPERATION,
                "another TestEnvironment runs in this process; stop it first (one manager per runtime directory)");
    }
    std::string why;
    if (ensureRuntimeDir(&why).empty()) {
        gActive = false;
        return s.fail(::android::NO_INIT, why);
    }
    // One deadline covers spawning the manager and waiting for its "ready" line.
    const Clock::time_point end = Clock::now() + s.bound;
    // Descriptor 3 gets "ready" once the manager answers; its stdin ends
    // with this process, so a test that is killed leaves no manager behind.
    s.manager = spawn(s.programs.serviceManager, {"--ready-fd", "3", "--exit-with-fd", "0"}, 3, true, &why);
    status_t status = OK;
    if (s.manager == nullptr) {
        status = s.fail(::android::NO_INIT, why);
    } else if (std::optional<std::string> line = s.manager->readLine(end); !line || *line != "ready") {
        if (std::optional<int> ended = s.manager->waitExit(Clock::now()); ended) {
            status = s.fail(::android::NO_INIT, s.programs.serviceManager + " " + describeExit(*ended) +
                                                        " before it was ready (its log is on stderr)");
        } else {
            status = s.fail(::android::TIMED_OUT, s.programs.serviceManager + " was not ready within " +
                                                          std::to_string(s.bound.count()) + " ms");
        }
    } else if (::android::hardware::defaultServiceManager() == nullptr) {
        std::string message;
        (void)::android::hardware::details::checkServiceManager(&message);
        status =
                s.fail(::android::NO_INIT, "this process cannot reach the new manager in " + gRuntimeDir + ": " +
                                                   message + " (was the transport used before the first environment?)");
    }
    // The common way out of a failed start: reset() kills and reaps a manager that was spawned,
    // and the claim is released so start() can be tried again. The runtime directory stays.
    if (status != OK) {
        s.manager.reset();
        gActive = false;
        return status;
    }
    s.running = true;
    s.error.clear();
    return OK;
}

status_t TestEnvironment::serve(const std::string& instance, const sp<Service>& service, Road road) {
    State& s = *state;
    if (!s.running) return s.fail(::android::INVALID_OPERATION, "serve before start");
    if (service == nullptr || instance.empty()) return s.fail(::android::BAD_VALUE, "serve needs a service and a name");
    // servingPid gives 0 for an unknown name, which no serving process can have.
    if (servingPid(instance) != 0) return s.fail(::android::INVALID_OPERATION, instance + " is served already");

    // Both roads publish this forwarder, so cutting it off lets go of the test's object on failure
    // as well as in stop().
    State::Served entry{instance, road, new detail::Forwarder(service), nullptr};
    if (road == Road::kInProcess) {
        if (status_t err = entry.forwarder->registerAsService(instance); err != OK) {
            entry.forwarder->cutOff();
            return s.fail(err, "registering " + instance + " from this process failed (status " + std::to_string(err) +
                                       "; the log says why)");
        }
        s.served.push_back(std::move(entry));
        return OK;
    }

    // The relay finds the object under a name of its own, registered from
    // here; once it has registered itself as `instance` that name goes.
    const std::string target =
            "camres-testing-target." + std::to_string(getpid()) + "." + std::to_string(s.nextTarget++);
    if (status_t err = entry.forwarder->registerAsService(target); err != OK) {
        entry.forwarder->cutOff();
        return s.fail(err, "registering " + target + " for the relay failed (status " + std::to_string(err) + ")");
    }
    std::string why;
    // The relay gets the temporary name to look up and the name to publish. Its stdout carries the
    // "registered" line, and its stdin stays open for as long as it should serve.
    entry.relay = spawn(s.programs.relay, {target, instance}, STDOUT_FILENO, true, &why);
    status_t status = OK;
    if (entry.relay == nullptr) {
        status = s.fail(::android::NO_INIT, why);
    } else if (std::optional<std::string> line = entry.relay->readLine(Clock::now() + s.bound);
               !line || *line != "registered") {
        // Lets a relay that is merely late remove its registration and exit by itself. The wait
        // has a bound of its own, so with the default 20 seconds a stuck relay can hold serve()
        // for about 40.
        entry.relay->closeInput();
        if (std::optional<int> ended = entry.relay->waitExit(Clock::now() + s.bound); ended) {
            status = s.fail(::android::UNKNOWN_ERROR, s.programs.relay + " for " + instance + " " +
                                                              describeExit(*ended) + " (its log is on stderr)");
        } else {
            status = s.fail(::android::TIMED_OUT, s.programs.relay + " did not register " + instance + " within " +
                                                          std::to_string(s.bound.count()) + " ms");
        }
        entry.relay.reset();
    }
    // Done on success and failure alike. The relay looked the target up before it said
    // "registered" and holds its proxy, so the name is no longer needed.
    const status_t removed =
            ::android::hardware::details::unregisterService(Service::descriptor, target, entry.forwarder);
    // An earlier failure is kept, being nearer to the cause than a failed cleanup.
    if (status == OK && removed != OK) {
        status = s.fail(removed,
                        "removing the relay's name " + target + " failed (status " + std::to_string(removed) + ")");
    }
    if (status != OK) {
        entry.forwarder->cutOff();
        return status;  // entry.relay, if any, is killed with it
    }
    s.served.push_back(std::move(entry));
    return OK;
}

status_t TestEnvironment::stop() {
    State& s = *state;
    if (!s.running) return OK;
    // The relays, the manager and the death notice share this one deadline: if a relay takes 15 of
    // 20 seconds, 5 remain for the rest.
    const Clock::time_point end = Clock::now() + s.bound;
    status_t first = OK;
    auto note = [&](status_t status, std::string why) {
        // Keeps the first failure and its words; later ones are dropped, but the teardown goes on.
        if (first == OK) first = s.fail(status, std::move(why));
    };

    // Last served, first removed.
    for (auto it = s.served.rbegin(); it != s.served.rend(); ++it) {
        State::Served& entry = *it;
        if (entry.road == Road::kInProcess) {
            const status_t err = ::android::hardware::details::unregisterService(Service::descriptor, entry.instance,
                                                                                 entry.forwarder);
            if (err != OK) note(err, "removing " + entry.instance + " failed (status " + std::to_string(err) + ")");
        } else {
            // Its stdin ends: it removes its registration and exits, 0 when
            // the manager took the removal.
            entry.relay->closeInput();
            // A relay that misses the deadline is only noted here; it is killed when served is
            // cleared below.
            if (std::optional<int> ended = entry.relay->waitExit(end); !ended) {
                note(::android::TIMED_OUT, "the relay of " + entry.instance + " did not end within " +
                                                   std::to_string(s.bound.count()) + " ms; killed");
            } else if (!WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) {
                note(::android::UNKNOWN_ERROR, "the relay of " + entry.instance + " " + describeExit(*ended) +
                                                       " instead of removing its registration");
            }
        }
        // Comes after the removal, so a client can reach the object until its name is gone. Calls
        // made later through a forwarder still referenced fail with DEAD_OBJECT.
        entry.forwarder->cutOff();
    }

    // Nothing of ours may be left for the next environment to find.
    sp<::android::hidl::manager::V1_0::IServiceManager> manager = ::android::hardware::defaultServiceManager();
    // Must be asked while the manager still runs, and before served, which holds the names, is
    // cleared.
    if (manager != nullptr) {
        for (const State::Served& entry : s.served) {
            ::android::hardware::Return<sp<IBase>> left = manager->get(Service::descriptor, entry.instance);
            if (left.isOk() && static_cast<sp<IBase>>(left) != nullptr) {
                note(::android::UNKNOWN_ERROR, entry.instance + " is still registered after its removal");
            }
        }
    }
    // Destroys the entries, which also kills and reaps any relay still running.
    s.served.clear();

    // Seen dead here before the next environment asks for a manager, which
    // must then be the new one.
    kill(s.manager->pid, SIGKILL);
    // Waits for the exit and reaps it. If the deadline has passed, the reset below kills and reaps
    // the manager without a bound.
    if (!s.manager->waitExit(end)) note(::android::TIMED_OUT, "the service manager did not end");
    if (manager != nullptr && !seenDead(manager, end)) {
        note(::android::TIMED_OUT, "this process did not hear of the service manager's end");
    }
    s.manager.reset();
    s.running = false;
    // Released last, when the old manager has been reaped, so another environment cannot start
    // beside it.
    gActive = false;
    if (first == OK) s.error.clear();
    // Whatever is returned, the environment is no longer running and may be started again.
    return first;
}

}  // namespace camres::testing
