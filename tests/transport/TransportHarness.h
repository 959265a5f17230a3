#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/IBinder.h>
#include <utils/UniqueFd.h>

#include "ProcFacts.h"

// Process plumbing for the transport tests: a runtime directory per test
// process, child processes whose output lines are the events a test waits
// on, and latches for death notices. Every wait has a deadline.
namespace camres::transport_test {

using namespace std::chrono_literals;

// Generous bound for anything a test waits on.
constexpr std::chrono::milliseconds kDeadline = 20s;

// The runtime directory of this process (made on first call, mode 0700,
// removed at exit). CAMRES_RUNTIME_DIR names it, so children inherit it.
// Call before anything uses the transport.
const std::string& testRuntimeDir();

// Whether calls of this process get a shared-memory channel (CAMRES_CHANNEL
// is not "socket"), and how many channels it has mapped right now.
bool shmChannelOn();
int mappedChannels();

// A child process started with posix_spawn. Its stdout is a pipe read line by
// line; its stderr is the test's. Destroying it kills and reaps the child.
//
// Thread rule: one thread uses a Child at a time. Lifetime rule: owns the
// process.
class Child {
  public:
    // Starts `path` with `args` and the test's environment plus `env`
    // ("NAME=value" entries, replacing same-named ones). Null when the spawn
    // fails.
    static std::unique_ptr<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return childPid; }
    // The next output line; false at the deadline or at the end of output.
    bool readLine(std::string* line, std::chrono::milliseconds deadline = kDeadline);
    // Reads lines until one equals `wanted`; false at the deadline or end.
    bool waitForLine(const std::string& wanted, std::chrono::milliseconds deadline = kDeadline);
    // SIGKILL now.
    void kill9();
    // SIGSTOP; true once the process has stopped.
    bool stop();
    // SIGCONT; true once the process runs again.
    bool resume();
    // Reads lines until `count` of them start with `prefix` (others are skipped).
    bool waitForLines(const std::string& prefix, int count, std::chrono::milliseconds deadline = kDeadline);
    // The wait status once the child ended, within the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds deadline = kDeadline);

  private:
    Child(pid_t pid, int out) : childPid(pid), outFd(out) {}
    pid_t childPid;
    int outFd;
    bool reaped = false;
    std::string buffered;
};

// A forked child that runs `inChild` (drop privileges, set the environment,
// then exec or _exit: it never returns) with its stdout, and its stderr when
// `withStderr`, on a pipe read here. Destroying it kills and reaps the child.
// For what posix_spawn cannot do (Child), such as running as another uid.
//
// Thread rule: one thread uses it at a time. Lifetime rule: owns the process.
class ForkedChild {
  public:
    explicit ForkedChild(const std::function<void()>& inChild, bool withStderr = false);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return childPid; }
    // Reads output until it holds `marker`, or at the deadline or its end:
    // everything read so far ("fork failed" when there is no child).
    std::string readUntil(const std::string& marker, std::chrono::milliseconds deadline = kDeadline);

  private:
    pid_t childPid = -1;
    ::android::UniqueFd out;
    std::string text;
};

// The service manager, started and answering; null when it did not come up.
std::unique_ptr<Child> startManager(const std::vector<std::string>& args = {},
                                    const std::vector<std::string>& env = {});

// Counts death notices; each notice also records the thread it came on.
//
// Thread rule: any thread. Lifetime rule: reference counted; whoever links
// it keeps it alive.
class DeathLatch : public ::android::hardware::hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const ::android::wp<::android::hidl::base::V1_0::IBase>& who) override;
    // True once at least `n` notices came within the deadline.
    bool waitFor(int n, std::chrono::milliseconds deadline = kDeadline);
    int count();
    std::vector<std::thread::id> threads();

  private:
    std::mutex lock;
    std::condition_variable changed;
    int notices = 0;
    std::vector<std::thread::id> noticeThreads;
};

// One kEcho call of the test service: `bytes` there, what came back in
// *out (when given). The transaction's status, or the reply's read error.
::android::status_t echo(const ::android::sp<::android::hardware::IBinder>& binder, const std::vector<uint8_t>& bytes,
                         std::vector<uint8_t>* out = nullptr);

// Links a latch to `object` and waits for its death notice; true when it
// came. Used after killing a process, so that this process has seen the death
// before the test goes on.
bool waitForDeath(const ::android::sp<::android::hidl::base::V1_0::IBase>& object,
                  std::chrono::milliseconds deadline = kDeadline);

// What /proc says of a process (ProcFacts.h).
using procfacts::cpuTicks;
using procfacts::descriptorCount;
using procfacts::residentKiB;
using procfacts::threadCount;

// A service manager and the child processes of one test: started by the
// test, gone with it (children first, then the manager).
class World {
  public:
    // Where the manager's log goes: the test's stderr, or the manager's output
    // pipe, where awaitManagerLog() reads it (the test must then expect few
    // enough lines to fit the pipe, as the manager blocks on a full one).
    enum class ManagerLog { kToStderr, kToPipe };

    World() = default;
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Starts the manager with `args` and `env` added to the test's
    // environment; false when it did not come up.
    bool start(const std::vector<std::string>& args = {}, ManagerLog log = ManagerLog::kToStderr,
               const std::vector<std::string>& env = {});
    // Ends every child, then the manager.
    void stop();
    // A service process serving `instance` on a pool of `threads`, registered
    // once this returns; null when it did not come up.
    Child* startService(const std::string& instance, int threads = 4);
    // Another transport_peer process, e.g. "holder" or "hammer".
    Child* startPeer(const std::vector<std::string>& args);
    // Any program as a child of this world; null when the spawn failed.
    Child* spawn(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});
    // The same, once it says "registered"; null when it does not.
    Child* spawnRegistered(const std::string& path, const std::vector<std::string>& args);
    // Reads the manager's log (ManagerLog::kToPipe) until a line holds `text`:
    // that line, or empty at the deadline or the end of the log.
    std::string awaitManagerLog(const std::string& text);
    // The binder of the registered `instance`, or null.
    ::android::sp<::android::hardware::IBinder> binderOf(const std::string& instance);

    std::unique_ptr<Child> manager;
    std::vector<std::unique_ptr<Child>> children;
};

// Sets an environment variable for the scope's life, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name;
    std::optional<std::string> old;
};

// Kills the manager and waits until this process has seen it die (when it
// had reached it at all) and the process has ended.
void stopManager(std::unique_ptr<Child>& manager);

}  // namespace camres::transport_test
