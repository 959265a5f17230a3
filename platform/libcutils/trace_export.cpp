#include <cutils/ThreadLogWriter.h>
#include <cutils/trace.h>
#include <cutils/trace_control.h>
#include <utils/Settings.h>
#include <utils/UniqueFd.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TraceExport.h"

namespace android::trace {
namespace {

using namespace std::chrono_literals;

// ============================================================================
// Sizes and the frame of the file

constexpr size_t kBufferBytes = 64 * 1024;
// Longer section names are cut: one record must always fit in a buffer.
constexpr size_t kMaxNameBytes = 1024;
// An instant event's name and args, which are never cut (cut args would not
// parse).
constexpr size_t kMaxInstantBytes = 1000;
constexpr size_t kDefaultBufferLimit = size_t{64} << 20;
constexpr std::chrono::milliseconds kDefaultBufferWait = 2s;
// How long partly filled buffers wait for the writer while events come in:
// the file trails a running process by about this much.
constexpr std::chrono::milliseconds kDrainInterval = 20ms;
// While idle the writer is woken by the next event; this bound only covers a
// wake-up lost to a stale read of the idle flag.
constexpr std::chrono::milliseconds kIdleInterval = 1s;
// The writer writes at least this often while formatting a large backlog, so
// that its text buffer stays small.
constexpr size_t kBlockBytes = size_t{1} << 20;

constexpr char kHead[] = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
// Written after the last event and overwritten by the next block, so the
// file is one complete JSON object after every write.
constexpr char kTail[] = "\n]}\n";
constexpr size_t kTailLength = sizeof(kTail) - 1;

// ============================================================================
// Text of the events

void appendJsonString(std::string* out, const char* text, size_t length) {
    out->push_back('"');
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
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

void appendJsonString(std::string* out, const std::string& text) { appendJsonString(out, text.data(), text.size()); }

void appendDecimal(std::string* out, uint64_t value) {
    char digits[24];
    char* end = digits + sizeof(digits);
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out->append(p, end);
}

// Microseconds with three decimals, from CLOCK_MONOTONIC nanoseconds: one
// clock for every process of the machine, which is what lets the
// per-process files be laid side by side.
void appendMicros(std::string* out, int64_t nanoseconds) {
    const auto ns = static_cast<uint64_t>(nanoseconds);
    appendDecimal(out, ns / 1000);
    const auto fraction = static_cast<unsigned>(ns % 1000);
    const char text[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                          static_cast<char>('0' + fraction % 10)};
    out->append(text, sizeof(text));
}

void appendMetadata(std::string* out, const char* kind, pid_t pid, pid_t tid, const std::string& label) {
    out->append(",\n{\"name\":\"").append(kind).append("\",\"ph\":\"M\",\"pid\":");
    appendDecimal(out, static_cast<uint64_t>(pid));
    out->append(",\"tid\":");
    appendDecimal(out, static_cast<uint64_t>(tid));
    out->append(",\"args\":{\"name\":");
    appendJsonString(out, label);
    out->append("}}");
}

// Asks for a cache line with the intent to write it. PREFETCHW where the
// processor has it (it is a no-op on those that do not); elsewhere the
// compiler's prefetch.
inline void prefetchForWrite(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1);
#endif
}

int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool writeAll(int fd, const char* bytes, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ============================================================================
// Per-thread buffers

struct RecordHeader {
    int64_t timestampNs;
    uint32_t session;  // the export the event was recorded for
    uint16_t nameLength;
    char phase;
    char reserved;
};
static_assert(sizeof(RecordHeader) == 16);

constexpr size_t kCacheLine = 64;
constexpr size_t kPrefetchAhead = 8 * kCacheLine;

constexpr size_t recordBytes(size_t nameLength) {
    return (sizeof(RecordHeader) + nameLength + alignof(RecordHeader) - 1) & ~(alignof(RecordHeader) - 1);
}
static_assert(recordBytes(kMaxNameBytes) <= kBufferBytes);

// One block of events of one thread (see ThreadLogLinks for who writes
// what). The writer's bookkeeping and the records start on cache lines of their
// own: the owner stores `used` on every event, and the writer writing next
// to it would make every one of those stores wait for the line.
struct Buffer {
    std::atomic<size_t> used{0};
    std::atomic<Buffer*> next{nullptr};
    alignas(kCacheLine) size_t taken = 0;  // writer only: bytes already taken
    alignas(kCacheLine) unsigned char bytes[kBufferBytes];
};

// A thread's chain of buffers, made at the thread's first event (or when it
// names itself).
struct ThreadLog : details::ThreadLogLinks<Buffer> {
    pid_t tid = 0;
    std::string idFields;  // ",\"pid\":P,\"tid\":T}" that closes each event
    // Guarded by Exporter::lock.
    std::string name;
    uint64_t nameVersion = 1;
    // Writer only: a copy of the name taken under the lock, and what the
    // current file has been told.
    std::string writerName;
    uint64_t writerNameVersion = 0;
    uint32_t namedSession = 0;
    uint64_t namedVersion = 0;
    std::string lastName;      // the last section name formatted
    std::string lastNameJson;  // and its JSON string
};

// The calling thread's log. Initial-exec: one load on every event, no call.
__attribute__((tls_model("initial-exec"))) thread_local ThreadLog* threadLog = nullptr;

// ============================================================================
// The exporter

// The open file. Used by the writer between the moments start() installs it
// and the writer closes it; `session` stays after closing, so that records of
// that export left in buffers are recognised as stale. `fd` is borrowed from
// Exporter::fileOwner, so the writer's working copy needs no lock.
struct TraceFile {
    int fd = -1;
    uint32_t session = 0;
    off_t tailOffset = 0;
    pid_t pid = 0;
    uint64_t dropsAtStart = 0;
    uint64_t dropsReported = 0;
    bool failed = false;
};

// Thread rule: record() and setThreadName() from any thread, without a lock
// on the way unless a buffer is full; control calls from any thread,
// serialised on controlLock. Lifetime rule: one object, never destroyed, so
// that threads still tracing during exit never meet a dead exporter.
class Exporter : public details::ThreadLogWriter<Exporter, ThreadLog, Buffer> {
  public:
    static Exporter& instance() {
        static Exporter* const exporter = new Exporter;
        return *exporter;
    }

    void record(char phase, const char* name) {
        record(phase, name, name != nullptr ? strnlen(name, kMaxNameBytes) : 0, {});
    }

    // An instant event: its record holds the name, a NUL and the args.
    void recordInstant(const char* name, std::string_view args) {
        const size_t nameLength = strlen(name);
        if (nameLength + 1 + args.size() > kMaxInstantBytes) return;
        record('i', name, nameLength, args);
    }

    void record(char phase, const char* name, size_t nameLength, std::string_view args) {
        const uint32_t session = activeSession.load(std::memory_order_relaxed);
        if (session == 0) return;
        const int64_t now = monotonicNanoseconds();
        ThreadLog* log = threadLog != nullptr ? threadLog : attachThread();
        const size_t textLength = args.empty() ? nameLength : nameLength + 1 + args.size();
        const size_t need = recordBytes(textLength);
        Buffer* buffer = log != nullptr ? log->tail : nullptr;
        size_t used = buffer != nullptr ? buffer->used.load(std::memory_order_relaxed) : 0;
        if (log == nullptr || buffer == nullptr || used + need > kBufferBytes) {
            buffer = log != nullptr ? nextBuffer(log, need) : nullptr;
            if (buffer == nullptr) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            used = 0;
        }
        // A recycled buffer's lines were last read by the writer on another
        // core; asking for them a few records ahead hides most of the wait
        // to own them again.
        prefetchForWrite(buffer->bytes + std::min(used + kPrefetchAhead, kBufferBytes - 1));
        const RecordHeader header{now, session, static_cast<uint16_t>(textLength), phase, 0};
        unsigned char* text = buffer->bytes + used + sizeof(header);
        std::memcpy(buffer->bytes + used, &header, sizeof(header));
        if (nameLength != 0) std::memcpy(text, name, nameLength);
        if (!args.empty()) {
            text[nameLength] = '\0';
            std::memcpy(text + nameLength + 1, args.data(), args.size());
        }
        buffer->used.store(used + need, std::memory_order_release);
        recordAdded();
    }

    void setThreadName(const char* name) {
        char kernelName[16];
        std::strncpy(kernelName, name, sizeof(kernelName) - 1);
        kernelName[sizeof(kernelName) - 1] = '\0';
        pthread_setname_np(pthread_self(), kernelName);
        if (forkedChild.load(std::memory_order_relaxed)) return;
        ThreadLog* log = threadLog != nullptr ? threadLog : attachThread();
        if (log == nullptr) return;
        std::lock_guard<std::mutex> hold(lock);
        log->name = name;
        ++log->nameVersion;
    }

    bool start(const char* path) {
        if (path == nullptr || path[0] == '\0') return false;
        if (forkedChild.load(std::memory_order_relaxed)) return false;

        std::lock_guard<std::mutex> control(controlLock);
        // Open and write the new file before stopping a running export, so
        // that a failure leaves everything as it was.
        UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.isValid()) return false;
        const pid_t pid = getpid();
        std::string head = kHead;
        appendMetadata(&head, "process_name", pid, pid, program_invocation_short_name);
        head.erase(sizeof(kHead) - 1, 2);  // the first record follows the bracket without a comma
        head.append(kTail);
        if (!writeAll(fd.get(), head.data(), head.size(), 0)) return false;  // reset() keeps errno
        {
            std::lock_guard<std::mutex> hold(lock);
            std::string error;
            if (!startWriterLocked(&error)) {
                fd.reset();
                errno = EAGAIN;
                return false;
            }
        }
        stopLocked();
        {
            std::lock_guard<std::mutex> hold(lock);
            fileOwner = std::move(fd);
            file.fd = fileOwner.get();
            file.session = ++lastSession;
            file.tailOffset = static_cast<off_t>(head.size() - kTailLength);
            file.pid = pid;
            file.dropsAtStart = file.dropsReported = dropped.load(std::memory_order_relaxed);
            file.failed = false;
            filePath = path;
            activeSession.store(file.session, std::memory_order_relaxed);
        }
        installed = true;
        setSink(detail::exporterSink());
        static const bool exitFlushRegistered = std::atexit(flushAtExit) == 0;
        (void)exitFlushRegistered;
        return true;
    }

    void stop() {
        if (forkedChild.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> control(controlLock);
        stopLocked();
    }

    bool flush() {
        if (forkedChild.load(std::memory_order_relaxed)) return false;
        std::unique_lock<std::mutex> hold(lock);
        if (file.fd < 0) return false;
        const uint32_t session = file.session;
        waitForDrain(hold, /*close=*/false);
        return file.session == session && file.fd >= 0;
    }

    std::string path() {
        if (forkedChild.load(std::memory_order_relaxed)) return std::string();
        std::lock_guard<std::mutex> hold(lock);
        return filePath;
    }

    void setBufferLimit(size_t bytes, std::chrono::milliseconds wait) {
        if (forkedChild.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> hold(lock);
        bufferLimit = std::max<size_t>(1, bytes / kBufferBytes);
        bufferWait = wait;
        while (allocatedBuffers > bufferLimit && !pool.empty()) {
            delete pool.back();
            pool.pop_back();
            --allocatedBuffers;
        }
        bufferReturned.notify_all();
    }

  private:
    friend class details::ThreadLogWriter<Exporter, ThreadLog, Buffer>;

    // What the writer's machinery asks of its user (cutils/ThreadLogWriter.h).
    static constexpr std::chrono::milliseconds kBusyInterval = kDrainInterval;
    static constexpr std::chrono::milliseconds kIdleInterval = trace::kIdleInterval;
    static constexpr bool kLeavesFillingBuffers = true;

    static ThreadLog*& currentLog() { return threadLog; }

    Exporter() { pthread_atfork(nullptr, nullptr, markForkedChild); }

    // Ends the export's file. Called with `lock` held, by the writer only.
    void closeFile() {
        fileOwner.reset();
        file.fd = -1;
    }

    // ---- the recording threads ---------------------------------------------

    // Null when memory runs out: the event is then dropped, never thrown out
    // of a trace call.
    ThreadLog* attachThread() {
        ThreadLog* log = nullptr;
        try {
            log = new ThreadLog;
            log->tid = gettid();
            log->idFields = ",\"pid\":" + std::to_string(getpid()) + ",\"tid\":" + std::to_string(log->tid) + "}";
            char kernelName[16] = "";
            pthread_getname_np(pthread_self(), kernelName, sizeof(kernelName));
            log->name = kernelName;
        } catch (const std::bad_alloc&) {
            delete log;
            return nullptr;
        }
        return registerThread(log);
    }

    // The event's size does not matter: one always fits in a buffer.
    Buffer* takeBuffer(size_t /*need*/, bool handOff) {
        std::unique_lock<std::mutex> hold(lock);
        // A thread's first buffer is not held against the limit: every
        // thread may hold the one it fills; the limit bounds what waits for
        // the writer.
        auto available = [&] { return !pool.empty() || allocatedBuffers < bufferLimit || !handOff; };
        if (!available() && !bufferReturned.wait_for(hold, bufferWait, available)) return nullptr;
        if (!pool.empty()) {
            Buffer* buffer = pool.back();
            pool.pop_back();
            return buffer;
        }
        ++allocatedBuffers;
        hold.unlock();
        auto* buffer = new (std::nothrow) Buffer;
        if (buffer == nullptr) {
            hold.lock();
            --allocatedBuffers;
        }
        return buffer;
    }

    // ---- control -------------------------------------------------------------

    // controlLock is held.
    void stopLocked() {
        if (!installed) return;
        installed = false;
        {
            std::unique_lock<std::mutex> hold(lock);
            activeSession.store(0, std::memory_order_relaxed);
            if (file.fd >= 0) waitForDrain(hold, /*close=*/true);
        }
        std::shared_ptr<TraceSink> previous = setSink(nullptr);
        // Someone else installed a sink since: put it back.
        if (previous != detail::exporterSink()) setSink(std::move(previous));
    }

    static void markForkedChild() {
        // The file, its offset, the lock and the writer belong to the parent
        // (the lock may even be held by a thread that does not exist in the
        // child), so the child must not touch any of them.
        Exporter& exporter = instance();
        exporter.forkedChild.store(true, std::memory_order_relaxed);
        exporter.activeSession.store(0, std::memory_order_relaxed);
    }

    static void flushAtExit() { (void)instance().flush(); }

    // ---- the writer ------------------------------------------------------------

    // Waiting while busy takes the rest after the drain interval.
    bool boundedWait(bool busy) const { return busy || file.fd >= 0; }

    void beginPass() {
        for (ThreadLog* log : snapshot) {
            if (log->writerNameVersion != log->nameVersion) {
                log->writerName = log->name;
                log->writerNameVersion = log->nameVersion;
            }
        }
        working = file;
    }

    static details::ThreadLogRecord recordAt(const unsigned char* record) {
        RecordHeader header;
        std::memcpy(&header, record, sizeof(header));
        return {header.session, recordBytes(header.nameLength)};
    }

    // Formats and writes what the logs hold: the events of the open file;
    // those of an export that has ended are passed over.
    bool pass(bool partial, bool /*closing*/) {
        text.clear();
        const bool found =
                drainAll(working.session, partial,
                         [this](ThreadLog* log, const unsigned char* record, details::ThreadLogRecord frame) {
                             if (frame.session != working.session || working.fd < 0 || working.failed) return;
                             RecordHeader header;
                             std::memcpy(&header, record, sizeof(header));
                             appendEvent(log, header, reinterpret_cast<const char*>(record + sizeof(header)), working);
                             if (text.size() >= kBlockBytes) writeBlock(&working);
                         });
        const uint64_t drops = dropped.load(std::memory_order_relaxed);
        if (drops != working.dropsReported && working.fd >= 0) {
            // Chrome metadata event; viewers ignore names they do not know.
            text.append(",\n{\"name\":\"dropped_events\",\"ph\":\"M\",\"pid\":");
            appendDecimal(&text, static_cast<uint64_t>(working.pid));
            text.append(",\"tid\":");
            appendDecimal(&text, static_cast<uint64_t>(working.pid));
            text.append(",\"args\":{\"count\":");
            appendDecimal(&text, drops - working.dropsAtStart);
            text.append(",\"reason\":\"no memory for trace buffers\"}}");
            working.dropsReported = drops;
        }
        writeBlock(&working);
        return found;
    }

    void endPass(bool closing) {
        if (working.session != file.session) return;
        file = working;
        if (file.failed && file.fd >= 0) {
            // A failed write (disk full) ends the export rather than
            // leaving a file whose tail is half an event.
            closeFile();
            filePath.clear();
            if (activeSession.load(std::memory_order_relaxed) == file.session) {
                activeSession.store(0, std::memory_order_relaxed);
            }
        }
        if (closing && file.fd >= 0) {
            closeFile();
            filePath.clear();
        }
    }

    void appendEvent(ThreadLog* log, const RecordHeader& header, const char* name, const TraceFile& file) {
        if (log->namedSession != file.session || log->namedVersion != log->writerNameVersion) {
            appendMetadata(&text, "thread_name", file.pid, log->tid, log->writerName);
            log->namedSession = file.session;
            log->namedVersion = log->writerNameVersion;
        }
        text.append(",\n{");
        if (header.phase == 'B') {
            // A thread mostly repeats the names it uses: keep the last one
            // escaped rather than escaping it again.
            const std::string_view raw(name, header.nameLength);
            if (raw != log->lastName) {
                log->lastName.assign(raw);
                log->lastNameJson.clear();
                appendJsonString(&log->lastNameJson, name, header.nameLength);
            }
            text.append("\"name\":").append(log->lastNameJson).append(",\"cat\":\"hidl\",");
        }
        std::string_view args;
        if (header.phase == 'i') {
            const std::string_view raw(name, header.nameLength);
            const size_t cut = std::min(raw.find('\0'), raw.size());
            appendJsonString(&text, "name", 4);
            text.push_back(':');
            appendJsonString(&text, name, cut);
            text.append(",\"cat\":\"hidl\",\"s\":\"t\",");
            if (cut < raw.size()) args = raw.substr(cut + 1);
        }
        text.append("\"ph\":\"").push_back(header.phase);
        text.append("\",\"ts\":");
        appendMicros(&text, header.timestampNs);
        if (!args.empty()) text.append(",\"args\":").append(args);
        text.append(log->idFields);
    }

    // One pwrite: the block and the closing brackets behind it, over the
    // brackets of the previous block.
    void writeBlock(TraceFile* target) {
        if (text.empty()) return;
        if (target->fd < 0 || target->failed) {
            text.clear();
            return;
        }
        text.append(kTail);
        if (writeAll(target->fd, text.data(), text.size(), target->tailOffset)) {
            target->tailOffset += static_cast<off_t>(text.size() - kTailLength);
        } else {
            target->failed = true;
        }
        text.clear();
    }

    void recycle(Buffer* buffer) {
        std::lock_guard<std::mutex> hold(lock);
        if (allocatedBuffers > bufferLimit) {
            delete buffer;
            --allocatedBuffers;
            return;
        }
        buffer->used.store(0, std::memory_order_relaxed);
        buffer->next.store(nullptr, std::memory_order_relaxed);
        buffer->taken = 0;
        pool.push_back(buffer);
        bufferReturned.notify_one();
    }

    // Read on every event without the lock.
    std::atomic<uint32_t> activeSession{0};  // 0: no export records
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> forkedChild{false};

    std::mutex controlLock;  // serialises start and stop
    bool installed = false;  // guarded by controlLock

    std::condition_variable bufferReturned;
    // Guarded by `lock`.
    TraceFile file;
    UniqueFd fileOwner;  // the descriptor of `file`
    std::string filePath;
    uint32_t lastSession = 0;
    std::vector<Buffer*> pool;
    size_t allocatedBuffers = 0;
    size_t bufferLimit = kDefaultBufferLimit / kBufferBytes;
    std::chrono::milliseconds bufferWait = kDefaultBufferWait;

    // Writer only.
    TraceFile working;  // the pass's copy of `file`
    std::string text;
};

// The exporter as a TraceSink, for callers that go through the interface.
class ExporterSink final : public TraceSink {
  public:
    void begin(const char* name) override { Exporter::instance().record('B', name); }
    void end() override { Exporter::instance().record('E', nullptr); }
};

std::string withPid(const std::string& pattern, bool* inserted) {
    const std::string pid = std::to_string(getpid());
    std::string out;
    *inserted = pattern.find("%p") == std::string::npos;
    if (*inserted) {
        // "-<pid>" before the first dot of the file's own name: "t.trace.json"
        // becomes "t-1234.trace.json", as the files of CAMRES_TRACE_DIR are named.
        const size_t base = pattern.rfind('/') == std::string::npos ? 0 : pattern.rfind('/') + 1;
        const size_t dot = pattern.find('.', base + 1);
        out = pattern;
        out.insert(dot == std::string::npos ? out.size() : dot, "-" + pid);
        return out;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'p') {
            out.append(pid);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace

namespace detail {

const std::shared_ptr<TraceSink>& exporterSink() {
    static auto* sink = new std::shared_ptr<TraceSink>(std::make_shared<ExporterSink>());
    return *sink;
}

void exportBegin(const char* name) { Exporter::instance().record('B', name); }
void exportEnd() { Exporter::instance().record('E', nullptr); }
void exportInstant(const char* name, std::string_view args) { Exporter::instance().recordInstant(name, args); }
void onTracingTurnedOff() { (void)flushChromeTraceExport(); }

}  // namespace detail

void setTraceThreadName(const char* name) {
    if (name != nullptr) Exporter::instance().setThreadName(name);
}

bool startChromeTraceExport(const char* path) { return Exporter::instance().start(path); }

bool startChromeTraceExportFromEnvironment() {
    // Tags by name, or a mask; a value naming no known tag would give trace
    // files without a single event.
    static constexpr SettingWord kTags[] = {{"hal", ATRACE_TAG_HAL}};
    static constexpr TagSetting kTagSetting{"CAMRES_TRACE_TAGS", ATRACE_TAG_HAL, kTags};
    const bool tagsGiven = settingText(kTagSetting.name).has_value();
    if (tagsGiven) setEnabledTags(readSetting(kTagSetting));
    const std::optional<std::string_view> file = settingText("CAMRES_TRACE_FILE");
    const std::optional<std::string_view> dir = settingText("CAMRES_TRACE_DIR");
    std::string path;
    bool pidInserted = false;
    if (file) {
        path = withPid(std::string(*file).c_str(), &pidInserted);
    } else if (dir) {
        const std::string where(*dir);
        mkdir(where.c_str(), 0700);  // one level; an existing directory is fine
        path = where + "/" + program_invocation_short_name + "-" + std::to_string(getpid()) + ".trace.json";
    }
    if (path.empty()) return false;
    if (!tagsGiven) setEnabledTags(ATRACE_TAG_HAL);
    if (!startChromeTraceExport(path.c_str())) {
        std::fprintf(stderr, "camres-trace: cannot write the trace file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (pidInserted) {
        // Several processes may have been given this one name; each writes
        // its own file, and says which.
        std::fprintf(stderr, "camres-trace: CAMRES_TRACE_FILE=%s has no %%p; pid %d writes %s\n",
                     std::string(*file).c_str(), static_cast<int>(getpid()), path.c_str());
    }
    return true;
}

bool flushChromeTraceExport() { return Exporter::instance().flush(); }

void stopChromeTraceExport() { Exporter::instance().stop(); }

std::string chromeTraceExportPath() { return Exporter::instance().path(); }

void setTraceBufferLimit(size_t bytes, std::chrono::milliseconds waitForBuffer) {
    Exporter::instance().setBufferLimit(bytes, waitForBuffer);
}

namespace {
// The settings are read once when the library loads, before main() of the
// program, so every section of the process lands in the file.
[[maybe_unused]] const bool gStartedFromEnvironment = startChromeTraceExportFromEnvironment();
}  // namespace

}  // namespace android::trace
