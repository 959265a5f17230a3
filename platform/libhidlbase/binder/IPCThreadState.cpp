#include <hwbinder/IPCThreadState.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

namespace android::hardware {

namespace {

pid_t gPidBeforeFork = 0;

// A forked child is a new process: the forking thread's identity of "this
// process" must name the child, unless it was serving a transaction.
void prepareFork() { gPidBeforeFork = getpid(); }
void childAfterFork() {
    IPCThreadState* state = IPCThreadState::self();
    if (state->getCallingPid() == gPidBeforeFork) state->setCallingIdentity(getpid(), getuid());
}

}  // namespace

IPCThreadState::IPCThreadState() : mCallingPid(getpid()), mCallingUid(getuid()) {}

IPCThreadState* IPCThreadState::self() {
    static const bool forkHandlers = [] {
        pthread_atfork(prepareFork, nullptr, childAfterFork);
        return true;
    }();
    (void)forkHandlers;
    // Initial-exec: read on every call, and libhidlbase is loaded with the
    // program (never by dlopen), so the static TLS block has room for it.
    __attribute__((tls_model("initial-exec"))) thread_local IPCThreadState state;
    return &state;
}

long long IPCThreadState::setCallingIdentity(pid_t pid, uid_t uid) {
    const long long token = (static_cast<long long>(static_cast<uint32_t>(mCallingPid)) << 32) |
                            static_cast<long long>(static_cast<uint32_t>(mCallingUid));
    mCallingPid = pid;
    mCallingUid = uid;
    return token;
}

void IPCThreadState::restoreCallingIdentity(long long token) {
    mCallingPid = static_cast<pid_t>(static_cast<uint32_t>(static_cast<unsigned long long>(token) >> 32));
    mCallingUid = static_cast<uid_t>(static_cast<uint32_t>(token & 0xffffffffLL));
}

}  // namespace android::hardware
