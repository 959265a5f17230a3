#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace camres::lshal {

// Every call the tool makes into another process goes through boundedCall,
// so that a process that does not answer (stopped, deadlocked, swamped)
// costs at most the timeout and never hangs the tool. This is the one place
// to change when the transport gets a timeout of its own.
//
// The call runs on a worker thread; the caller waits for it with a deadline.
// A call that does not return in time is abandoned: its thread is left
// alone (it may finish later or never), and the process must then end
// through endProcess(), which does not run static destructors under a
// thread that may still be inside the transport.
//
// Thread rule: any thread. Lifetime rule: `work` and everything it captures
// belong to the worker thread, which may outlive the caller's frame: capture
// by value (sp<>, strings), never a reference to the caller's locals.

// The default bound of one call, set from --timeout.
void setCallTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds callTimeout();

// Counts an abandoned call (the worker of a timed-out boundedCall).
void noteAbandonedCall();

// Runs `work` on a worker thread and waits up to `timeout` for its result.
// Returns the result, or nullopt when the call did not return in time.
template <typename T>
std::optional<T> boundedCall(std::function<T()> work, std::chrono::milliseconds timeout = callTimeout()) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, work = std::move(work)]() mutable {
        T value = work();
        work = nullptr;  // what it captured goes now, while the caller may still join us
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->result.emplace(std::move(value));
        shared->done.notify_all();
    });
    std::unique_lock<std::mutex> guard(shared->lock);
    if (!shared->done.wait_for(guard, timeout, [&] { return shared->result.has_value(); })) {
        guard.unlock();
        worker.detach();
        noteAbandonedCall();
        return std::nullopt;
    }
    std::optional<T> result = std::move(shared->result);
    guard.unlock();
    worker.join();
    return result;
}

// Flushes stdout and stderr and ends the process with `code`: with _exit
// when a call was abandoned, with exit otherwise.
[[noreturn]] void endProcess(int code);

}  // namespace camres::lshal
