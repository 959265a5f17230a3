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
#include <system_error>
#include <thread>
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

// One block of events of one thread. The owning thread appends records and
// publishes `used` (release); the writer reads up to `used` while the owner
// goes on. The owner never writes below `used` and never touches a buffer
// again once it has linked `next`; only the writer recycles a buffer, and
// only after `next` is linked. So the two never write the same bytes.
//
// The writer's bookkeeping and the records start on cache lines of their
// own: the owner stores `used` on every event, and the writer writing next
// to it would make every one of those stores wait for the line.
struct Buffer {
    std::atomic<size_t> used{0};
    std::atomic<Buffer*> next{nullptr};
    alignas(kCacheLine) size_t written = 0;  // writer only: bytes already taken
    alignas(kCacheLine) unsigned char bytes[kBufferBytes];
};

// A thread's chain of buffers, made at the thread's first event (or when it
// names itself) and freed by the writer once the thread has ended and its
// chain is drained.
struct ThreadLog {
    pid_t tid = 0;
    std::string idFields;                        // ",\"pid\":P,\"tid\":T}" that closes each event
    std::atomic<Buffer*> first{nullptr};         // published once by the owner
    std::atomic<bool> finished{false};           // set by the thread's exit
    Buffer* tail = nullptr;                      // owner only: the buffer being filled
    alignas(kCacheLine) Buffer* head = nullptr;  // writer only: the oldest buffer not fully taken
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
__attribute__((tls_model("initial-exec"))) thread_local ThreadLog* currentLog = nullptr;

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
class Exporter {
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
        ThreadLog* log = currentLog != nullptr ? currentLog : attachThread();
        const size_t textLength = args.empty() ? nameLength : nameLength + 1 + args.size();
        const size_t need = recordBytes(textLength);
        Buffer* buffer = log != nullptr ? log->tail : nullptr;
        size_t used = buffer != nullptr ? buffer->used.load(std::memory_order_relaxed) : 0;
        if (log == nullptr || buffer == nullptr || used + need > kBufferBytes) {
            buffer = log != nullptr ? nextBuffer(log) : nullptr;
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
        if (writerIdle.load(std::memory_order_relaxed)) wakeWriter();
    }

    void setThreadName(const char* name) {
        char kernelName[16];
        std::strncpy(kernelName, name, sizeof(kernelName) - 1);
        kernelName[sizeof(kernelName) - 1] = '\0';
        pthread_setname_np(pthread_self(), kernelName);
        if (forkedChild.load(std::memory_order_relaxed)) return;
        ThreadLog* log = currentLog != nullptr ? currentLog : attachThread();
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
            if (!writerStarted) {
                try {
                    std::thread(&Exporter::writerLoop, this).detach();
                } catch (const std::system_error&) {
                    fd.reset();
                    errno = EAGAIN;
                    return false;
                }
                writerStarted = true;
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
    Exporter() {
        pthread_key_create(&threadKey, retireThread);
        pthread_atfork(nullptr, nullptr, markForkedChild);
    }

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
            std::lock_guard<std::mutex> hold(lock);
            logs.push_back(log);
        } catch (const std::bad_alloc&) {
            delete log;
            return nullptr;
        }
        // The key's destructor retires the log when the thread ends.
        pthread_setspecific(threadKey, log);
        currentLog = log;
        return log;
    }

    // Runs on the ending thread. If a later destructor of the thread traces
    // again, it gets a new log (and the key calls this once more).
    static void retireThread(void* log) {
        currentLog = nullptr;
        static_cast<ThreadLog*>(log)->finished.store(true, std::memory_order_release);
    }

    // The buffer the owner fills next: its first one, or a fresh one linked
    // behind the full one, which goes to the writer with it. Null when no
    // buffer can be had; the caller then drops its event.
    Buffer* nextBuffer(ThreadLog* log) {
        const bool handOff = log->tail != nullptr;
        Buffer* fresh = takeBuffer(handOff);
        if (fresh == nullptr) return nullptr;
        if (handOff) {
            log->tail->next.store(fresh, std::memory_order_release);
            // Only now can the writer take the whole of the full buffer.
            std::lock_guard<std::mutex> hold(lock);
            ++handOffs;
            writerWake.notify_one();
        } else {
            log->first.store(fresh, std::memory_order_release);
        }
        log->tail = fresh;
        return fresh;
    }

