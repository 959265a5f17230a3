// Bringing the transport up: the settings it starts from, its socket and
// loop, the fork guard, and the entry points the rest of libhidlbase calls
// (Transport.h).
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <hidl/ServiceManagement.h>
#include <utils/Settings.h>

#include "ProcessTransport.h"
#include "Transport.h"

namespace android::hardware::details {

namespace {

std::string randomSuffix() {
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(randomId()));
    return buf;
}

std::atomic<Transport*> gRunning{nullptr};

// A forked child leaves the fast path; the slow one sees the new pid.
void forgetRunningInChild() { gRunning.store(nullptr, std::memory_order_relaxed); }

std::string gSocketToUnlink;  // written once before atexit is registered

void unlinkOwnSocket() {
    if (!gSocketToUnlink.empty()) unlink(gSocketToUnlink.c_str());
}

}  // namespace

StartState& startState() {
    static auto* state = new StartState();  // leaked: pool threads use it at exit
    return *state;
}

Transport* Transport::create(bool asManager, const sp<IBinder>& context, StartError* error) {
    auto fail = [error](status_t status, std::string message) -> Transport* {
        *error = StartError{status, std::move(message)};
        return nullptr;
    };
    auto t = std::make_unique<Transport>();
    t->pid = getpid();
    std::string why;
    if (status_t err = RuntimeDirectory::open(runtimeDirectory(), &t->runtime, &why); err != OK) {
        return fail(err, std::move(why));
    }
    // Only the uid this system expects may serve as its manager: every
    // process holds the manager's socket to that uid.
    if (asManager) {
        if (std::string refused = t->runtime.refusesManager(geteuid()); !refused.empty()) {
            return fail(PERMISSION_DENIED, std::move(refused));
        }
    }
    expectManager(t->runtime);
    t->name = asManager ? std::string(kServiceManagerName) : processName(t->pid) + randomSuffix();
    const std::string path = socketPath(t->runtime.path, t->name);
    sockaddr_un addr;
    if (!makeAddress(path, &addr)) {
        return fail(BAD_VALUE, "socket path " + path + " is too long for a Unix socket (at most " +
                                       std::to_string(sizeof(addr.sun_path) - 1) +
                                       " bytes): set CAMRES_RUNTIME_DIR to a shorter path");
    }
    if (asManager) {
        // One manager per directory, for the manager's life however it ends.
        if (status_t err = t->runtime.claimManagerLock(path, &t->managerLock, &why); err != OK) {
            return fail(err, std::move(why));
        }
    }
    t->listenFd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!t->listenFd.isValid()) {
        const int err = errno;
        return fail(-err, "cannot listen at " + path + ": " + std::strerror(err));
    }
    // The manager's place is ours once we hold the lock: what is in it goes
    // (a socket left by a manager that died, or another uid's, put there
    // again while we cleared it).
    constexpr int kBindAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        if (asManager) {
            if (status_t err = t->runtime.clearManagerSocket(path, &why); err != OK) return fail(err, std::move(why));
        }
        if (bind(t->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
        const int err = errno;
        if (!asManager || err != EADDRINUSE || attempt == kBindAttempts) {
            return fail(err == EADDRINUSE ? ALREADY_EXISTS : -err,
                        "cannot listen at " + path + ": " + std::strerror(err));
        }
    }
    if (listen(t->listenFd.get(), 128) != 0) {
        const int err = errno;
        unlink(path.c_str());
        return fail(-err, "cannot listen at " + path + ": " + std::strerror(err));
    }
    // In a shared directory the group may connect; acceptAll checks who did.
    if (status_t err = t->runtime.shareSocket(path, &why); err != OK) {
        unlink(path.c_str());
        return fail(err, std::move(why));
    }
    Transport* raw = t.get();
    if (!t->loop.start([raw] { raw->onTick(); }, kTickPeriod)) {
        const int err = errno;
        unlink(path.c_str());
        return fail(NO_INIT, std::string("cannot set up the transport's event loop: ") + std::strerror(err));
    }
    t->contextObject = context;
    gSocketToUnlink = path;
    std::atexit(unlinkOwnSocket);
    pthread_atfork(nullptr, nullptr, forgetRunningInChild);
    *error = StartError{OK, {}};
    return t.release();
}

