#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

// ============================================================================
// A small JSON reader: enough to hold the exporter's output against the
// trace-event format without trusting the writer's own code.

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
    bool isObject() const { return std::holds_alternative<JsonObject>(value); }
    const JsonObject& object() const { return std::get<JsonObject>(value); }
    const JsonArray& array() const { return std::get<JsonArray>(value); }
    bool has(const std::string& key) const { return isObject() && object().count(key) != 0; }
    const Json& at(const std::string& key) const { return object().at(key); }
    const std::string& str() const { return std::get<std::string>(value); }
    double num() const { return std::get<double>(value); }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : mText(text) {}

    // True when the whole text is exactly one JSON value.
    bool parse(Json* out) {
        if (!value(out)) return false;
        skipSpace();
        return mPos == mText.size();
    }

  private:
    void skipSpace() {
        while (mPos < mText.size() && strchr(" \t\r\n", mText[mPos]) != nullptr) ++mPos;
    }
    bool eat(char c) {
        skipSpace();
        if (mPos < mText.size() && mText[mPos] == c) {
            ++mPos;
            return true;
        }
        return false;
    }
    bool literal(const char* word) {
        size_t n = strlen(word);
        if (mText.compare(mPos, n, word) != 0) return false;
        mPos += n;
        return true;
    }
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (mPos < mText.size()) {
            char c = mText[mPos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (mPos >= mText.size()) return false;
                char e = mText[mPos++];
                switch (e) {
                    case '"': case '\\': case '/': out->push_back(e); break;
                    case 'n': out->push_back('\n'); break;
                    case 't': out->push_back('\t'); break;
                    case 'r': out->push_back('\r'); break;
                    case 'b': out->push_back('\b'); break;
                    case 'f': out->push_back('\f'); break;
                    case 'u':
                        if (mPos + 4 > mText.size()) return false;
                        out->push_back(static_cast<char>(std::stoi(mText.substr(mPos, 4), nullptr, 16)));
                        mPos += 4;
                        break;
                    default: return false;
                }
            } else {
                out->push_back(c);
            }
        }
        return false;
    }
    bool value(Json* out) {
        skipSpace();
        if (mPos >= mText.size()) return false;
        char c = mText[mPos];
        if (c == '{') {
            ++mPos;
            JsonObject obj;
            if (!eat('}')) {
                do {
                    std::string key;
                    Json v;
                    skipSpace();
                    if (!string(&key) || !eat(':') || !value(&v)) return false;
                    obj.emplace(std::move(key), std::move(v));
                } while (eat(','));
                if (!eat('}')) return false;
            }
            out->value = std::move(obj);
            return true;
        }
        if (c == '[') {
            ++mPos;
            JsonArray arr;
            if (!eat(']')) {
                do {
                    Json v;
                    if (!value(&v)) return false;
                    arr.push_back(std::move(v));
                } while (eat(','));
                if (!eat(']')) return false;
            }
            out->value = std::move(arr);
            return true;
        }
        if (c == '"') {
            std::string s;
            if (!string(&s)) return false;
            out->value = std::move(s);
            return true;
        }
        if (literal("true")) { out->value = true; return true; }
        if (literal("false")) { out->value = false; return true; }
        if (literal("null")) { out->value = nullptr; return true; }
        size_t used = 0;
        try {
            out->value = std::stod(mText.substr(mPos), &used);
        } catch (...) {
            return false;
        }
        mPos += used;
        return used > 0;
    }

    const std::string& mText;
    size_t mPos = 0;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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
        unsetenv("CAMRES_TRACE_FILE");
        unsetenv("CAMRES_TRACE_DIR");
        unsetenv("CAMRES_TRACE_TAGS");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Parses `path` and returns its events; fails the test when the file is
    // not one JSON object with a traceEvents array.
    std::vector<Json> events(const std::string& path) {
        Json root;
        std::string text = readFile(path);
        EXPECT_TRUE(JsonReader(text).parse(&root)) << "not JSON:\n" << text;
        if (!root.has("traceEvents")) {
            ADD_FAILURE() << "no traceEvents in\n" << text;
            return {};
        }
        return root.at("traceEvents").array();
    }

    static std::vector<Json> ofPhase(const std::vector<Json>& all, const char* phase) {
        std::vector<Json> out;
        for (const Json& e : all)
            if (e.at("ph").str() == phase) out.push_back(e);
        return out;
    }

    std::string dir;
};

// Every section becomes a B/E pair of its own thread, with this pid, the
// thread's kernel tid and non-decreasing timestamps; names are escaped so
// that the file stays JSON whatever the section is called.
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

    std::vector<Json> all = events(path);
    std::vector<Json> begins = ofPhase(all, "B");
    std::vector<Json> ends = ofPhase(all, "E");
    ASSERT_EQ(begins.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(begins[0].at("name").str(), kNames[0]);
    EXPECT_EQ(begins[1].at("name").str(), kNames[1]);
    EXPECT_EQ(begins[0].at("tid").num(), gettid());
    EXPECT_EQ(begins[1].at("tid").num(), workerTid);
    EXPECT_EQ(ends[0].at("tid").num(), workerTid) << "the worker's end comes first";
    EXPECT_EQ(ends[1].at("tid").num(), gettid());
    double last = 0;
    for (const Json& e : all) {
        if (e.at("ph").str() == "M") continue;
        SCOPED_TRACE(e.at("ph").str());
        EXPECT_EQ(e.at("pid").num(), getpid());
        EXPECT_GE(e.at("ts").num(), last);
        last = e.at("ts").num();
    }
    bool processNamed = false;
    for (const Json& e : ofPhase(all, "M"))
        processNamed |= e.at("name").str() == "process_name" && e.at("args").has("name");
    EXPECT_TRUE(processNamed);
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
    std::vector<Json> begins = ofPhase(events(path), "B");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_GE(begins[0].at("ts").num(), micros(before) - 1);
    EXPECT_LE(begins[0].at("ts").num(), micros(after) + 1);
}

// The file is complete after every event, so a killed process leaves a trace
// that parses; stopping uninstalls the sink and later events go nowhere.
TEST_F(TraceExportTest, FileIsCompleteAfterEachEventAndStops) {
    const std::string path = dir + "/live.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    atrace_begin_body("open section");
    EXPECT_EQ(ofPhase(events(path), "B").size(), 1u) << "readable while the section is open";
    android::trace::stopChromeTraceExport();
    EXPECT_EQ(android::trace::chromeTraceExportPath(), "");
    atrace_end_body();
    atrace_begin_body("after stop");
    atrace_end_body();
    std::vector<Json> all = events(path);
    EXPECT_EQ(ofPhase(all, "B").size(), 1u);
    EXPECT_EQ(ofPhase(all, "E").size(), 0u);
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
    EXPECT_EQ(ofPhase(events(path), "B").size(), 1u);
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
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    setenv("CAMRES_TRACE_TAGS", "not a number", 1);
    android::trace::setEnabledTags(0x4);
    ASSERT_TRUE(android::trace::startChromeTraceExportFromEnvironment());
    EXPECT_EQ(atrace_get_enabled_tags(), 0x4u) << "a bad mask is ignored";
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
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    atrace_begin_body("parent");
    atrace_end_body();
    std::vector<Json> begins = ofPhase(events(path), "B");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].at("name").str(), "parent");
}

}  // namespace
