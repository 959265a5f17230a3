#include "TraceFile.h"

#include <nlohmann/json.hpp>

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

}  // namespace camres::tracemerge
