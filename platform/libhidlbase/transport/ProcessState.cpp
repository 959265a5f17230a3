#include <hwbinder/ProcessState.h>

#include <mutex>
#include <thread>

#include <utils/Errors.h>

#include "PoolWork.h"

namespace android::hardware {

namespace {
// Pool size when nothing is configured: two threads, so that a death notice
// or a one-way call is not stuck behind one long transaction.
constexpr size_t kDefaultMaxThreads = 2;
}  // namespace

// The pool's bookkeeping. The threads themselves run detail::servePool(),
// are detached and never end: the process's exit ends them.
struct ProcessState::Impl {
    mutable std::mutex lock;
    size_t maxThreads = kDefaultMaxThreads;
    bool callerJoins = false;
    bool started = false;
    size_t spawned = 0;

    // Starts threads until `target` run. Caller holds `lock`.
    void growLocked(size_t target) {
        for (; spawned < target; ++spawned) std::thread([] { detail::servePool(); }).detach();
    }
};

ProcessState::ProcessState() : mImpl(new Impl) { detail::setMaxServingThreads(kDefaultMaxThreads); }

// Never runs: the one instance lives until the process ends, because pool
// threads use it to the last moment.
ProcessState::~ProcessState() { delete mImpl; }

sp<ProcessState> ProcessState::self() {
    // Leaked on purpose (see the destructor); the extra reference keeps every
    // sp<> from ever freeing it.
    static ProcessState* const instance = [] {
        auto* state = new ProcessState();
        state->incStrong(state);
        return state;
    }();
    return sp<ProcessState>(instance);
}

void ProcessState::startThreadPool() {
    std::lock_guard<std::mutex> guard(mImpl->lock);
    if (mImpl->started) return;
    mImpl->started = true;
    mImpl->growLocked(mImpl->maxThreads);
}

bool ProcessState::isThreadPoolStarted() const {
    std::lock_guard<std::mutex> guard(mImpl->lock);
    return mImpl->started;
}

int ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool) {
    if (maxThreads == 0) return BAD_VALUE;
    std::lock_guard<std::mutex> guard(mImpl->lock);
    mImpl->maxThreads = maxThreads;
    mImpl->callerJoins = callerJoinsPool;
    detail::setMaxServingThreads(maxThreads);
    // A pool that already runs grows to the new size; it never shrinks, as a
    // thread may be serving a call right now.
    if (mImpl->started) mImpl->growLocked(maxThreads);
    return OK;
}

size_t ProcessState::getMaxThreads() const {
    std::lock_guard<std::mutex> guard(mImpl->lock);
    return mImpl->maxThreads;
}

void ProcessState::joinThreadPool() {
    startThreadPool();
    detail::servePool();
}

namespace detail {

void ensurePoolThread() {
    sp<ProcessState> self = ProcessState::self();
    std::lock_guard<std::mutex> guard(self->mImpl->lock);
    if (self->mImpl->spawned == 0) self->mImpl->growLocked(1);
}

}  // namespace detail
}  // namespace android::hardware
