#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <hidl/TransportDebug.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IBinder.h>
#include <utils/Errors.h>

// The process side of the socket transport, as the rest of libhidlbase sees
// it. Everything else (framing, peers, reference counts) is private to
// Transport.cpp.
namespace android::hardware::details {

// Socket name of the service manager inside the runtime directory.
constexpr char kServiceManagerName[] = "hwservicemanager";

// The service manager's object: the local one inside the manager process, a
// proxy anywhere else. Null when no manager answers at the well-known
// address, or when the transport cannot start (unusable runtime directory).
sp<IBinder> getContextObject();

// Makes this process the service manager: binds the well-known address and
// serves `context` as the object that getContextObject() reaches. Must run
// before anything else in the process uses the transport: INVALID_OPERATION
// afterwards, ALREADY_EXISTS while another manager answers, or the error that
// kept the runtime directory or the socket from being set up.
[[nodiscard]] status_t becomeContextManager(const sp<IBinder>& context);

// ---- for diagnostics (Diagnostics.cpp) ----
// Whether the transport runs in this process: OK with its runtime directory
// and whether this process is the manager; otherwise the status it could not
// start with (INVALID_OPERATION in a forked child) and why, for users.
[[nodiscard]] status_t transportStatus(std::string* runtimePath, bool* isManager, std::string* why);
// What the transport answers about an object of this process: its pid, its
// pool's use, the pids of the processes that hold it.
[[nodiscard]] BinderReport reportLocalBinder(const sp<IBinder>& local);
// Whether `remote` is a proxy of this transport (not a test double's).
[[nodiscard]] bool isTransportProxy(const BpHwBinder* remote);

// ---- the binder thread pool (ProcessState) ----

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

}  // namespace android::hardware::details
