// hwservicemanager: the hardware service manager of this system.
//
//   hwservicemanager [--policy FILE] [--ready-fd N] [--threads N] [--exit-with-fd N]
//   hwservicemanager --help | --version
//
// Serves android.hidl.manager@1.0::IServiceManager at
// <runtime dir>/hwservicemanager (runtime dir: CAMRES_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/camres, else /tmp/camres-<uid>). --policy (or the setting
// CAMRES_SM_POLICY) names the registration policy file; without one only the
// manager's own uid (the runtime directory's owner, or CAMRES_MANAGER_UID in a
// shared directory) may register. --ready-fd gets one line, "ready",
// once the manager answers, and is then closed. --exit-with-fd ends the
// manager once descriptor N reaches its end, that is when every process
// holding the other end of that pipe has ended (a test that starts a manager
// of its own and may be killed). The log (stderr) says
// "serving <dir>" at that moment, and records registrations, replacements
// and deaths. CAMRES_SM_CALL_TIMEOUT_MS (default 5000) bounds how long a
// registration waits for the registrant to answer interfaceChain. SIGTERM
// and SIGINT are logged, the socket and its lock removed, and the manager
// ends by that signal.
//
// Exit codes: 0 after --help or --version, 1 the manager could not start (another one
// runs, the runtime directory is unusable, this uid may not serve there, or
// another uid's lock or socket is in the way), 2 bad arguments or policy.

#define LOG_TAG "hwservicemanager"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransportDebug.h>
#include <log/log.h>
#include <utils/Errors.h>
#include <utils/ParseInt.h>
#include <utils/Settings.h>

#include "AccessPolicy.h"
#include "ServiceManager.h"

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::ServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

std::string usage() {
    return std::string(
                   "usage: hwservicemanager [--policy FILE] [--ready-fd N] [--threads N] [--exit-with-fd N]\n"
                   "       hwservicemanager --help | --version\n"
                   "\n"
                   "Serves the hardware service manager in the runtime directory (CAMRES_RUNTIME_DIR, else\n"
                   "$XDG_RUNTIME_DIR/camres, else /tmp/camres-<uid>); one directory is one system.\n"
                   "\n"
                   "  --policy FILE   who may register what: lines \"<descriptor|*> <uid>[,<uid>...]\"\n"
                   "                  (also CAMRES_SM_POLICY); default: only the manager's own uid\n"
                   "  --ready-fd N    write \"ready\" to descriptor N once the manager answers, then close it\n"
                   "  --threads N     binder threads serving calls (default 4), plus 16 that only\n"
                   "                  registrations waiting for their registrant's answer may hold\n"
                   "  --exit-with-fd N  exit once descriptor N (a pipe) reaches its end: when whoever\n"
                   "                  holds its other end has ended\n"
                   "  --version       print the version and exit\n"
                   "\n"
                   "Other uids reach it only when the directory is shared with a group: CAMRES_RUNTIME_GROUP\n"
                   "(a group name or gid) set for every process, the directory mode 3770 and of that group;\n"
                   "the policy then says what each member uid may register. The manager runs as the\n"
                   "directory's owner, or as the member that CAMRES_MANAGER_UID (a uid or user name, the same\n"
                   "for every process) names; its lock and socket are that uid's, files another uid put in\n"
                   "their place are removed where the directory allows it, and every process refuses a\n"
                   "manager of any other uid.\n"
                   "A registrant that does not answer interfaceChain within CAMRES_SM_CALL_TIMEOUT_MS\n"
                   "(milliseconds, default 5000) is refused with TIMED_OUT.\n"
                   "SIGTERM or SIGINT: logged, the socket and its lock removed, then the manager ends.\n"
                   "Logs to stderr (CAMRES_LOG_LEVEL: ") +
           android::logging::levelNames() +
           "; default info).\n"
           "Exit codes: 0 --help or --version, 1 cannot serve (another manager runs, unusable directory,\n"
           "wrong uid, another uid's lock or socket in the way), 2 bad arguments or policy.\n";
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "hwservicemanager: %s\n%s", what.c_str(), usage().c_str());
    return 2;
}

