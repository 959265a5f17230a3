// The Chrome trace export: the file's events and records, its settings, what
// a flush, a normal exit and a SIGKILL leave in it, dropped-event accounting
// and many threads under load.

#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <utils/UniqueFd.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// ============================================================================
// The files are read with nlohmann-json: the exporter's output is held against
// the trace-event format without trusting the writer's own code.

using Json = nlohmann::json;

// True when the whole text is exactly one JSON value.
bool parseJson(const std::string& text, Json* out) {
    *out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return !out->is_discarded();
}

// True when the whole text is one JSON object whose "traceEvents" is an
// array; each element goes to `onEvent` as it is read and is dropped after,
// so that a file of millions of events is checked without holding them all.
bool forEachEvent(const std::string& text, const std::function<void(const Json&)>& onEvent) {
    bool inEvents = false;
    const Json root = Json::parse(
            text,
            [&](int depth, Json::parse_event_t event, Json& parsed) {
                if (depth == 1 && event == Json::parse_event_t::key) inEvents = parsed == "traceEvents";
                if (inEvents && depth == 2 && event == Json::parse_event_t::object_end) {
                    onEvent(parsed);
                    return false;
                }
                return true;
            },
            /*allow_exceptions=*/false);
    return !root.is_discarded() && root.is_object() && root.contains("traceEvents") && root["traceEvents"].is_array();
}

const std::string& str(const Json& value) { return value.get_ref<const std::string&>(); }
double num(const Json& value) { return value.get<double>(); }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parses `path` and returns its events; fails the test when the file is not
// one JSON object with a traceEvents array.
std::vector<Json> eventsIn(const std::string& path) {
    Json root;
    std::string text = readFile(path);
    EXPECT_TRUE(parseJson(text, &root)) << path << " is not JSON:\n" << text;
    if (!root.contains("traceEvents")) {
        ADD_FAILURE() << "no traceEvents in\n" << text;
        return {};
    }
    return root.at("traceEvents").get<std::vector<Json>>();
}

std::vector<Json> ofPhase(const std::vector<Json>& all, const char* phase) {
    std::vector<Json> out;
    for (const Json& e : all)
        if (str(e.at("ph")) == phase) out.push_back(e);
    return out;
}

// The "M" records called `kind` (process_name, thread_name, dropped_events).
std::vector<Json> metadata(const std::vector<Json>& all, const char* kind) {
    std::vector<Json> out;
    for (const Json& e : ofPhase(all, "M"))
        if (str(e.at("name")) == kind) out.push_back(e);
    return out;
}

std::string kernelThreadName() {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// What a traced call does: each begin and each end only while the tag is on.
void tracedSection(const char* name) {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_begin_body(name);
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_end_body();
}

// ============================================================================

class TraceExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trace_export_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        android::trace::setEnabledTags(ATRACE_TAG_HAL);
    }
    void TearDown() override {
        android::trace::stopChromeTraceExport();
        android::trace::setEnabledTags(0);
        android::trace::setTraceBufferLimit(size_t{64} << 20, 2s);
        unsetenv("CAMRES_TRACE_FILE");
        unsetenv("CAMRES_TRACE_DIR");
        unsetenv("CAMRES_TRACE_TAGS");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // The events of the running export's file once everything recorded so
    // far is in it.
    std::vector<Json> flushedEvents(const std::string& path) {
        EXPECT_TRUE(android::trace::flushChromeTraceExport());
        return eventsIn(path);
    }

    std::string dir;
};

