// The reader of camres-trace-merge: whole files, files cut where a killed
// process stopped writing, and text that is no trace.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "TraceFile.h"

namespace {

using camres::tracemerge::mergedTrace;
using camres::tracemerge::readTrace;
using camres::tracemerge::TraceEvents;

// Three events chosen for what is hard to carry over: a nested object, an escaped quote inside a
// name, and an event with no name. The literals join into one string of static storage, so the
// views that substr() cuts from it below stay valid.
constexpr std::string_view kWhole =
        "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
        "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":7,\"tid\":7,\"args\":{\"name\":\"svc\"}},\n"
        "{\"name\":\"a\\\"b\",\"ph\":\"B\",\"ts\":12.345,\"pid\":7,\"tid\":8},\n"
        "{\"ph\":\"E\",\"ts\":13.5,\"pid\":7,\"tid\":8}\n"
        "]}\n";

TEST(TraceFile, ReadsEveryEventInOrderWithItsMembersInOrder) {
    TraceEvents trace;
    std::string error;
    ASSERT_TRUE(readTrace(kWhole, &trace, &error)) << error;
    EXPECT_FALSE(trace.cutShort);
    const std::vector<std::string> want = {
            R"({"name":"process_name","ph":"M","pid":7,"tid":7,"args":{"name":"svc"}})",
            R"({"name":"a\"b","ph":"B","ts":12.345,"pid":7,"tid":8})",
            R"({"ph":"E","ts":13.5,"pid":7,"tid":8})",
    };
    // The events are compared as text, so the escape in `a\"b` and the digits of 12.345 have to
    // come through unchanged.
    EXPECT_EQ(trace.events, want);

    // A bare array is accepted as well as an object. `trace` still holds the three events from
    // above, so this also requires readTrace to replace old contents: appending would give five
    // events.
    ASSERT_TRUE(readTrace(R"([{"ph":"B"}, {"ph":"E"}])", &trace, &error)) << error;
    EXPECT_EQ(trace.events, (std::vector<std::string>{R"({"ph":"B"})", R"({"ph":"E"})"}));
}

// Every cut of a whole file inside its events gives the events before the
// cut, in order, and says the file was cut.
TEST(TraceFile, EveryCutKeepsTheWholeEventsBeforeIt) {
    TraceEvents whole;
    std::string error;
    ASSERT_TRUE(readTrace(kWhole, &whole, &error));
    // Nothing after the array holds a ']', so the last one in the text closes it. The loop stops
    // short of it, and its first cut is the empty text, which must read as a cut trace with no
    // events.
    const size_t arrayEnd = kWhole.rfind(']');
    for (size_t cut = 0; cut < arrayEnd; ++cut) {
        TraceEvents trace;
        ASSERT_TRUE(readTrace(kWhole.substr(0, cut), &trace, &error)) << "cut at " << cut << ": " << error;
        EXPECT_TRUE(trace.cutShort) << "cut at " << cut;
        // Fatal on purpose: the next line steps begin() forward by this size, which would run past
        // the end if more events came back than the whole file has.
        ASSERT_LE(trace.events.size(), whole.events.size());
        // A cut in the middle of the second event leaves one whole event, so `before` is then just
        // the process_name line.
        const std::vector<std::string> before(whole.events.begin(), whole.events.begin() + trace.events.size());
        EXPECT_EQ(trace.events, before) << "cut at " << cut;
    }
    TraceEvents last;
    // The loop is content with any leading part of the events, even too short a one. This pins the
    // count to all three when only the closing "]}" is gone.
    ASSERT_TRUE(readTrace(kWhole.substr(0, arrayEnd), &last, &error));
    EXPECT_EQ(last.events.size(), whole.events.size()) << "a cut after the last event keeps all";
}

TEST(TraceFile, TextThatIsNoTraceIsRefusedWithItsFault) {
    struct Case {
        std::string_view text;
        std::string_view fault;
    };
    // Each text is paired with a piece of the message it must cause. The last one is an ordinary
    // literal because it needs a real newline inside a JSON string, where JSON allows only the
    // escaped form.
    const Case cases[] = {
            {R"({"traceEvents":[{"ph":"B"}] } trailing)", "at byte"}, {R"({"traceEvents":[{"ph":"B"},,]})", "at byte"},
            {R"({"traceEvents":[{"ph":"B"}, 3]})", "not an object"},  {R"({"traceEvents":[[1]]})", "not an object"},
            {R"({"traceEvents":{"ph":"B"}})", "not an array"},        {R"({"traceEvents":7})", "not an array"},
            {R"({"displayTimeUnit":"ms"})", "no \"traceEvents\""},    {R"("just a string")", "neither"},
            {"{\"traceEvents\":[{\"name\":\"a\nb\"}]}", "at byte"},
    };
    for (const Case& c : cases) {
        TraceEvents trace;
        std::string error;
        EXPECT_FALSE(readTrace(c.text, &trace, &error)) << c.text;
        EXPECT_NE(error.find(c.fault), std::string::npos) << c.text << " gave: " << error;
    }
}

TEST(TraceFile, MergedFileIsOneObjectWithOneEventPerLine) {
    EXPECT_EQ(mergedTrace({R"({"ph":"B"})", R"({"ph":"E"})"}),
              "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n{\"ph\":\"B\"},\n{\"ph\":\"E\"}\n]}\n");
    TraceEvents trace;
    std::string error;
    // Reads the writer's own output back, here with a single event and so no separating comma.
    ASSERT_TRUE(readTrace(mergedTrace({R"({"ph":"B"})"}), &trace, &error)) << error;
    EXPECT_EQ(trace.events, std::vector<std::string>{R"({"ph":"B"})"});
}

}  // namespace
