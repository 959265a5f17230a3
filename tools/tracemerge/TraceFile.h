#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace camres::tracemerge {

// The events of one Chrome trace-event file, as the JSON text of each
// element of its "traceEvents" array (views into the text it was read from).
//
// Thread rule: a plain value. Lifetime rule: `events` point into the text
// given to readTrace(), which must outlive them.
struct TraceEvents {
    std::vector<std::string_view> events;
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
// fault and its byte offset; `*out` is then unspecified.
[[nodiscard]] bool readTrace(std::string_view text, TraceEvents* out, std::string* error);

// One Chrome trace-event file holding `events` in their order: the object
// format, with the displayTimeUnit of the per-process files ("ms") and one
// event per line.
std::string mergedTrace(const std::vector<std::string_view>& events);

}  // namespace camres::tracemerge