// Every section becomes a B/E pair of its own thread, with this pid, the
// thread's kernel tid and timestamps that never go back within a thread;
// names are escaped so that the file stays JSON whatever the section is
// called. Each thread that writes events is named, the main thread too.
TEST_F(TraceExportTest, WritesBeginEndPairsPerThread) {
    const std::string path = dir + "/t.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    EXPECT_EQ(android::trace::chromeTraceExportPath(), path);

    const char* kNames[] = {"HIDL::IHwCameraResourceService::getDceService::client",
                            "quote\" backslash\\ newline\n tab\t"};
    pid_t workerTid = 0;
    atrace_begin_body(kNames[0]);
    std::thread worker([&] {
        workerTid = gettid();
        atrace_begin_body(kNames[1]);
        atrace_end_body();
    });
    worker.join();
    atrace_end_body();

    std::vector<Json> all = flushedEvents(path);
    std::vector<Json> begins = ofPhase(all, "B");
    std::vector<Json> ends = ofPhase(all, "E");
    ASSERT_EQ(begins.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    std::map<double, std::vector<Json>> byThread;
    for (const Json& e : all)
        if (str(e.at("ph")) != "M") byThread[num(e.at("tid"))].push_back(e);
    ASSERT_EQ(byThread.size(), 2u);
    const std::vector<Json>& mine = byThread[gettid()];
    const std::vector<Json>& its = byThread[workerTid];
    ASSERT_EQ(mine.size(), 2u);
    ASSERT_EQ(its.size(), 2u);
    EXPECT_EQ(str(mine[0].at("name")), kNames[0]);
    EXPECT_EQ(str(its[0].at("name")), kNames[1]);
    EXPECT_EQ(str(its[1].at("ph")), "E");
    EXPECT_LE(num(its[1].at("ts")), num(mine[1].at("ts"))) << "the worker's end comes first";
    for (const auto& [tid, events] : byThread) {
        double last = 0;
        for (const Json& e : events) {
            EXPECT_EQ(num(e.at("pid")), getpid());
            EXPECT_GE(num(e.at("ts")), last);
            last = num(e.at("ts"));
        }
    }
    std::vector<Json> processNames = metadata(all, "process_name");
    ASSERT_EQ(processNames.size(), 1u);
    EXPECT_EQ(str(processNames[0].at("args").at("name")), program_invocation_short_name);
    std::map<double, std::string> threadNames;
    for (const Json& e : metadata(all, "thread_name")) threadNames[num(e.at("tid"))] = str(e.at("args").at("name"));
    EXPECT_EQ(threadNames.size(), 2u);
    EXPECT_EQ(threadNames[gettid()], kernelThreadName()) << "the main thread carries its kernel name";
    EXPECT_EQ(threadNames.count(workerTid), 1u);
}

// An instant event carries its args as they were given, on its thread and
// in order with the sections around it; one too long to keep whole is
// dropped, never cut into text that does not parse.
TEST_F(TraceExportTest, InstantEventsCarryTheirArgsWhole) {
    const std::string path = dir + "/instant.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    atrace_begin_body("outer");
    android::trace::traceInstant("call failed", R"({"status":"DEAD_OBJECT","code":7})");
    android::trace::traceInstant("too long", "{\"a\":\"" + std::string(1000, 'x') + "\"}");
    android::trace::traceInstant("no args", "");
    atrace_end_body();

    std::vector<Json> all = flushedEvents(path);
    std::vector<Json> instants = ofPhase(all, "i");
    ASSERT_EQ(instants.size(), 2u);
    EXPECT_EQ(str(instants[0].at("name")), "call failed");
    EXPECT_EQ(str(instants[0].at("s")), "t");
    EXPECT_EQ(num(instants[0].at("tid")), gettid());
    EXPECT_EQ(instants[0].at("args"), Json::parse(R"({"status":"DEAD_OBJECT","code":7})"));
    EXPECT_EQ(str(instants[1].at("name")), "no args");
    EXPECT_FALSE(instants[1].contains("args"));
    const std::vector<Json> begins = ofPhase(all, "B"), ends = ofPhase(all, "E");
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_LE(num(begins[0].at("ts")), num(instants[0].at("ts")));
    EXPECT_LE(num(instants[1].at("ts")), num(ends[0].at("ts")));
}

// The timestamps are CLOCK_MONOTONIC microseconds, the clock every process of
// the machine shares: that is what lines up the files of client and server.
TEST_F(TraceExportTest, TimestampsAreMonotonicClockMicroseconds) {
    const std::string path = dir + "/clock.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    atrace_begin_body("clocked");
    clock_gettime(CLOCK_MONOTONIC, &after);
    atrace_end_body();
    auto micros = [](const timespec& t) { return t.tv_sec * 1e6 + t.tv_nsec / 1e3; };
    std::vector<Json> begins = ofPhase(flushedEvents(path), "B");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_GE(num(begins[0].at("ts")), micros(before) - 1);
    EXPECT_LE(num(begins[0].at("ts")), micros(after) + 1);
}

// The file parses after every flush, also with a section still open;
// stopping writes out what is buffered and uninstalls the sink, and later
// events go nowhere.
TEST_F(TraceExportTest, FileParsesAfterEveryFlushAndStops) {
    const std::string path = dir + "/live.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    EXPECT_EQ(ofPhase(eventsIn(path), "B").size(), 0u) << "the header alone parses";
    atrace_begin_body("open section");
    EXPECT_EQ(ofPhase(flushedEvents(path), "B").size(), 1u) << "readable while the section is open";
    atrace_begin_body("nested, never flushed by hand");
    android::trace::stopChromeTraceExport();
    EXPECT_EQ(android::trace::chromeTraceExportPath(), "");
    EXPECT_FALSE(android::trace::flushChromeTraceExport()) << "nothing runs";
    atrace_end_body();
    atrace_end_body();
    atrace_begin_body("after stop");
    atrace_end_body();
    std::vector<Json> all = eventsIn(path);
    EXPECT_EQ(ofPhase(all, "B").size(), 2u);
    EXPECT_EQ(ofPhase(all, "E").size(), 0u);
}

// Turning tracing off writes out what the export holds: a developer who
// switches the tag off and opens the file sees every section so far.
TEST_F(TraceExportTest, TurningTracingOffFlushes) {
    const std::string path = dir + "/off.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    for (int i = 0; i < 3; ++i) tracedSection("before off");
    android::trace::setEnabledTags(0);
    tracedSection("while off");
    std::vector<Json> all = eventsIn(path);
    EXPECT_EQ(ofPhase(all, "B").size(), 3u);
    EXPECT_EQ(ofPhase(all, "E").size(), 3u);
}

// Partly filled buffers reach the file without any flush call, soon after
// the events: a running process's file trails it only a little.
TEST_F(TraceExportTest, BufferedEventsReachTheFileWithoutAFlush) {
    const std::string path = dir + "/drain.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    tracedSection("drained by the writer");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t begins = 0;
    while (begins == 0 && std::chrono::steady_clock::now() < deadline) {
        Json root;
        const std::string text = readFile(path);
        ASSERT_TRUE(parseJson(text, &root)) << "the file parses while the writer works:\n" << text;
        begins = ofPhase(root.at("traceEvents").get<std::vector<Json>>(), "B").size();
        if (begins == 0) std::this_thread::sleep_for(5ms);  // polling a file: there is no event to wait on
    }
    EXPECT_EQ(begins, 1u) << "the event never reached the file";
}

// Stopping the export leaves a sink that someone installed after it alone.
TEST_F(TraceExportTest, StopKeepsALaterSink) {
    struct CountingSink : android::trace::TraceSink {
        int count = 0;
        void begin(const char*) override { ++count; }
        void end() override { ++count; }
    };
    const std::string path = dir + "/x.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    auto mine = std::make_shared<CountingSink>();
    android::trace::setSink(mine);
    android::trace::stopChromeTraceExport();
    atrace_begin_body("s");
    atrace_end_body();
    EXPECT_EQ(mine->count, 2);
    android::trace::setSink(nullptr);
}

// A path that cannot be opened fails and leaves the running export running.
TEST_F(TraceExportTest, BadPathKeepsTheRunningExport) {
    const std::string path = dir + "/good.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    EXPECT_FALSE(android::trace::startChromeTraceExport((dir + "/missing/dir/t.json").c_str()));
    EXPECT_FALSE(android::trace::startChromeTraceExport(""));
    EXPECT_FALSE(android::trace::startChromeTraceExport(nullptr));
    EXPECT_EQ(android::trace::chromeTraceExportPath(), path);
    atrace_begin_body("still here");
    atrace_end_body();
    EXPECT_EQ(ofPhase(flushedEvents(path), "B").size(), 1u);
}

// A second start ends the first export: each file holds the events recorded
// while it was the running one, and each names the threads again.
TEST_F(TraceExportTest, RestartSplitsTheEventsBetweenTheFiles) {
    const std::string first = dir + "/first.json";
    const std::string second = dir + "/second.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(first.c_str()));
    tracedSection("into the first");
    ASSERT_TRUE(android::trace::startChromeTraceExport(second.c_str()));
    tracedSection("into the second");
    tracedSection("into the second");
    std::vector<Json> inSecond = flushedEvents(second);
    std::vector<Json> inFirst = eventsIn(first);
    ASSERT_EQ(ofPhase(inFirst, "B").size(), 1u);
    EXPECT_EQ(str(ofPhase(inFirst, "B")[0].at("name")), "into the first");
    ASSERT_EQ(ofPhase(inSecond, "B").size(), 2u);
    EXPECT_EQ(str(ofPhase(inSecond, "B")[0].at("name")), "into the second");
    EXPECT_EQ(metadata(inFirst, "thread_name").size(), 1u);
    EXPECT_EQ(metadata(inSecond, "thread_name").size(), 1u);
}

// The environment settings: file (with %p), directory, tag mask, and none.
TEST_F(TraceExportTest, EnvironmentSettings) {
    android::trace::setEnabledTags(0);
    EXPECT_FALSE(android::trace::startChromeTraceExportFromEnvironment()) << "off by default";
    EXPECT_EQ(atrace_get_enabled_tags(), 0u);

    setenv("CAMRES_TRACE_FILE", (dir + "/f-%p.json").c_str(), 1);
    ASSERT_TRUE(android::trace::startChromeTraceExportFromEnvironment());
    EXPECT_EQ(android::trace::chromeTraceExportPath(), dir + "/f-" + std::to_string(getpid()) + ".json");
    EXPECT_EQ(atrace_get_enabled_tags(), static_cast<uint64_t>(ATRACE_TAG_HAL)) << "HAL tag by default";

    unsetenv("CAMRES_TRACE_FILE");
    setenv("CAMRES_TRACE_DIR", (dir + "/sub").c_str(), 1);
    setenv("CAMRES_TRACE_TAGS", "0x1800", 1);
    ASSERT_TRUE(android::trace::startChromeTraceExportFromEnvironment());
    const std::string path = android::trace::chromeTraceExportPath();
    EXPECT_EQ(path.rfind(dir + "/sub/", 0), 0u) << path;
    EXPECT_NE(path.find("-" + std::to_string(getpid()) + ".trace.json"), std::string::npos) << path;
    EXPECT_EQ(atrace_get_enabled_tags(), 0x1800u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // By name; a value naming no tag is refused with a warning, not taken
    // as "no tags" (a trace file without events).
    setenv("CAMRES_TRACE_TAGS", "hal", 1);
    android::trace::setEnabledTags(0x4);
    ASSERT_TRUE(android::trace::startChromeTraceExportFromEnvironment());
    EXPECT_EQ(atrace_get_enabled_tags(), static_cast<uint64_t>(ATRACE_TAG_HAL));
    setenv("CAMRES_TRACE_TAGS", "not a number", 1);
    android::trace::setEnabledTags(0x4);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(android::trace::startChromeTraceExportFromEnvironment());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(atrace_get_enabled_tags(), static_cast<uint64_t>(ATRACE_TAG_HAL));
    EXPECT_NE(log.find("CAMRES_TRACE_TAGS=\"not a number\" is not a list of tags (hal, comma-separated) or a mask; "
                       "using hal"),
              std::string::npos)
            << log;
}

// A CAMRES_TRACE_FILE without %p may be shared by several processes, so each
// adds its pid to the name and says on stderr which file it writes; with %p
// the name is the user's and nothing is said.
TEST_F(TraceExportTest, FileNameWithoutPidGetsThePid) {
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(mkdir((dir + "/d.x").c_str(), 0700), 0);
    struct Case {
        const char* given;
        std::string written;
        bool notice;
    };
    const std::vector<Case> cases = {
            {"t.trace.json", "t-" + pid + ".trace.json", true},
            {"trace", "trace-" + pid, true},
            {"d.x/trace", "d.x/trace-" + pid, true},
            {".hidden.json", ".hidden-" + pid + ".json", true},
            {"f-%p.json", "f-" + pid + ".json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        setenv("CAMRES_TRACE_FILE", (dir + "/" + c.given).c_str(), 1);
        ::testing::internal::CaptureStderr();
        const bool started = android::trace::startChromeTraceExportFromEnvironment();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started) << err;
        const std::string written = dir + "/" + c.written;
        EXPECT_EQ(android::trace::chromeTraceExportPath(), written);
        EXPECT_EQ(access(written.c_str(), F_OK), 0);
        if (c.notice) {
            EXPECT_EQ(err.rfind("camres-trace: ", 0), 0u) << err;
            EXPECT_NE(err.find(written), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// A forked child that does not exec must not write into its parent's file
// (it would interleave events under a pid the file does not describe).
TEST_F(TraceExportTest, ForkedChildDropsItsEvents) {
    const std::string path = dir + "/fork.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        atrace_begin_body("child");
        atrace_end_body();
        android::trace::setTraceThreadName("child thread");
        _exit(android::trace::flushChromeTraceExport() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child must not flush its parent's export";
    atrace_begin_body("parent");
    atrace_end_body();
    std::vector<Json> begins = ofPhase(flushedEvents(path), "B");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(str(begins[0].at("name")), "parent");
}

// Thread-name records: the full name given to setTraceThreadName (the
// kernel keeps 15 bytes of it), the kernel name of a thread that never
// called it, a new record after a rename, none for a thread without events.
TEST_F(TraceExportTest, ThreadNameRecords) {
    const std::string path = dir + "/names.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    const std::string longName = "HwBinder:" + std::to_string(getpid()) + "_12-and-more";
    struct Seen {
        pid_t tid = 0;
        std::string kernel;
    };
    Seen named, kernelOnly, renamed, silent;
    std::thread([&] {
        android::trace::setTraceThreadName(longName.c_str());
        named = {gettid(), kernelThreadName()};
        tracedSection("named");
    }).join();
    std::thread([&] {
        pthread_setname_np(pthread_self(), "kernel-only");
        kernelOnly = {gettid(), kernelThreadName()};
        tracedSection("kernel only");
    }).join();
    std::thread([&] {
        android::trace::setTraceThreadName("before");
        tracedSection("first name");
        ASSERT_TRUE(android::trace::flushChromeTraceExport());
        android::trace::setTraceThreadName("after");
        tracedSection("second name");
        renamed = {gettid(), kernelThreadName()};
    }).join();
    std::thread([&] {
        android::trace::setTraceThreadName("no events");
        silent = {gettid(), kernelThreadName()};
    }).join();

    EXPECT_EQ(named.kernel, longName.substr(0, 15));
    EXPECT_EQ(renamed.kernel, "after");
    std::map<pid_t, std::vector<std::string>> names;
    for (const Json& e : metadata(flushedEvents(path), "thread_name"))
        names[static_cast<pid_t>(num(e.at("tid")))].push_back(str(e.at("args").at("name")));
    EXPECT_EQ(names[named.tid], std::vector<std::string>{longName});
    EXPECT_EQ(names[kernelOnly.tid], std::vector<std::string>{"kernel-only"});
    EXPECT_EQ(names[renamed.tid], (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(names.count(silent.tid), 0u);
}

// With no buffer to be had (here: a limit of one buffer besides the one the
// thread fills, no waiting), events are dropped but counted: the file says how many, and what it holds plus
// what it says it dropped is exactly what was recorded.
TEST_F(TraceExportTest, DroppedEventsAreCountedInTheFile) {
    const std::string path = dir + "/drops.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    android::trace::setTraceBufferLimit(1, 0ms);
    const std::string name(200, 'n');
    constexpr int kSections = 3000;
    // A thread of its own: its first buffer is the only one there is.
    std::thread([&] {
        for (int i = 0; i < kSections; ++i) tracedSection(name.c_str());
    }).join();
    std::vector<Json> all = flushedEvents(path);
    const size_t written = ofPhase(all, "B").size() + ofPhase(all, "E").size();
    // One record per write that had news; each holds the count so far.
    double dropped = 0;
    for (const Json& e : metadata(all, "dropped_events")) dropped = std::max(dropped, num(e.at("args").at("count")));
    EXPECT_GT(dropped, 0);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(written + static_cast<size_t>(dropped), size_t{2 * kSections});
}

// ============================================================================
// Many threads under load

// 8 threads × 10^5 traced calls with the export on. Read back, the file
// parses, holds exactly the events recorded, and on every thread each begin
// is followed by its own end, in order. Full buffers go to the writer while
// the threads run; nothing is dropped.
TEST_F(TraceExportTest, EightThreadsOfTracedCallsAreAllInTheFile) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 100000;
    const std::string path = dir + "/load.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::vector<pid_t> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            tids[static_cast<size_t>(t)] = gettid();
            const std::string name = "HIDL::IHwCameraResourceService::call" + std::to_string(t) + "::passthrough";
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) tracedSection(name.c_str());
        });
    }
    for (std::thread& t : threads) t.join();
    android::trace::stopChromeTraceExport();

    struct ThreadState {
        bool open = false;
        std::string name;
        size_t begins = 0;
        size_t ends = 0;
        double lastTs = 0;
        bool named = false;
    };
    std::map<pid_t, ThreadState> states;
    size_t outOfOrder = 0, unmatched = 0, dropRecords = 0;
    const std::string text = readFile(path);
    const bool parsed = forEachEvent(text, [&](const Json& e) {
        const std::string& ph = str(e.at("ph"));
        ThreadState& s = states[static_cast<pid_t>(num(e.at("tid")))];
        if (ph == "M") {
            s.named |= str(e.at("name")) == "thread_name";
            dropRecords += str(e.at("name")) == "dropped_events";
            return;
        }
        if (num(e.at("ts")) < s.lastTs) ++outOfOrder;
        s.lastTs = num(e.at("ts"));
        if (ph == "B") {
            unmatched += s.open;
            s.open = true;
            if (s.name.empty()) s.name = str(e.at("name"));
            unmatched += str(e.at("name")) != s.name;
            ++s.begins;
        } else if (ph == "E") {
            unmatched += !s.open;
            s.open = false;
            ++s.ends;
        }
    });
    ASSERT_TRUE(parsed) << "the file does not parse (" << text.size() << " bytes)";
    EXPECT_EQ(dropRecords, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(unmatched, 0u);
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const ThreadState& s = states[tids[static_cast<size_t>(t)]];
        EXPECT_EQ(s.begins, size_t{kCalls});
        EXPECT_EQ(s.ends, size_t{kCalls});
        EXPECT_FALSE(s.open);
        EXPECT_TRUE(s.named);
        EXPECT_EQ(s.name, "HIDL::IHwCameraResourceService::call" + std::to_string(t) + "::passthrough");
        total += s.begins + s.ends;
    }
    EXPECT_EQ(total, size_t{2} * kThreads * kCalls);
}

// ============================================================================
// What a process leaves behind when it ends
//
// The test binary runs itself again as the child, filtered to the test at
// hand, with CAMRES_TRACE_TEST_FILE set; the child reports over fd 3.

constexpr int kReportFd = 3;
constexpr int kChildThreads = 4;
constexpr int kChildSections = 500;

bool isChild() { return getenv("CAMRES_TRACE_TEST_FILE") != nullptr; }

void report(const char* line) {
    const ssize_t n = write(kReportFd, line, strlen(line));
    (void)n;
}

// Runs `kChildThreads` threads of `kChildSections` traced sections each and
// joins them.
void traceFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kChildThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kChildSections; ++i) tracedSection("child section");
        });
    }
    for (std::thread& t : threads) t.join();
}

