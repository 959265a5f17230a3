#include <hwbinder/ProcessState.h>

#include <mutex>

#include <utils/Errors.h>

#include "transport/Transport.h"

namespace android::hardware {

// The pool's bookkeeping. The threads themselves are the transport's pool
// (details::servePool()): it starts one thread and grows on demand to the
// configured size, as a binder driver asks for more loopers.
struct ProcessState::Impl {
    mutable std::mutex lock;
    size_t maxThreads = 2;
    bool callerJoins = false;
    bool started = false;
};

ProcessState::ProcessState() : mImpl(new Impl) { details::setMaxServingThreads(mImpl->maxThreads); }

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
    {
        std::lock_guard<std::mutex> guard(mImpl->lock);
        if (mImpl->started) return;
        mImpl->started = true;
    }
    details::ensurePoolThread();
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
    // The size counts a caller that joins: it is one of the pool's threads.
    details::setMaxServingThreads(maxThreads);
    return OK;
}

size_t ProcessState::getMaxThreads() const {
    std::lock_guard<std::mutex> guard(mImpl->lock);
    return mImpl->maxThreads;
}

void ProcessState::joinThreadPool() {
    {
        std::lock_guard<std::mutex> guard(mImpl->lock);
        mImpl->started = true;
    }
    details::servePool();
}

}  // namespace android::hardware