bool parseNumber(const char* text, long* out) {
    const std::optional<long> v = android::parseInt<long>(text);
    if (!v || *v < 0) return false;
    *out = *v;
    return true;
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool processEnded(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');  // the command name may hold anything
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Socket files of processes that were killed stay behind (their exit handler
// never ran). One is removed when nothing listens on it any more and the
// process its name gives ("p<pid>-...") has ended: a live process binds
// before it listens, so a refused connection alone does not prove it gone.
void sweepStaleSockets(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != 'p') continue;
        const std::string_view name(e->d_name + 1);
        const size_t dash = name.find('-');
        const std::optional<pid_t> pid =
                dash == std::string_view::npos ? std::nullopt : android::parseInt<pid_t>(name.substr(0, dash));
        if (!pid || *pid <= 0) continue;
        const std::string path = dir + "/" + e->d_name;
        sockaddr_un addr{};
        if (path.size() >= sizeof(addr.sun_path)) continue;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // Non-blocking: a live process with a full backlog answers EAGAIN,
        // not refused, and does not hold us up.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        const bool refused =
                connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
        close(fd);
        if (refused && processEnded(*pid) && unlink(path.c_str()) == 0) ++removed;
    }
    closedir(d);
    if (removed > 0) ALOGD("removed %d socket(s) of ended processes from %s", removed, dir.c_str());
}

// Sweeps the runtime directory whenever a registered service dies, and at
// every registration (clients that were killed leave sockets too, and tell
// nobody). Every service is registered as android.hidl.base@1.0::IBase as
// well, so asking to hear of that interface's registrations reaches every
// service.
class SocketSweeper : public IServiceNotification, public hidl_death_recipient {
  public:
    SocketSweeper(ServiceManager* manager, std::string dir) : manager(manager), dir(std::move(dir)) {}

    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool) override {
        sweep();
        sp<ServiceManager> m = manager.promote();
        if (m == nullptr) return Void();
        Return<sp<IBase>> service = m->get(fqName, name);
        if (service.isOk() && static_cast<sp<IBase>>(service) != nullptr) {
            Return<bool> linked = static_cast<sp<IBase>>(service)->linkToDeath(this, 0);
            (void)linked.isOk();  // a service that is dead already was swept for by its own notice
        }
        return Void();
    }
    void serviceDied(uint64_t, const wp<IBase>&) override { sweep(); }

  private:
    void sweep() {
        std::lock_guard<std::mutex> guard(lock);  // one sweep at a time
        sweepStaleSockets(dir);
    }

    wp<ServiceManager> manager;
    const std::string dir;
    std::mutex lock;
};

constexpr char kBaseDescriptor[] = "android.hidl.base@1.0::IBase";

// Ends the process once `fd` reaches its end. Registrants see the manager
// die as they would at a kill.
void exitWithDescriptor(int fd) {
    std::thread([fd] {
        char buffer[64];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        ALOGI("descriptor %d of --exit-with-fd reached its end: exiting", fd);
        _exit(0);
    }).detach();
}

// SIGTERM and SIGINT: the handler only writes the signal's number to a pipe;
// a thread of ours logs it, removes the socket and its lock, so that the next
// manager and every client see none at once rather than one left behind, and
// ends the process by the same signal.
int gStopPipe[2] = {-1, -1};

void onStopSignal(int sig) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!write(gStopPipe[1], &number, 1);
    errno = saved;
}

