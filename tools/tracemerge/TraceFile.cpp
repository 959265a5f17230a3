#include "TraceFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace camres::tracemerge {
namespace {

// Members keep their order, so an event reads as it was written.
using Json = nlohmann::ordered_json;

}  // namespace

bool readTrace(std::string_view text, TraceEvents* out, std::string* error) {
    *out = TraceEvents();
    // Events are taken one by one as the parser completes them and dropped
    // from the document after, so a large file is never held as a tree. They
    // sit at depth 2 under the root object's "traceEvents", or at depth 1 in
    // a bare array.
    int eventDepth = 0;
    bool inEvents = false;
    bool sawEvents = false;
    bool eventsNotArray = false;
    size_t notObject = 0;  // 1 + index of the first element that is no object
    auto onParse = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (depth == 0 && event == Event::array_start) {
            eventDepth = 1;
            inEvents = sawEvents = true;
        } else if (depth == 1 && event == Event::key && eventDepth != 1) {
            eventDepth = 2;
            inEvents = parsed == "traceEvents";
            sawEvents |= inEvents;
        } else if (inEvents && depth == eventDepth) {
            if (event == Event::object_end) {
                out->events.push_back(parsed.dump(-1, ' ', false, Json::error_handler_t::replace));
                return false;
            }
            if ((event == Event::value || event == Event::array_start) && notObject == 0) {
                notObject = out->events.size() + 1;
            }
        } else if (inEvents && depth == eventDepth - 1 && event != Event::array_start && event != Event::array_end) {
            eventsNotArray = true;
        }
        return true;
    };
    auto shapeError = [&]() -> const char* {
        if (eventsNotArray) return "\"traceEvents\" is not an array";
        if (notObject != 0) return "an event that is not an object";
        return nullptr;
    };

    Json root;
    try {
        root = Json::parse(text.begin(), text.end(), onParse);
    } catch (const Json::parse_error& e) {
        if (e.byte > text.size()) {
            // The text ended where more was due: the writer was stopped in
            // the middle of a block, and what came before the cut is whole.
            out->cutShort = true;
            if (const char* fault = shapeError()) {
                *error = fault;
                return false;
            }
            return true;
        }
        std::string what = e.what();
        if (const size_t cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
        *error = what + " (at byte " + std::to_string(e.byte) + ")";
        return false;
    }
    if (!root.is_object() && !root.is_array()) {
        *error = "neither a JSON object nor an array";
    } else if (!sawEvents) {
        *error = "no \"traceEvents\" array";
    } else if (const char* fault = shapeError()) {
        *error = fault;
    } else {
        return true;
    }
    return false;
}

std::string mergedTrace(const std::vector<std::string>& events) {
    size_t size = 64;
    for (const std::string& e : events) size += e.size() + 2;
    std::string out;
    out.reserve(size);
    out.append("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
    for (size_t i = 0; i < events.size(); ++i) {
        if (i != 0) out.append(",\n");
        out.append(events[i]);
    }
    out.append("\n]}\n");
    return out;
}

std::vector<FailedCall> failedCalls(const std::vector<std::string>& events) {
    struct Thread {
        std::vector<std::string> open;  // names of the sections begun and not ended
        std::string lastEnded;
    };
    std::map<std::pair<int64_t, int64_t>, Thread> threads;
    std::vector<FailedCall> out;
    // The events of one thread stand in its file in the order they happened.
    for (const std::string& text : events) {
        const Json e = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!e.is_object()) continue;
        const std::string ph = e.value("ph", "");
        const auto key = std::make_pair(e.value("pid", int64_t{0}), e.value("tid", int64_t{0}));
        Thread& thread = threads[key];
        if (ph == "B") {
            thread.open.push_back(e.value("name", ""));
        } else if (ph == "E") {
            if (!thread.open.empty()) {
                thread.lastEnded = thread.open.back();
                thread.open.pop_back();
            }
        } else if (ph == "i" && e.value("name", "") == "call failed") {
            const Json args = e.value("args", Json::object());
            FailedCall call;
            call.ts = e.value("ts", 0.0);
            call.pid = key.first;
            call.tid = key.second;
            call.side = args.value("side", "");
            call.interface = args.value("interface", "");
            call.method = args.value("method", "");
            call.status = args.value("status", "");
            call.exception = args.value("exception", "");
            call.injected = args.value("injected", false);
            call.inSection = !thread.open.empty();
            call.section = call.inSection ? thread.open.back() : thread.lastEnded;
            out.push_back(std::move(call));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const FailedCall& a, const FailedCall& b) { return a.ts < b.ts; });
    return out;
}

std::string describe(const FailedCall& call) {
    char time[32];
    snprintf(time, sizeof(time), "%.3f", call.ts);
    std::string line = std::string(time) + " us  pid " + std::to_string(call.pid) + " tid " + std::to_string(call.tid) +
                       "  " + call.side + "  " + call.interface + "::" + call.method + "  ";
    line += call.exception.empty() ? call.status : call.exception;
    if (call.injected) line += " (injected)";
    if (!call.section.empty()) line += (call.inSection ? "  in " : "  after ") + call.section;
    return line;
}

}  // namespace camres::tracemerge
