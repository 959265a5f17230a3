#pragma once

// Replay: the recorded calls of one client process sent again to a service,
// each reply compared field by field with the recorded one.

#include <cstddef>
#include <string>
#include <vector>

#include <hwbinder/IBinder.h>
#include <utils/StrongPointer.h>

#include "Calls.h"

namespace camres::capture {

// A recorded call, named for people: its method and its number among the
// calls of that method on its recorded thread (from 1), and the thread's
// number (from 1, in order of first appearance).
struct CallLabel {
    std::string method;
    size_t number = 0;
    size_t thread = 0;
};

struct ReplayDifference {
    CallLabel call;
    Difference field;
};

struct ReplaySkip {
    CallLabel call;
    std::string reason;
};

struct ReplayReport {
    size_t calls = 0;     // client-side records given
    size_t replayed = 0;  // sent again
    std::vector<ReplaySkip> skipped;
    std::vector<ReplayDifference> differences;  // in recorded order
};

// Sends the client-side records of `records` (one client process's) to
// `service`, one thread per recorded calling thread, each keeping its
// thread's recorded order; two-way and one-way calls alike, the request bytes
// as recorded with the objects they carried replaced:
//   - an object of the recording process (a local binder) by a stand-in
//     object of this one, the same stand-in for the same recorded object;
//   - a proxy by the object this replay got in its place, when an earlier
//     reply of the replay handed it out; else the call is skipped;
//   - a pipe or socket by a pipe of ours; other fds (whose contents the
//     recording does not hold) skip the call.
// Calls of the camera-resource interface go to `service`. The recording does
// not say which object a base-interface call went to: it goes to the object
// the thread's latest interfaceChain or interfaceDescriptor answer named (the
// service until one names another), which follows how clients look at the
// objects they get. Calls on other interfaces (the manager) are skipped.
ReplayReport replayCalls(const std::vector<CaptureRecord>& records,
                         const ::android::sp<::android::hardware::IBinder>& service);

// Labels the calls of `records` in order, as replay and diff name them.
std::vector<CallLabel> labelCalls(const std::vector<CaptureRecord>& records);

// Compares two recordings call by call: their client-side records (a
// recording of a service alone: its server-side ones), matched by label
// (thread, method, number). Arguments and results are compared as replay
// compares results; a call only one recording has is the difference "call"
// with "(none)" on the other side. `was` is the first recording.
std::vector<ReplayDifference> diffRecordings(const std::vector<CaptureRecord>& was,
                                             const std::vector<CaptureRecord>& now);

}  // namespace camres::capture