bool handleStopSignals(const std::string& dir) {
    if (pipe2(gStopPipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT}) {
        if (sigaction(sig, &action, nullptr) != 0) return false;
    }
    std::thread([dir] {
        unsigned char number = 0;
        ssize_t n;
        do {
            n = read(gStopPipe[0], &number, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return;
        const int sig = number;
        const std::string socketPath = dir + "/hwservicemanager";
        ALOGI("%s: stopping; removing %s and %s.lock", sig == SIGTERM ? "SIGTERM" : "SIGINT", socketPath.c_str(),
              socketPath.c_str());
        // The socket first: a manager starting now may take the lock only
        // after our socket is gone.
        (void)unlink(socketPath.c_str());
        (void)unlink((socketPath + ".lock").c_str());
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);  // not reached: the signal ends the process
    }).detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string policyPath;
    // Checked when loaded: a policy that cannot be read stops the manager.
    if (const std::optional<std::string_view> p = android::settingText("CAMRES_SM_POLICY")) policyPath = *p;
    long readyFd = -1;
    long lifelineFd = -1;
    long threads = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("hwservicemanager %s\n", CAMRES_VERSION);
            return 0;
        }
        if (arg != "--policy" && arg != "--ready-fd" && arg != "--threads" && arg != "--exit-with-fd") {
            return usageError("unknown option " + arg);
        }
        if (i + 1 >= argc) return usageError(arg + " needs a value");
        const char* value = argv[++i];
        if (arg == "--policy") {
            policyPath = value;
        } else if (arg == "--ready-fd") {
            if (!parseNumber(value, &readyFd)) {
                return usageError("--ready-fd wants a descriptor number, not " + std::string(value));
            }
        } else if (arg == "--exit-with-fd") {
            if (!parseNumber(value, &lifelineFd) || lifelineFd > INT32_MAX ||
                fcntl(static_cast<int>(lifelineFd), F_GETFD) < 0) {
                return usageError("--exit-with-fd wants an open descriptor, not " + std::string(value));
            }
        } else if (!parseNumber(value, &threads) || threads == 0) {
            return usageError("--threads wants a positive number, not " + std::string(value));
        }
    }

    // The transport serves the manager only as the uid this system expects of
    // it (the directory's owner, or CAMRES_MANAGER_UID in a shared one): the
    // policy starts from that uid.
    AccessPolicy policy(geteuid());
    if (!policyPath.empty()) {
        std::string error;
        if (policy.load(policyPath, &error) != ::android::OK) {
            std::fprintf(stderr, "hwservicemanager: policy %s: %s\n", policyPath.c_str(), error.c_str());
            return 2;
        }
    }

    const std::chrono::milliseconds callBound(android::readSetting(
            android::IntegerSetting{.name = "CAMRES_SM_CALL_TIMEOUT_MS",
                                    .fallback = ::android::hidl::manager::implementation::kDefaultCallBound.count(),
                                    .min = 1,
                                    .max = 24L * 3600 * 1000,
                                    .unit = "ms"}));

    const std::set<uid_t> policyUids = policy.otherUids();
    // Registrations waiting for their registrant get threads of their own.
    ::android::hardware::configureRpcThreadpool(
            static_cast<size_t>(threads) + ::android::hidl::manager::implementation::kWaitingRegistrations, true);
    sp<ServiceManager> manager = new ServiceManager(std::move(policy), callBound);
    const std::string dir = ::android::hardware::details::runtimeDirectory();
    if (::android::status_t err = ::android::hardware::details::becomeServiceManager(manager); err != ::android::OK) {
        std::string why;
        ::android::status_t shown = err;
        const ::android::status_t checked = ::android::hardware::details::checkServiceManager(&why);
        if (err == ::android::ALREADY_EXISTS) {
            why = "a service manager already serves " + dir +
                  ": stop it first, or give this one another runtime directory (CAMRES_RUNTIME_DIR)";
        } else if (checked != ::android::OK && checked != ::android::NAME_NOT_FOUND) {
            // The check's words go with the check's class of problem
            // (hidl/TransportDebug.h), as every other process reports it.
            shown = checked;
        } else {
            why.clear();  // "no manager runs" says nothing of why this one did not start
        }
        std::fprintf(stderr, "hwservicemanager: cannot serve in %s: %s (%s)\n", dir.c_str(),
                     why.empty() ? "the transport did not start" : why.c_str(),
                     ::android::statusToString(shown).c_str());
        return 1;
    }
    // A private runtime directory lets only its owner in: say so of uids the
    // policy names that cannot get here. Shared with a group, they reach the
    // manager as members of it.
    const std::optional<std::string_view> group = android::settingText("CAMRES_RUNTIME_GROUP");
    for (uid_t other : policyUids) {
        if (group) {
            ALOGI("the policy names uid %u: it reaches %s as a member of group %.*s", other, dir.c_str(),
                  static_cast<int>(group->size()), group->data());
        } else {
            ALOGW("the policy names uid %u, but the transport lets only uid %u into %s: processes of uid %u cannot "
                  "reach this manager (share the directory with a group: CAMRES_RUNTIME_GROUP)",
                  other, geteuid(), dir.c_str(), other);
        }
    }
    if (!handleStopSignals(dir)) {
        ALOGW("cannot handle SIGTERM and SIGINT (%s): on those the socket and lock in %s stay behind", strerror(errno),
              dir.c_str());
    }
    sweepStaleSockets(dir);
    sp<SocketSweeper> sweeper = new SocketSweeper(manager.get(), dir);
    Return<bool> watching = manager->registerForNotifications(kBaseDescriptor, "", sweeper);
    (void)watching.isOk();  // local call; without it only the start sweeps
    ALOGI("serving %s (pid %d, %ld threads%s%s)", dir.c_str(), getpid(), threads, policyPath.empty() ? "" : ", policy ",
          policyPath.c_str());
    if (lifelineFd >= 0) exitWithDescriptor(static_cast<int>(lifelineFd));
    if (readyFd >= 0) {
        const char line[] = "ready\n";
        (void)!write(static_cast<int>(readyFd), line, sizeof(line) - 1);
        close(static_cast<int>(readyFd));
    }
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
