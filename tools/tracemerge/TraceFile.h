#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace camres::tracemerge {

// The events of one Chrome trace-event file: the compact JSON text of each
// element of its "traceEvents" array, in file order.
//
// Thread rule: a plain value. Lifetime rule: owns its text.
struct TraceEvents {
    std::vector<std::string> events;
    // True when the text ends inside the array: a process killed while its
    // trace was being written. `events` then holds the whole events before
    // the cut.
    bool cutShort = false;
};

// Reads `text`: a JSON object with a "traceEvents" array of event objects,
// or a bare array of event objects. Whitespace-only text is a trace cut short
// before its first event.
//
// Returns true and fills `*out` on success, also for a trace cut short. On
// text that is no trace (broken JSON before its end, no "traceEvents", an
// element that is not an object) returns false with `*error` naming the
// fault (and its byte offset, for broken JSON); `*out` is then unspecified.
[[nodiscard]] bool readTrace(std::string_view text, TraceEvents* out, std::string* error);

// One Chrome trace-event file holding `events` in their order: the object
// format, with the displayTimeUnit of the per-process files ("ms") and one
// event per line.
std::string mergedTrace(const std::vector<std::string>& events);

// A call whose trace says it failed: a "call failed" instant event, which
// the runtime records where a call ends with a failure (the transport's
// status, or an exception in the reply's status) while tracing is on.
struct FailedCall {
    double ts = 0;  // microseconds, as in the file
    int64_t pid = 0;
    int64_t tid = 0;
    std::string side;  // "client" or "server"
    std::string interface;
    std::string method;     // a name, or the code in decimal
    std::string status;     // the transport's status ("OK" when the transport worked)
    std::string exception;  // the reply's exception; empty when none
    bool injected = false;  // an injected fault made it fail
    // The section of that thread the call lies in (a proxy's "::client"
    // section), else the one that ended last before it on that thread (a
    // stub's "::server" section); empty when neither.
    std::string section;
    bool inSection = false;
};

// The failed calls in `events` (compact JSON texts, as readTrace gives them),
// sorted by time.
std::vector<FailedCall> failedCalls(const std::vector<std::string>& events);

// One line for a person: time, process, thread, side, call, outcome, section.
std::string describe(const FailedCall& call);

}  // namespace camres::tracemerge
