#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

// The one place every binder transaction of this process passes, on each
// side: tools that record, count, delay or fail calls install an observer
// here. Not part of the device's interface runtime: interface libraries never
// include this header.
//
// A client sees a call when it is sent and when its reply or failure comes
// back; a server when it is dispatched to the object and when its reply goes
// (for a one-way call: when the handler is done). Every road through a binder
// is seen: a proxy of another process's object (either channel) and a call
// on an object of this process through its binder. A passthrough wrapper
// calls the implementation without a binder and is not seen.
namespace android::hardware::details {

enum class CallSide : uint8_t { kClient, kServer };
// kStart: client, the call is about to be sent; server, about to be
// dispatched. kEnd: client, the reply or failure is back; server, the reply
// is about to go (one-way: the handler returned). For a call within this
// process the order is client kStart, server kStart, server kEnd, client
// kEnd, and the reply is back the moment it goes: the client's kEnd follows
// the server's at once, before a reply callback of the caller runs.
enum class CallPhase : uint8_t { kStart, kEnd };

struct CallEvent {
    CallSide side = CallSide::kClient;
    CallPhase phase = CallPhase::kStart;
    // Pairs the events of one call in the caller's and in the callee's
    // process (and of the two sides of a call within one process).
    uint64_t callId = 0;
    // The request's interface token; empty when it has none.
    std::string_view interfaceDescriptor;
    uint32_t code = 0;
    uint32_t flags = 0;               // IBinder::FLAG_ONEWAY for a one-way call
    const Parcel* request = nullptr;  // never null
    // kEnd of a two-way call whose status is OK: the reply (on the server,
    // the reply about to go); null otherwise.
    const Parcel* reply = nullptr;
    // kEnd: the outcome as the caller sees it (OK, or the transport's or the
    // handler's failure); OK at kStart.
    status_t status = OK;
    // 0 where this side cannot know it: the serving thread at a client's
    // kStart (known for a call within this process: the calling thread), the
    // calling thread of a peer that did not say.
    pid_t callingPid = 0;
    pid_t callingTid = 0;
    pid_t servingPid = 0;
    pid_t servingTid = 0;
    // CLOCK_MONOTONIC nanoseconds: when this side's kStart was seen, and at
    // kEnd when that was.
    int64_t startNs = 0;
    int64_t endNs = 0;
    // kEnd: an observer's injected action (CallAction::injected) delayed or
    // replaced an earlier event of this call, so its outcome or its time is
    // not the system's own. False at kStart.
    bool injected = false;
};

// What an observer may do to the call at the event it is told of. Observers
// run in the order they were installed; delays add up, and the last one that
// replaces the outcome wins.
//   client kStart: wait `delay` before sending; `replace`: the call is not
//                  sent and the caller gets `status` (kEnd follows with it).
//   client kEnd:   wait `delay` before returning; `replace`: the caller gets
//                  `status` instead of the outcome.
//   server kStart: wait `delay` before the handler runs; `replace`: the
//                  handler does not run and the caller gets `status`.
//   server kEnd:   wait `delay` before the reply goes; `replace`: the caller
//                  gets `status` instead of the reply.
// A replacing status of OK keeps the outcome as it is.
struct CallAction {
    std::chrono::nanoseconds delay{0};
    bool replace = false;
    status_t status = OK;
    // Set by an observer whose delay or replacement is a fault it injects
    // rather than something it measures: the call's later events and its
    // statistics then say so.
    bool injected = false;
};

// Thread rule: onTransaction runs on the thread of the call, concurrently for
// concurrent calls; it must not make binder calls of its own. Lifetime rule:
// reference counted; installed observers are held until removed.
class TransactionObserver : public virtual RefBase {
  public:
    virtual void onTransaction(const CallEvent& event, CallAction* action) = 0;
};

// Installs `observer` for every transaction of this process from now on; an
// observer installed twice is told twice. Safe while calls run.
void addTransactionObserver(const sp<TransactionObserver>& observer);
// Removes one installation of `observer`; calls that already started with it
// may still tell it of their end. Safe while calls run.
void removeTransactionObserver(const sp<TransactionObserver>& observer);

}  // namespace android::hardware::details
