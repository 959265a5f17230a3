// The platform log: line format, level filtering, one write per line.

#define LOG_TAG "logtest"

#include <log/log.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/ParseInt.h>
#include <utils/UniqueFd.h>

namespace {

// Captures what is written to stderr while it lives, through a pipe that a
// thread of its own drains, so that a lot of output cannot block the writer.
class StderrCapture {
  public:
    // The pipe has two write ends for a moment: the local writeEnd and the duplicate put on
    // stderr. The local one closes when the constructor returns, so stderr is the last one left.
    // Without that, finish() would wait in join() for an end of file that does not come.
    StderrCapture() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        readEnd.reset(fds[0]);
        const android::UniqueFd writeEnd(fds[1]);
        saved.reset(dup(STDERR_FILENO));
        dup2(writeEnd.get(), STDERR_FILENO);
        // Started in the body, when all members exist: the thread appends to text, which is
        // declared after reader.
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(readEnd.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
        });
    }
    ~StderrCapture() { finish(); }

    // Restores stderr and returns everything written meanwhile.
    std::string finish() {
        // A valid saved means the capture is still on, so the destructor does nothing after an
        // explicit finish(). The join must come before text is returned, because the thread
        // appends to it without a lock.
        if (saved.isValid()) {
            dup2(saved.get(), STDERR_FILENO);  // closes the last write end: the reader sees end of file
            saved.reset();
            reader.join();
            readEnd.reset();
        }
        return text;
    }

  private:
    android::UniqueFd saved;  // the real stderr, while captured
    android::UniqueFd readEnd;
    std::thread reader;
    std::string text;
};

// Splits at each newline and leaves it out: "a\nb\n" gives "a" and "b", with start ending at 4,
// the size of the text. An unfinished last line fails the expectation and is not in the result.
// Empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output does not end with a newline";
    return lines;
}

class LogTest : public ::testing::Test {
  protected:
    // The setter returns the minimum it replaces, which TearDown puts back, so a test may change
    // it freely.
    void SetUp() override { previous = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE); }
    void TearDown() override { __android_log_set_minimum_priority(previous); }
    int32_t previous = ANDROID_LOG_DEFAULT;
};

TEST_F(LogTest, OneLineWithTimePidTidLevelAndTag) {
    StderrCapture capture;
    ALOGI("hello %d", 7);
    // Asked on the thread that logged, since the line must carry that thread's id.
    const long tid = syscall(SYS_gettid);
    const std::vector<std::string> lines = linesOf(capture.finish());
    ASSERT_EQ(lines.size(), 1u);
    const std::regex shape("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +" + std::to_string(getpid()) + " +" +
                           std::to_string(tid) + " I logtest: hello 7$");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST_F(LogTest, EachLevelHasItsLetter) {
    StderrCapture capture;
    ALOGV("v");
    ALOGD("d");
    ALOGI("i");
    ALOGW("w");
    ALOGE("e");
    const std::vector<std::string> lines = linesOf(capture.finish());
    ASSERT_EQ(lines.size(), 5u);
    // In the order of the calls above, since each letter is looked up by the index of its line.
    const char letters[] = {'V', 'D', 'I', 'W', 'E'};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(std::string(" ") + letters[i] + " logtest: "), std::string::npos) << lines[i];
    }
}

TEST_F(LogTest, MessagesBelowTheMinimumAreDropped) {
    struct Case {
        const char* name;
        int minimum;
        int priority;
        bool written;
    };
    constexpr Case kCases[] = {
            {"debug at info", ANDROID_LOG_INFO, ANDROID_LOG_DEBUG, false},
            {"info at info", ANDROID_LOG_INFO, ANDROID_LOG_INFO, true},
            {"warn at error", ANDROID_LOG_ERROR, ANDROID_LOG_WARN, false},
            {"error at error", ANDROID_LOG_ERROR, ANDROID_LOG_ERROR, true},
            {"error when silent", ANDROID_LOG_SILENT, ANDROID_LOG_ERROR, false},
            {"debug at debug", ANDROID_LOG_DEBUG, ANDROID_LOG_DEBUG, true},
    };
    // Three answers must agree for each case: the loggable query, the output and the return value
    // of the print call. For "warn at error" the query says no, stderr stays empty and the result
    // is not positive.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        __android_log_set_minimum_priority(c.minimum);
        EXPECT_EQ(__android_log_is_loggable(c.priority, LOG_TAG, ANDROID_LOG_INFO) != 0, c.written);
        StderrCapture capture;
        const int written = __android_log_print(c.priority, LOG_TAG, "x");
        EXPECT_EQ(!capture.finish().empty(), c.written);
        EXPECT_EQ(written > 0, c.written);
    }
}

// The inner newline becomes a space and the line break at the end is dropped, so the first message
// stays one line. The 10000 characters must come out as a line of 3901 to 3999, prefix included. A
// null tag and a null text are both written as empty.
TEST_F(LogTest, TextStaysOnOneLineAndIsCutAtTheLimit) {
    StderrCapture capture;
    ALOGW("first\nsecond\r\n");
    ALOGE("%s", std::string(10000, 'x').c_str());
    __android_log_write(ANDROID_LOG_INFO, nullptr, nullptr);
    const std::vector<std::string> lines = linesOf(capture.finish());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("logtest: first second")) << lines[0];
    EXPECT_LT(lines[1].size(), 4000u);
    EXPECT_GT(lines[1].size(), 3900u);
    EXPECT_TRUE(lines[2].ends_with(" I : ")) << lines[2];
}

// Lines of many threads must come out whole: a logger that wrote the prefix
// and the text with separate writes would interleave them here.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // The letters alone come to 8 * 200 * 300 = 480000 bytes, so the capture has to drain while
    // the threads write.
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) ALOGI("thread %d line %d %s", t, i, std::string(300, 'a' + t).c_str());
        });
    }
    for (std::thread& t : threads) t.join();
    const std::vector<std::string> lines = linesOf(capture.finish());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // One letter and 299 repeats of it make the 300 that were logged, so a foreign byte inside the
    // run fails the match.
    const std::regex shape("^.* I logtest: thread (\\d) line \\d+ ([a-h])\\2{299}$");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        // Ties the letter to the thread number: thread 3 must have logged 'd'. A number that does
        // not parse gives the character before 'a', which the pattern cannot have matched.
        EXPECT_EQ(m[2].str()[0], 'a' + android::parseInt<int>(m[1].str()).value_or(-1));
    }
}

}  // namespace
