#pragma once

// A bound on how long a two-way call into another process waits for its
// reply: an extension of this stand-in that the device's interface runtime
// lacks (its binder driver has no deadline, so calls wait without one unless
// a client opts in), for hosts and tools that would rather fail a call than
// wait for a service that stopped answering.
//
// The bound of a call is, in this order: the innermost ScopedCallDeadline of
// the calling thread; else CAMRES_CALL_TIMEOUT_MS (a positive number of
// milliseconds, read once per process; anything else is warned about and
// means no bound); else none. A call that reaches it fails with the transport
// status TIMED_OUT (a Return with EX_TRANSACTION_FAILED and
// transactionError() TIMED_OUT; not isDeadObject()), and its call connection
// is closed, so that the reply that may still come is dropped with it and no
// later call reads it. The service is not told; its reply goes nowhere.
//
// What it bounds, from the start of the call: the wait for the owner's
// confirmation of a handle that came from a third process, for a free call
// connection to the peer (or a new one's set-up), and for the reply (calls
// back into this process served meanwhile count towards it). Not bounded:
// writing a request larger than the socket takes to a peer that reads
// nothing; a tool's control request (hidl/ProcessControl.h), whose callers
// bound it themselves. One-way calls never wait and calls on an object of
// this process never leave it; neither is bounded.
//
// Thread rule: a ScopedCallDeadline belongs to the thread that made it and
// applies to that thread's calls only; it must end on that thread, inner
// ones before outer ones. Lifetime rule: the bound lasts while it lives and
// the one before it comes back when it ends.

#include <chrono>
#include <cstdint>

namespace android::hardware::details {

class ScopedCallDeadline {
  public:
    // Each call this thread makes while this lives waits at most `timeout`
    // (a day at most) for its reply; zero or less: no bound, whatever the
    // setting says.
    explicit ScopedCallDeadline(std::chrono::milliseconds timeout);
    ~ScopedCallDeadline();
    ScopedCallDeadline(const ScopedCallDeadline&) = delete;
    ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

  private:
    int64_t outerNs;
};

// The bound of a call this thread would make now; zero for none.
std::chrono::milliseconds callTimeout();

}  // namespace android::hardware::details