// The running transport, started on first use; null when it cannot start.
// A forked child that did not exec has no pool threads and shares its
// parent's address: the transport refuses to work there.
Transport* startTransport(bool asManager, const sp<IBinder>& context, status_t* why) {
    StartState& s = startState();
    Transport* t = nullptr;
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.attempted) {
            s.attempted = true;
            s.transport = Transport::create(asManager, context, &s.error);
            started = s.transport != nullptr;
            s.ready.notify_all();
        } else if (asManager) {
            *why = INVALID_OPERATION;
            return nullptr;
        }
        t = s.transport;
        *why = s.error.status;
    }
    if (t != nullptr && t->pid != getpid()) {
        *why = INVALID_OPERATION;
        return nullptr;
    }
    if (started) t->startLoop();
    if (t != nullptr) {
        ensurePoolThread();
        gRunning.store(t, std::memory_order_release);
    }
    return t;
}

// Every call passes here: once the transport runs, no lock is taken and no
// system call made (a forked child is caught by the fork handler instead).
Transport* transportOrNull() {
    Transport* t = gRunning.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    status_t why;
    return startTransport(false, nullptr, &why);
}

// ============================================================================
// Entry points
// ============================================================================

std::string runtimeDirectory() {
    // Any path: the transport creates the directory, and says why when it cannot.
    if (const std::optional<std::string_view> d = settingText("CAMRES_RUNTIME_DIR")) return std::string(*d);
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
        return std::string(x) + "/camres";
    }
    std::string dir = "/tmp/camres-";
    dir.append(std::to_string(getuid()));
    return dir;
}

uid_t runtimeDirectoryOwner() {
    Transport* t = transportOrNull();
    return t == nullptr ? static_cast<uid_t>(-1) : t->runtime.owner;
}

sp<IBinder> getContextObject() {
    Transport* t = transportOrNull();
    if (t == nullptr) return nullptr;
    if (t->contextObject != nullptr) return t->contextObject;
    sp<Peer> manager = t->reachPeer(kServiceManagerName);
    if (manager == nullptr) return nullptr;
    return manager->importRef(0, /*confirmed=*/true);
}

status_t becomeContextManager(const sp<IBinder>& context) {
    if (context == nullptr || context->localBinder() == nullptr) return BAD_VALUE;
    status_t why = OK;
    return startTransport(true, context, &why) == nullptr ? why : OK;
}

void setMaxServingThreads(size_t maxThreads) { pool().setMaxThreads(maxThreads); }

void postPoolWork(std::function<void()> work) { pool().post(std::move(work)); }

void ensurePoolThread() { pool().ensureStarted(); }

void servePool() { pool().join(); }

status_t transportStatus(std::string* runtimePath, bool* isManager, std::string* why) {
    Transport* t = transportOrNull();
    if (t == nullptr) {
        StartState& s = startState();
        std::lock_guard<std::mutex> guard(s.lock);
        *why = s.error.message.empty() ? "the transport cannot start in this process" : s.error.message;
        return s.error.status == INVALID_OPERATION ? INVALID_OPERATION : NO_INIT;
    }
    *runtimePath = t->runtime.path;
    *isManager = t->contextObject != nullptr;
    return OK;
}

BinderReport reportLocalBinder(const sp<IBinder>& local) {
    BinderReport report;
    if (Transport* t = transportOrNull(); t != nullptr) t->reportLocal(local, &report);
    return report;
}

bool isTransportProxy(const BpHwBinder* remote) {
    return remote != nullptr && dynamic_cast<Peer*>(remote->connection().get()) != nullptr;
}

}  // namespace android::hardware::details