struct Child {
    pid_t pid = -1;
    android::UniqueFd reports;  // read end of the child's fd 3
};

Child spawnSelf(const std::string& test, const std::string& tracePath) {
    Child child;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return child;
    child.reports.reset(fds[0]);
    const android::UniqueFd writeEnd(fds[1]);  // the child's copy only, once spawned
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), kReportFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string filter = "--gtest_filter=" + test;
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("CAMRES_TRACE_TEST_FILE=" + tracePath);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Reads from the child's report pipe until `wanted` has come (true) or the
// pipe closes or 60 s pass (false).
bool awaitReport(int fd, const std::string& wanted) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.find(wanted) == std::string::npos) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return false;
        got.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// As TraceExportTest in the parent; the child keeps no directory of its own.
class TraceExportProcessTest : public TraceExportTest {
  protected:
    void SetUp() override {
        if (!isChild()) TraceExportTest::SetUp();
    }
    void TearDown() override {
        if (!isChild()) TraceExportTest::TearDown();
    }
};

// A normal exit writes out every event still buffered, from threads that
// have ended and from the main thread, without any flush call.
TEST_F(TraceExportProcessTest, NormalExitWritesEverything) {
    if (isChild()) {
        if (!android::trace::startChromeTraceExport(getenv("CAMRES_TRACE_TEST_FILE"))) _exit(2);
        android::trace::setEnabledTags(ATRACE_TAG_HAL);
        traceFromThreads();
        tracedSection("main, just before exit");
        exit(0);
    }
    const std::string path = dir + "/exit.json";
    Child child = spawnSelf("TraceExportProcessTest.NormalExitWritesEverything", path);
    ASSERT_GT(child.pid, 0);
    child.reports.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<Json> all = eventsIn(path);
    EXPECT_EQ(ofPhase(all, "B").size(), size_t{kChildThreads * kChildSections + 1});
    EXPECT_EQ(ofPhase(all, "E").size(), size_t{kChildThreads * kChildSections + 1});
    EXPECT_EQ(metadata(all, "thread_name").size(), size_t{kChildThreads + 1});
}

