#pragma once

#include <cstddef>
#include <functional>

namespace android::hardware::detail {

// Hands `work` to this process's binder thread pool (the transport's queue).
// Items may run concurrently when the pool has several threads.
void postPoolWork(std::function<void()> work);

// Makes sure at least one pool thread runs, so that incoming transactions
// and death notices are served even in a process that never started its
// pool: without it a peer calling back into this process would wait forever.
void ensurePoolThread();

// How many incoming transactions this process serves at once (its pool
// size); further ones wait for one to finish. Set by ProcessState.
void setMaxServingThreads(size_t maxThreads);

// Body of every pool thread: waits until the transport runs, then serves it.
// Never returns.
[[noreturn]] void servePool();

}  // namespace android::hardware::detail
