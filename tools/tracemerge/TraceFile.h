#pragma once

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

}  // namespace camres::tracemerge
