#pragma once

#include <cstddef>

#include <utils/RefBase.h>

namespace android::hardware {

namespace details {
void ensurePoolThread();
}  // namespace details

// The process's binder state: its thread pool, which serves incoming
// transactions and delivers death notices. One per process; thread-safe.
class ProcessState : public virtual RefBase {
  public:
    static sp<ProcessState> self();

    // Starts the pool once; later calls do nothing.
    void startThreadPool();
    bool isThreadPoolStarted() const;
    // Number of pool threads (not counting a caller that joins); takes effect
    // when the pool starts. Returns BAD_VALUE for 0.
    int setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool);
    size_t getMaxThreads() const;
    // Makes the calling thread serve the pool until the process ends.
    void joinThreadPool();

  private:
    ProcessState();
    ~ProcessState() override;
    friend class sp<ProcessState>;
    // The transport makes sure one pool thread serves it.
    friend void details::ensurePoolThread();
    struct Impl;
    Impl* const mImpl;
};

}  // namespace android::hardware