// A child killed with SIGKILL while it runs, with sections open and events
// buffered since its last flush: its file parses, as whole events, and holds
// everything up to that flush.
TEST_F(TraceExportProcessTest, KilledProcessLeavesWholeEventsUpToItsLastFlush) {
    if (isChild()) {
        if (!android::trace::startChromeTraceExport(getenv("CAMRES_TRACE_TEST_FILE"))) _exit(2);
        android::trace::setEnabledTags(ATRACE_TAG_HAL);
        traceFromThreads();
        if (!android::trace::flushChromeTraceExport()) _exit(3);
        // After the flush: sections left open on threads that stay alive,
        // as in a process killed in the middle of calls.
        std::latch opened(kChildThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kChildThreads; ++t) {
            threads.emplace_back([&] {
                atrace_begin_body("open when killed");
                opened.count_down();
                for (;;) pause();
            });
        }
        opened.wait();
        report("flushed and open\n");
        for (;;) pause();
    }
    const std::string path = dir + "/killed.json";
    Child child = spawnSelf("TraceExportProcessTest.KilledProcessLeavesWholeEventsUpToItsLastFlush", path);
    ASSERT_GT(child.pid, 0);
    const bool ready = awaitReport(child.reports.get(), "flushed and open\n");
    kill(child.pid, SIGKILL);  // unconditionally, so that the wait below cannot hang
    child.reports.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(ready) << "the child did not get to its flush";
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<Json> all = eventsIn(path);
    std::map<double, int> depth;
    size_t ends = 0, flushedBegins = 0;
    for (const Json& e : all) {
        const std::string& ph = str(e.at("ph"));
        if (ph == "B") {
            ++depth[num(e.at("tid"))];
            flushedBegins += str(e.at("name")) == "child section";
        } else if (ph == "E") {
            --depth[num(e.at("tid"))];
            ++ends;
        }
    }
    EXPECT_EQ(flushedBegins, size_t{kChildThreads * kChildSections});
    EXPECT_EQ(ends, size_t{kChildThreads * kChildSections});
    for (const auto& [tid, open] : depth) {
        EXPECT_GE(open, 0) << "an end without its begin on thread " << tid;
        EXPECT_LE(open, 1) << "thread " << tid;
    }
}

}  // namespace
