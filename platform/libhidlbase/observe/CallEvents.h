#pragma once

// What the binder classes use to tell the installed observers of one event
// (hidl/TransactionObserver.h). Only reached after callsObserved() said yes:
// nothing here is on the path of a call that nobody observes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <hidl/TransactionObserver.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace android::hardware::details {

// The observers installed at one moment, in install order; never changed
// once published. A call takes one at its start and tells every event of it
// to that one, so that an observer sees both ends of the calls it saw start.
using ObserverSnapshot = std::shared_ptr<const std::vector<sp<TransactionObserver>>>;
// Null when none are installed.
ObserverSnapshot observerSnapshot();

// The observers' actions on one event, folded.
struct Verdict {
    // What the last replacing observer asked for; OK keeps the outcome.
    status_t replacement = OK;
    // A delay was asked for and has been waited: a time read before it is
    // not the time of what follows.
    bool waited = false;
    // An injected action (CallAction::injected) delayed or replaced the call.
    bool injected = false;
};

// Sleeps `delay` on this thread.
void waitFor(std::chrono::nanoseconds delay);

// Tells each observer of `observers` (may be null) of `event`, in order,
// folds their actions and waits the summed delay on this thread. Inline: it
// runs up to four times a call.
inline Verdict notifyObservers(const ObserverSnapshot& observers, const CallEvent& event) {
    Verdict verdict;
    if (observers == nullptr) return verdict;
    std::chrono::nanoseconds delay{0};
    for (const sp<TransactionObserver>& observer : *observers) {
        CallAction action;
        observer->onTransaction(event, &action);
        const bool delays = action.delay > std::chrono::nanoseconds::zero();
        if (delays) delay += action.delay;
        if (action.replace) verdict.replacement = action.status;
        if (action.injected && (delays || (action.replace && action.status != OK))) verdict.injected = true;
    }
    if (delay > std::chrono::nanoseconds::zero()) {
        waitFor(delay);
        verdict.waited = true;
    }
    return verdict;
}

// The interface token at the start of `request`, pointing into its data:
// valid while the parcel lives and is not written to. Empty when the parcel
// does not start with a well-formed token. Reads the bytes directly, so the
// read position stays where it is.
std::string_view interfaceDescriptorOf(const Parcel& request);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNowNs();

// getpid(), read once per process (again in a forked child).
pid_t currentPid();

// What every observed call reads at its start, in one call.
struct CallStart {
    ObserverSnapshot observers;
    std::string_view interfaceDescriptor;  // interfaceDescriptorOf(request)
    pid_t pid = 0;                         // currentPid()
    pid_t tid = 0;                         // currentTid()
    int64_t nowNs = 0;                     // monotonicNowNs(), read last
};
CallStart beginObservedCall(const Parcel& request);

// Fills what every event of one call has from its start, in place (a copy of
// a built event costs more than filling it).
inline void fillStartOfCall(CallEvent* e, CallSide side, uint64_t callId, uint32_t code, uint32_t flags,
                            const Parcel* request, const CallStart& start, pid_t callingPid, pid_t callingTid) {
    e->side = side;
    e->phase = CallPhase::kStart;
    e->callId = callId;
    e->interfaceDescriptor = start.interfaceDescriptor;
    e->code = code;
    e->flags = flags;
    e->request = request;
    e->callingPid = callingPid;
    e->callingTid = callingTid;
    e->startNs = start.nowNs;
}

}  // namespace android::hardware::details
