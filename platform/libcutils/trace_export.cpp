#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace android::trace {
namespace {

// Written after the last event and overwritten by the next one, so the file
// is one complete JSON object after every write.
constexpr char kTail[] = "\n]}\n";
constexpr size_t kTailLength = sizeof(kTail) - 1;

// Set in a forked child: the file, its offset and the lock belong to the
// parent (the lock may even be held by a thread that does not exist in the
// child), so the child must not touch any of them.
std::atomic<bool> gForkedChild{false};

void appendJsonString(std::string* out, const char* text) {
    out->push_back('"');
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\n': out->append("\\n"); break;
            case '\t': out->append("\\t"); break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    snprintf(esc, sizeof(esc), "\\u%04x", c);
                    out->append(esc);
                } else {
                    out->push_back(static_cast<char>(c));
                }
        }
    }
    out->push_back('"');
}

// Microseconds on CLOCK_MONOTONIC: one clock for every process of the machine,
// which is what lets the per-process files be laid side by side.
void appendTimestamp(std::string* out) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char buf[48];
    snprintf(buf, sizeof(buf), "%" PRId64 ".%03ld", static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
             now.tv_nsec % 1000);
    out->append(buf);
}

bool writeAll(int fd, const std::string& bytes, off_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The exporter's sink. Thread rule: begin/end from any thread, serialised on
// one mutex (the file offset is shared). Lifetime rule: owned by shared_ptrs
// (the trace slot and the export registry); close() ends its writing while
// late callers may still hold it.
class ChromeTraceSink final : public TraceSink {
  public:
    ChromeTraceSink(int fd, std::string path) : mFd(fd), mPath(std::move(path)), mPid(getpid()) {}
    ~ChromeTraceSink() override { close(); }

    const std::string& path() const { return mPath; }

    // Writes the header and the process name; false when the file refuses it.
    bool start() {
        std::lock_guard<std::mutex> lock(mLock);
        std::string head = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
        appendMetadata(&head, "process_name", mPid, program_invocation_short_name);
        head.append(kTail);
        if (!writeAll(mFd, head, 0)) return false;
        mTailOffset = static_cast<off_t>(head.size() - kTailLength);
        return true;
    }

    void begin(const char* name) override { write('B', name); }
    void end() override { write('E', nullptr); }

    void close() {
        std::lock_guard<std::mutex> lock(mLock);
        if (mFd >= 0 && !gForkedChild.load(std::memory_order_relaxed)) ::close(mFd);
        mFd = -1;
    }

  private:
    static void appendMetadata(std::string* out, const char* kind, pid_t tid, const char* label) {
        out->append("{\"name\":\"").append(kind).append("\",\"ph\":\"M\",\"pid\":");
        out->append(std::to_string(getpid())).append(",\"tid\":").append(std::to_string(tid));
        out->append(",\"args\":{\"name\":");
        appendJsonString(out, label);
        out->append("}}");
    }

    void write(char phase, const char* name) {
        if (gForkedChild.load(std::memory_order_relaxed)) return;
        const pid_t tid = gettid();
        std::string event;
        std::lock_guard<std::mutex> lock(mLock);
        if (mFd < 0) return;
        if (mNamedThreads.insert(tid).second && tid != mPid) {
            char threadName[32] = "";
            pthread_getname_np(pthread_self(), threadName, sizeof(threadName));
            event.append(",\n");
            appendMetadata(&event, "thread_name", tid, threadName);
        }
        event.append(",\n{");
        if (name != nullptr) {
            event.append("\"name\":");
            appendJsonString(&event, name);
            event.append(",\"cat\":\"hidl\",");
        }
        event.append("\"ph\":\"").push_back(phase);
        event.append("\",\"ts\":");
        appendTimestamp(&event);
        event.append(",\"pid\":").append(std::to_string(mPid));
        event.append(",\"tid\":").append(std::to_string(tid)).append("}");
        event.append(kTail);
        // A failed write (disk full) ends the export rather than leaving a
        // file whose tail is half an event.
        if (!writeAll(mFd, event, mTailOffset)) {
            ::close(mFd);
            mFd = -1;
            return;
        }
        mTailOffset += static_cast<off_t>(event.size() - kTailLength);
    }

    std::mutex mLock;
    int mFd;
    const std::string mPath;
    const pid_t mPid;
    off_t mTailOffset = 0;
    std::unordered_set<pid_t> mNamedThreads;
};

std::mutex& exportLock() {
    static auto* m = new std::mutex;
    return *m;
}
// Never destroyed: traced calls may still run on other threads while the
// process exits, and the sink must outlive them.
std::shared_ptr<ChromeTraceSink>& currentExport() {
    static auto* s = new std::shared_ptr<ChromeTraceSink>;
    return *s;
}

void markForkedChild() { gForkedChild.store(true, std::memory_order_relaxed); }

// The export registry lock must already be held.
void stopLocked() {
    std::shared_ptr<ChromeTraceSink>& running = currentExport();
    if (!running) return;
    std::shared_ptr<TraceSink> previous = setSink(nullptr);
    // Someone else installed a sink since: put it back.
    if (previous != running) setSink(std::move(previous));
    running->close();
    running.reset();
}

std::string replacePid(const std::string& pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'p') {
            out.append(std::to_string(getpid()));
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace

bool startChromeTraceExport(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    static const bool atForkRegistered = pthread_atfork(nullptr, nullptr, markForkedChild) == 0;
    (void)atForkRegistered;
    if (gForkedChild.load(std::memory_order_relaxed)) return false;

    std::lock_guard<std::mutex> lock(exportLock());
    // Open the new file before stopping a running export, so that a failure
    // leaves everything as it was.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    auto sink = std::make_shared<ChromeTraceSink>(fd, path);
    if (!sink->start()) return false;  // the sink closes fd
    stopLocked();
    currentExport() = sink;
    setSink(std::move(sink));
    return true;
}

bool startChromeTraceExportFromEnvironment() {
    if (const char* tags = getenv("CAMRES_TRACE_TAGS"); tags != nullptr && tags[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long long mask = strtoull(tags, &end, 0);
        if (errno == 0 && end != nullptr && *end == '\0') setEnabledTags(mask);
    }
    std::string path;
    if (const char* file = getenv("CAMRES_TRACE_FILE"); file != nullptr && file[0] != '\0') {
        path = replacePid(file);
    } else if (const char* dir = getenv("CAMRES_TRACE_DIR"); dir != nullptr && dir[0] != '\0') {
        mkdir(dir, 0700);  // one level; an existing directory is fine
        path = std::string(dir) + "/" + program_invocation_short_name + "-" + std::to_string(getpid()) +
               ".trace.json";
    }
    if (path.empty() || !startChromeTraceExport(path.c_str())) return false;
    const char* tags = getenv("CAMRES_TRACE_TAGS");
    if (tags == nullptr || tags[0] == '\0') setEnabledTags(ATRACE_TAG_HAL);
    return true;
}

void stopChromeTraceExport() {
    std::lock_guard<std::mutex> lock(exportLock());
    stopLocked();
}

std::string chromeTraceExportPath() {
    std::lock_guard<std::mutex> lock(exportLock());
    const std::shared_ptr<ChromeTraceSink>& running = currentExport();
    return running ? running->path() : std::string();
}

namespace {
// The settings are read once when the library loads, before main() of the
// program, so every section of the process lands in the file.
[[maybe_unused]] const bool gStartedFromEnvironment = startChromeTraceExportFromEnvironment();
}  // namespace

}  // namespace android::trace