    Buffer* takeBuffer(bool handOff) {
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

    void wakeWriter() {
        std::lock_guard<std::mutex> hold(lock);
        if (!writerIdle.load(std::memory_order_relaxed)) return;
        writerIdle.store(false, std::memory_order_relaxed);
        activity = true;
        writerWake.notify_one();
    }

    // ---- control -------------------------------------------------------------

    // Asks the writer for a full drain (and closing the file) and waits until
    // a drain that started after this request is done. `hold` holds `lock`.
    void waitForDrain(std::unique_lock<std::mutex>& hold, bool close) {
        const uint64_t target = ++drainsWanted;
        if (close) closeWanted = true;
        writerWake.notify_one();
        drained.wait(hold, [&] { return drainsDone >= target; });
    }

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
        Exporter& self = instance();
        self.forkedChild.store(true, std::memory_order_relaxed);
        self.activeSession.store(0, std::memory_order_relaxed);
    }

    static void flushAtExit() { (void)instance().flush(); }

    // ---- the writer ------------------------------------------------------------

    void writerLoop() {
        std::unique_lock<std::mutex> hold(lock);
        bool busy = false;
        for (;;) {
            auto due = [&] { return drainsWanted != drainsDone || handOffs != 0 || activity; };
            if (!due()) {
                writerIdle.store(!busy, std::memory_order_relaxed);
                if (busy || file.fd >= 0) {
                    writerWake.wait_for(hold, busy ? kDrainInterval : kIdleInterval, due);
                } else {
                    writerWake.wait(hold, due);
                }
                writerIdle.store(false, std::memory_order_relaxed);
            }
            const bool draining = drainsWanted != drainsDone || handOffs != 0;
            if (activity && !draining) {
                // The first event after a quiet spell: collect for one
                // interval rather than writing a block per event.
                activity = false;
                busy = true;
                continue;
            }
            // A drain for full buffers only leaves the buffers being filled
            // alone: reading them while their threads write would take the
            // cache lines from under those threads. They are taken on a
            // flush, when the drain interval is up, and from ended threads.
            const auto now = std::chrono::steady_clock::now();
            const bool partial =
                    drainsWanted != drainsDone || handOffs == 0 || now - lastPartialDrain >= kDrainInterval;
            if (partial) lastPartialDrain = now;
            activity = false;
            handOffs = 0;
            const uint64_t target = drainsWanted;
            const bool closing = closeWanted;
            closeWanted = false;
            snapshot.assign(logs.begin(), logs.end());
            for (ThreadLog* log : snapshot) {
                if (log->writerNameVersion != log->nameVersion) {
                    log->writerName = log->name;
                    log->writerNameVersion = log->nameVersion;
                }
            }
            TraceFile working = file;
            hold.unlock();

            busy = drainAll(&working, partial);

            hold.lock();
            if (working.session == file.session) {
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
            for (ThreadLog* log : finishedLogs) {
                logs.erase(std::find(logs.begin(), logs.end(), log));
                delete log;
            }
            finishedLogs.clear();
            drainsDone = target;
            drained.notify_all();
        }
    }

    // Formats and writes what the logs hold (with `partial`, the buffers
    // still being filled too); true when there was any event. Runs on the
    // writer without the lock.
    bool drainAll(TraceFile* target, bool partial) {
        bool found = false;
        text.clear();
        for (ThreadLog* log : snapshot) {
            // Read before draining: once the thread has ended, its chain
            // holds all it will ever hold.
            const bool finished = log->finished.load(std::memory_order_acquire);
            found |= drainLog(log, target, partial || finished);
            if (finished && isDrained(*log)) {
                if (log->head != nullptr) recycle(log->head);
                finishedLogs.push_back(log);
            }
        }
        const uint64_t drops = dropped.load(std::memory_order_relaxed);
        if (drops != target->dropsReported && target->fd >= 0) {
            // Chrome metadata event; viewers ignore names they do not know.
            text.append(",\n{\"name\":\"dropped_events\",\"ph\":\"M\",\"pid\":");
            appendDecimal(&text, static_cast<uint64_t>(target->pid));
            text.append(",\"tid\":");
            appendDecimal(&text, static_cast<uint64_t>(target->pid));
            text.append(",\"args\":{\"count\":");
            appendDecimal(&text, drops - target->dropsAtStart);
            text.append(",\"reason\":\"no memory for trace buffers\"}}");
            target->dropsReported = drops;
        }
        writeBlock(target);
        return found;
    }

    static bool isDrained(const ThreadLog& log) {
        const Buffer* head = log.head;
        return head == nullptr || (head->next.load(std::memory_order_acquire) == nullptr &&
                                   head->written == head->used.load(std::memory_order_acquire));
    }

    // Takes the records of one thread (but for the buffer being filled,
    // unless `partial`): those of the open file are formatted,
    // those of an export that has ended are passed over, and one of an
    // export newer than `file` (started while this drain began) ends the
    // drain of this thread, to be taken by the next one.
    bool drainLog(ThreadLog* log, TraceFile* target, bool partial) {
        const TraceFile& file = *target;
        if (log->head == nullptr) log->head = log->first.load(std::memory_order_acquire);
        bool found = false;
        Buffer* buffer = log->head;
        while (buffer != nullptr) {
            // `next` first: once it is set, `used` is final.
            Buffer* next = buffer->next.load(std::memory_order_acquire);
            if (next == nullptr && !partial) {
                found = true;  // its thread is writing: there will be more
                break;
            }
            const size_t used = buffer->used.load(std::memory_order_acquire);
            size_t at = buffer->written;
            while (at < used) {
                RecordHeader header;
                std::memcpy(&header, buffer->bytes + at, sizeof(header));
                if (header.session > file.session) {
                    buffer->written = at;
                    log->head = buffer;
                    return found;
                }
                found = true;
                if (header.session == file.session && file.fd >= 0 && !file.failed) {
                    appendEvent(log, header, reinterpret_cast<const char*>(buffer->bytes + at + sizeof(header)), file);
                }
                at += recordBytes(header.nameLength);
            }
            buffer->written = at;
            if (text.size() >= kBlockBytes) writeBlock(target);
            if (next == nullptr) break;
            recycle(buffer);
            buffer = next;
        }
        log->head = buffer;
        return found;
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
        buffer->written = 0;
        pool.push_back(buffer);
        bufferReturned.notify_one();
    }

    // Read on every event without the lock.
    std::atomic<uint32_t> activeSession{0};  // 0: no export records
    std::atomic<bool> writerIdle{false};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> forkedChild{false};

    pthread_key_t threadKey{};
    std::mutex controlLock;  // serialises start and stop
    bool installed = false;  // guarded by controlLock

    std::mutex lock;
    std::condition_variable writerWake;
    std::condition_variable drained;
    std::condition_variable bufferReturned;
    // Guarded by `lock`.
    bool writerStarted = false;
    TraceFile file;
    UniqueFd fileOwner;  // the descriptor of `file`
    std::string filePath;
    uint32_t lastSession = 0;
    uint64_t drainsWanted = 0;
    uint64_t drainsDone = 0;
    bool closeWanted = false;
    uint64_t handOffs = 0;
    bool activity = false;
    std::vector<ThreadLog*> logs;
    std::vector<Buffer*> pool;
    size_t allocatedBuffers = 0;
    size_t bufferLimit = kDefaultBufferLimit / kBufferBytes;
    std::chrono::milliseconds bufferWait = kDefaultBufferWait;

    // Writer only.
    std::chrono::steady_clock::time_point lastPartialDrain;
    std::vector<ThreadLog*> snapshot;
    std::vector<ThreadLog*> finishedLogs;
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
