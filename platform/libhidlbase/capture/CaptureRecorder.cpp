// Call recording: an observer of every transaction (hidl/TransactionObserver.h)
// that appends one record per side of a call to a buffer of its thread, and
// one writer thread that moves the buffers into this process's capture
// file, on the machinery the trace export uses (cutils/ThreadLogWriter.h):
// the call's thread takes no lock and makes no system call unless a buffer
// is full.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <cutils/ThreadLogWriter.h>
#include <hidl/Capture.h>
#include <hidl/CaptureFile.h>
#include <hidl/MethodNames.h>
#include <hidl/ProcessControl.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/ParseInt.h>
#include <utils/Settings.h>
#include <utils/UniqueFd.h>

#include "capture/CaptureControl.h"
#include "capture/CaptureFormat.h"

namespace android::hardware::details {
namespace {

using namespace std::chrono_literals;
using capture::putObjects;
using capture::Writer;

// ============================================================================
// Sizes and settings

constexpr size_t kBufferBytes = 128 * 1024;
constexpr uint64_t kDefaultMaxBytes = uint64_t{256} << 20;
// A bound must hold the header, the trailer and a small call or two.
constexpr uint64_t kMinMaxBytes = 1024;
// Full buffers waiting for the writer beyond this: records are dropped
// rather than a call waiting for the disk.
constexpr size_t kBacklogBytes = size_t{64} << 20;
// How long a record may wait in a partly filled buffer: the file trails the
// process by about this much.
constexpr std::chrono::milliseconds kFlushInterval = 20ms;
constexpr std::chrono::milliseconds kIdleInterval = 1s;
// Regular files and shared memory up to this size are hashed with the call.
constexpr uint64_t kHashBound = 64 * 1024;
// In-buffer framing in front of each file record: the session it belongs to.
constexpr size_t kSessionPrefix = sizeof(uint32_t);

constexpr char kDirSetting[] = "CAMRES_CAPTURE_DIR";
constexpr char kMaxBytesSetting[] = "CAMRES_CAPTURE_MAX_BYTES";

int64_t clockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool writeAll(int fd, const unsigned char* bytes, size_t size, int* err) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// "268435456", "64K", "256M", "1G": bytes, binary units.
std::optional<uint64_t> parseByteCount(std::string_view text) {
    const auto unit = static_cast<uint64_t>(settingsImpl::takeBinarySuffix(&text));
    const std::optional<uint64_t> count = parseInt<uint64_t>(text);
    if (!count.has_value() || *count > UINT64_MAX / unit) return std::nullopt;
    return *count * unit;
}

// The bound for a recording that was not given one.
uint64_t maxBytesSetting() {
    return static_cast<uint64_t>(readSetting(IntegerSetting{.name = kMaxBytesSetting,
                                                            .fallback = static_cast<int64_t>(kDefaultMaxBytes),
                                                            .min = static_cast<int64_t>(kMinMaxBytes),
                                                            .max = INT64_MAX,
                                                            .unit = "bytes",
                                                            .binarySuffixes = true}));
}

// ============================================================================
// What a record says about a call

uint64_t fnv1a(const unsigned char* bytes, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

uint32_t wordAt(const uint8_t* bytes, size_t at) {
    uint32_t w;
    std::memcpy(&w, bytes + at, sizeof(w));
    return w;
}

// Describes a descriptor by what identifies it, never keeping it: the
// record is read long after the call, when the number means nothing.
void describeFd(int fd, CaptureObject* o, std::vector<unsigned char>* scratch) {
    o->kind = CaptureObjectKind::kFd;
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    o->identity = st.st_ino;
    o->device = st.st_dev;
    if (!S_ISREG(st.st_mode)) return;
    o->size = static_cast<uint64_t>(st.st_size);
    if (o->size == 0 || o->size > kHashBound) return;
    scratch->resize(o->size);
    size_t done = 0;
    while (done < o->size) {
        const ssize_t n = pread(fd, scratch->data() + done, o->size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write-only, or shrunk meanwhile: no hash
        done += static_cast<size_t>(n);
    }
    o->hash = fnv1a(scratch->data(), done);
    o->hashed = true;
}

// The parcel's object table, ordered by offset (unknown ones last). The
// byte stream names objects only by their index (hwbinder/Parcel.h), and
// writers give out indices in order, so the n-th binder item is the one
// whose tag is followed by index n.
void describeObjects(const Parcel& p, std::vector<CaptureObject>* out, std::vector<unsigned char>* scratch) {
    out->clear();
    const std::vector<sp<IBinder>>& binders = p.binders();
    const std::vector<int>& fds = p.fds();
    if (binders.empty() && fds.empty()) return;
    out->resize(binders.size() + fds.size());
    for (size_t i = 0; i < binders.size(); ++i) {
        CaptureObject& o = (*out)[i];
        IBinder* b = binders[i].get();
        if (BpHwBinder* remote = b != nullptr ? b->remoteBinder() : nullptr; remote != nullptr) {
            o.kind = CaptureObjectKind::kRemoteBinder;
            o.identity = remote->handle();
        } else {
            o.kind = CaptureObjectKind::kLocalBinder;
            BHwBinder* local = b != nullptr ? b->localBinder() : nullptr;
            o.identity = local != nullptr ? reinterpret_cast<uintptr_t>(local) : reinterpret_cast<uintptr_t>(b);
        }
    }
    for (size_t i = 0; i < fds.size(); ++i) describeFd(fds[i], &(*out)[binders.size() + i], scratch);

    const uint8_t* bytes = p.data();
    const size_t size = p.dataSize();
    size_t nextBinder = 0;
    size_t nextFd = 0;
    for (size_t at = 0; at + 8 <= size && (nextBinder < binders.size() || nextFd < fds.size()); at += 4) {
        const uint32_t tag = wordAt(bytes, at);
        if (tag == Parcel::kBinderTag && nextBinder < binders.size() && wordAt(bytes, at + 4) == nextBinder) {
            (*out)[nextBinder++].offset = static_cast<uint32_t>(at);
            at += 4;
        } else if (tag == Parcel::kFdTag && nextFd < fds.size() && wordAt(bytes, at + 4) == nextFd) {
            (*out)[binders.size() + nextFd++].offset = static_cast<uint32_t>(at);
            at += 4;
        }
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const CaptureObject& a, const CaptureObject& b) { return a.offset < b.offset; });
}

// ============================================================================
// Per-thread buffers

// One block of records of one thread (see ThreadLogLinks for who writes
// what).
struct Buffer {
    explicit Buffer(size_t size, unsigned char* storage) : capacity(size), bytes(storage) {}
    ~Buffer() { delete[] bytes; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::atomic<size_t> used{0};
    std::atomic<Buffer*> next{nullptr};
    const size_t capacity;
    unsigned char* const bytes;
    alignas(64) size_t taken = 0;  // writer only: bytes already copied out
};

Buffer* newBuffer(size_t capacity) {
    auto* storage = new (std::nothrow) unsigned char[capacity];
    if (storage == nullptr) return nullptr;
    auto* buffer = new (std::nothrow) Buffer(capacity, storage);
    if (buffer == nullptr) delete[] storage;
    return buffer;
}

// A thread's chain of buffers, made at its first record.
struct ThreadLog : ::android::details::ThreadLogLinks<Buffer> {
    // Owner only: scratch kept between calls, so that a warm call allocates
    // nothing.
    std::vector<CaptureObject> requestObjects;
    std::vector<CaptureObject> replyObjects;
    std::vector<unsigned char> fdBytes;
    // Owner only: the request objects of calls under way on this thread
    // that carry descriptors, described when the call started: by its end
    // the callee may have written into them. Innermost last.
    struct Started {
        uint64_t callId;
        CallSide side;
        std::vector<CaptureObject> objects;
    };
    std::vector<Started> started;
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadLog* threadLog = nullptr;

// ============================================================================
// The recorder

// One start..stop. Kept for the life of the process (Recorder::sessions): a
// call that read the active session just before a stop may still count
// into it.
struct Session {
    uint32_t id = 0;
    uint64_t maxBytes = 0;
    std::atomic<uint64_t> reserved{0};  // the header, the trailer and every record taken
    std::atomic<uint64_t> dropped{0};
};

// The open file. The writer works on a copy between its passes; `fd` is
// borrowed from Recorder::fileOwner.
struct FileState {
    int fd = -1;
    Session* session = nullptr;
    uint64_t records = 0;
    uint64_t bytes = 0;
    int error = 0;  // a failed write: recording ends
};

class Recorder;

class CaptureObserver : public TransactionObserver {
  public:
    explicit CaptureObserver(Recorder* r) : recorder(r) {}
    void onTransaction(const CallEvent& event, CallAction* action) override;

  private:
    Recorder* const recorder;
};

// Thread rule: record() from any thread; control calls from any thread,
// serialised on controlLock. Lifetime rule: one object, never destroyed, so
// that threads still calling during exit never meet a dead recorder.
class Recorder : public ::android::details::ThreadLogWriter<Recorder, ThreadLog, Buffer> {
  public:
    static Recorder& instance() {
        static Recorder* const r = new Recorder;
        return *r;
    }

    void record(const CallEvent& e) {
        // Taken first, also when recording stopped since the call started.
        const bool described = e.phase == CallPhase::kEnd && threadLog != nullptr && takeStarted(threadLog, e);
        Session* s = active.load(std::memory_order_acquire);
        if (s == nullptr || e.request == nullptr) return;
        if (e.phase == CallPhase::kStart) {
            if (!e.request->fds().empty()) noteStart(e);
            return;
        }
        ThreadLog* log = threadLog != nullptr ? threadLog : attachThread();
        if (log == nullptr) {
            s->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (!described) describeObjects(*e.request, &log->requestObjects, &log->fdBytes);
        if (e.reply != nullptr) {
            describeObjects(*e.reply, &log->replyObjects, &log->fdBytes);
        } else {
            log->replyObjects.clear();
        }
        const std::string_view method = methodName(e.interfaceDescriptor, e.code);
        const size_t requestBytes = e.request->dataSize();
        const size_t replyBytes = e.reply != nullptr ? e.reply->dataSize() : 0;
        const size_t body = capture::kCallFixedBytes + 4 + e.interfaceDescriptor.size() + 4 + method.size() + 4 +
                            requestBytes + 4 + capture::kObjectBytes * log->requestObjects.size() + 4 + replyBytes + 4 +
                            capture::kObjectBytes * log->replyObjects.size();
        const size_t fileBytes = sizeof(uint32_t) + body;
        if (body > capture::kMaxRecordBytes ||
            s->reserved.fetch_add(fileBytes, std::memory_order_relaxed) + fileBytes > s->maxBytes) {
            if (body <= capture::kMaxRecordBytes) s->reserved.fetch_sub(fileBytes, std::memory_order_relaxed);
            s->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const size_t need = kSessionPrefix + fileBytes;
        Buffer* buffer = log->tail;
        size_t used = buffer != nullptr ? buffer->used.load(std::memory_order_relaxed) : 0;
        if (buffer == nullptr || used + need > buffer->capacity) {
            buffer = nextBuffer(log, std::max(need, kBufferBytes));
            used = 0;
            if (buffer == nullptr) {
                s->reserved.fetch_sub(fileBytes, std::memory_order_relaxed);
                s->dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        const int64_t nowWall = clockNs(CLOCK_REALTIME);
        const int64_t duration = e.endNs - e.startNs;
        uint8_t bits = 0;
        if (e.reply != nullptr) bits |= capture::kHasReplyBit;
        if (e.injected) bits |= capture::kInjectedBit;

        Writer w(buffer->bytes + used);
        w.put<uint32_t>(s->id);
        w.put<uint32_t>(static_cast<uint32_t>(body));
        w.put<uint8_t>(capture::kCallRecord);
        w.put<uint8_t>(static_cast<uint8_t>(e.side == CallSide::kServer ? CaptureSide::kServer : CaptureSide::kClient));
        w.put<uint8_t>(bits);
        w.put<uint8_t>(0);
        w.put<int64_t>(e.startNs);
        w.put<int64_t>(nowWall - duration);
        w.put<int64_t>(duration);
        w.put<uint64_t>(e.callId);
        w.put<int32_t>(e.callingPid);
        w.put<int32_t>(e.callingTid);
        w.put<int32_t>(e.servingPid);
        w.put<int32_t>(e.servingTid);
        w.put<uint32_t>(e.code);
        w.put<uint32_t>(e.flags);
        w.put<int32_t>(e.status);
        w.put<uint32_t>(static_cast<uint32_t>(e.interfaceDescriptor.size()));
        w.bytes(e.interfaceDescriptor.data(), e.interfaceDescriptor.size());
        w.put<uint32_t>(static_cast<uint32_t>(method.size()));
        w.bytes(method.data(), method.size());
        w.put<uint32_t>(static_cast<uint32_t>(requestBytes));
        w.bytes(e.request->data(), requestBytes);
        putObjects(&w, log->requestObjects);
        w.put<uint32_t>(static_cast<uint32_t>(replyBytes));
        if (e.reply != nullptr) w.bytes(e.reply->data(), replyBytes);
        putObjects(&w, log->replyObjects);
        buffer->used.store(used + need, std::memory_order_release);
        recordAdded();
    }

    status_t start(const std::string& dir, uint64_t maxBytes, std::string* path, std::string* error) {
        if (forkedChild.load(std::memory_order_relaxed)) {
            *error = "recording is not available in a forked child that did not exec";
            return INVALID_OPERATION;
        }
        if (dir.empty()) {
            *error = "no directory given";
            return BAD_VALUE;
        }
        if (maxBytes == 0) maxBytes = maxBytesSetting();
        if (maxBytes < kMinMaxBytes) {
            *error = "a bound of " + std::to_string(maxBytes) + " bytes is below the smallest, " +
                     std::to_string(kMinMaxBytes);
            return BAD_VALUE;
        }
        std::lock_guard<std::mutex> control(controlLock);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (file.fd >= 0) {
                *error = "already recording to " + filePath;
                return INVALID_OPERATION;
            }
        }
        std::string name;
        UniqueFd fd = createFile(dir, &name, error);
        if (!fd.isValid()) return UNKNOWN_ERROR;

        const pid_t pid = getpid();
        const std::string process = processName();
        std::vector<unsigned char> head(capture::kHeaderFixedBytes + process.size());
        Writer w(head.data());
        w.bytes(kCaptureMagic, sizeof(kCaptureMagic));
        w.put<uint32_t>(kCaptureVersion);
        w.put<uint32_t>(static_cast<uint32_t>(head.size()));
        w.put<int32_t>(pid);
        w.put<uint32_t>(static_cast<uint32_t>(process.size()));
        w.put<int64_t>(clockNs(CLOCK_REALTIME));
        w.put<int64_t>(clockNs(CLOCK_MONOTONIC));
        w.bytes(process.data(), process.size());
        int err = 0;
        if (!writeAll(fd.get(), head.data(), head.size(), &err)) {
            unlink(name.c_str());
            *error = name + ": cannot write: " + std::strerror(err);
            return UNKNOWN_ERROR;
        }
        Session* session = nullptr;
        try {
            std::lock_guard<std::mutex> hold(lock);
            session = &sessions.emplace_back();
        } catch (const std::bad_alloc&) {
            unlink(name.c_str());
            *error = "out of memory";
            return NO_MEMORY;
        }
        session->maxBytes = maxBytes;
        session->reserved.store(head.size() + capture::kTrailerBytes, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (std::string why; !startWriterLocked(&why)) {
                unlink(name.c_str());
                *error = "cannot start the writer thread: " + why;
                return NO_INIT;
            }
            session->id = ++lastSession;
            fileOwner = std::move(fd);
            file = FileState{};
            file.fd = fileOwner.get();
            file.session = session;
            file.bytes = head.size();
            filePath = name;
            failure.clear();
            active.store(session, std::memory_order_release);
        }
        if (!observerInstalled) {
            addTransactionObserver(observer);
            observerInstalled = true;
        }
        static const bool exitStopRegistered = std::atexit(stopAtExit) == 0;
        (void)exitStopRegistered;
        *path = name;
        return OK;
    }

    status_t stop(CaptureStatus* last) {
        if (forkedChild.load(std::memory_order_relaxed)) {
            if (last != nullptr) *last = CaptureStatus{};
            return OK;
        }
        std::lock_guard<std::mutex> control(controlLock);
        if (observerInstalled) {
            removeTransactionObserver(observer);
            observerInstalled = false;
        }
        std::unique_lock<std::mutex> hold(lock);
        active.store(nullptr, std::memory_order_release);
        if (file.fd >= 0) waitForDrain(hold, /*close=*/true);
        if (last != nullptr) *last = statusLocked();
        return OK;
    }

    CaptureStatus status() {
        if (forkedChild.load(std::memory_order_relaxed)) return CaptureStatus{};
        std::unique_lock<std::mutex> hold(lock);
        if (file.fd >= 0) waitForDrain(hold, /*close=*/false);
        return statusLocked();
    }

  private:
    void noteStart(const CallEvent& e) {
        ThreadLog* log = threadLog != nullptr ? threadLog : attachThread();
        if (log == nullptr) return;
        // Calls nest only as deep as a thread's stack of calls; more entries
        // are of calls whose end was never told (an observer seam that
        // dropped one): the oldest go.
        constexpr size_t kMaxStarted = 64;
        if (log->started.size() >= kMaxStarted) log->started.erase(log->started.begin());
        try {
            log->started.push_back({e.callId, e.side, {}});
            describeObjects(*e.request, &log->started.back().objects, &log->fdBytes);
        } catch (const std::bad_alloc&) {
            // Described at the end instead.
        }
    }

    // The request objects noted at the start of this call, into
    // log->requestObjects; false when there are none.
    static bool takeStarted(ThreadLog* log, const CallEvent& e) {
        if (log->started.empty()) return false;
        for (auto it = log->started.rbegin(); it != log->started.rend(); ++it) {
            if (it->callId == e.callId && it->side == e.side) {
                log->requestObjects.swap(it->objects);
                log->started.erase(std::next(it).base());
                return true;
            }
        }
        return false;
    }

    friend class ::android::details::ThreadLogWriter<Recorder, ThreadLog, Buffer>;

    // What the writer's machinery asks of its user (cutils/ThreadLogWriter.h).
    static constexpr std::chrono::milliseconds kBusyInterval = kFlushInterval;
    static constexpr std::chrono::milliseconds kIdleInterval = details::kIdleInterval;
    // A call's record is taken as soon as the writer comes by.
    static constexpr bool kLeavesFillingBuffers = false;

    static ThreadLog*& currentLog() { return threadLog; }

    Recorder() : observer(new CaptureObserver(this)) { pthread_atfork(nullptr, nullptr, markForkedChild); }

    static std::string processName() {
        std::string name = program_invocation_short_name;
        if (name.size() > capture::kMaxNameBytes) name.resize(capture::kMaxNameBytes);
        return name;
    }

    // A new file in `dir` (made 0700 when missing) named after the process
    // and its pid; a name in use gets a number, never an overwrite.
    static UniqueFd createFile(const std::string& dir, std::string* path, std::string* error) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = dir + ": cannot make the directory: " + std::strerror(errno);
            return UniqueFd();
        }
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = dir + ": not a directory";
            return UniqueFd();
        }
        std::string safe = processName();
        for (char& c : safe) {
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
        }
        const std::string base = dir + "/" + safe + "-" + std::to_string(getpid());
        for (int n = 0; n < 1000; ++n) {
            std::string name = base + (n == 0 ? "" : "." + std::to_string(n)) + ".camcap";
            UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd.isValid()) {
                *path = std::move(name);
                return fd;
            }
            if (errno != EEXIST) {
                *error = name + ": cannot create: " + std::strerror(errno);
                return UniqueFd();
            }
        }
        *error = base + ".*.camcap: a thousand files of this process exist already";
        return UniqueFd();
    }

    CaptureStatus statusLocked() const {
        CaptureStatus st;
        st.recording = file.fd >= 0;
        st.file = filePath;
        st.records = file.records;
        st.bytes = file.bytes;
        if (file.session != nullptr) {
            st.dropped = file.session->dropped.load(std::memory_order_relaxed);
            st.maxBytes = file.session->maxBytes;
        }
        st.failure = failure;
        return st;
    }

    // ---- the recording threads ---------------------------------------------

    ThreadLog* attachThread() {
        auto* log = new (std::nothrow) ThreadLog;
        return log != nullptr ? registerThread(log) : nullptr;
    }

    Buffer* takeBuffer(size_t capacity, bool handOff) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (capacity == kBufferBytes && !pool.empty()) {
                Buffer* b = pool.back();
                pool.pop_back();
                return b;
            }
            // A thread's first buffer is not held against the backlog: each
            // thread may hold the one it fills.
            if (handOff && allocatedBytes + capacity > kBacklogBytes) return nullptr;
            allocatedBytes += capacity;
        }
        Buffer* b = newBuffer(capacity);
        if (b == nullptr) {
            std::lock_guard<std::mutex> hold(lock);
            allocatedBytes -= capacity;
        }
        return b;
    }

    void recycle(Buffer* b) {
        std::lock_guard<std::mutex> hold(lock);
        if (b->capacity != kBufferBytes || pool.size() >= 8) {
            allocatedBytes -= b->capacity;
            delete b;
            return;
        }
        b->used.store(0, std::memory_order_relaxed);
        b->next.store(nullptr, std::memory_order_relaxed);
        b->taken = 0;
        pool.push_back(b);
    }

    // ---- control -------------------------------------------------------------

    static void markForkedChild() {
        // The file, the lock and the writer belong to the parent (the lock
        // may be held by a thread that does not exist here): never touched.
        Recorder& self = instance();
        self.forkedChild.store(true, std::memory_order_relaxed);
        self.active.store(nullptr, std::memory_order_relaxed);
        threadLog = nullptr;
    }

    static void stopAtExit() { (void)instance().stop(nullptr); }

    // ---- the writer ------------------------------------------------------------

    bool boundedWait(bool /*busy*/) const { return file.fd >= 0; }

    void beginPass() {
        working = file;
        // Without a file every record made so far is of a session that has
        // ended.
        newest = file.session != nullptr && file.fd >= 0 ? file.session->id : lastSession;
    }

    static ::android::details::ThreadLogRecord recordAt(const unsigned char* record) {
        uint32_t session = 0;
        uint32_t body = 0;
        std::memcpy(&session, record, sizeof(session));
        std::memcpy(&body, record + kSessionPrefix, sizeof(body));
        return {session, kSessionPrefix + sizeof(uint32_t) + body};
    }

    // Copies the records of the open file (session `newest`) into the block
    // and writes it; records of an earlier session are passed over.
    bool pass(bool partial, bool closing) {
        block.clear();
        const bool writing =
                working.fd >= 0 && working.error == 0 && working.session != nullptr && working.session->id == newest;
        const bool found =
                drainAll(newest, partial,
                         [&](ThreadLog*, const unsigned char* record, ::android::details::ThreadLogRecord frame) {
                             if (frame.session == newest && writing) {
                                 block.insert(block.end(), record + kSessionPrefix, record + frame.bytes);
                                 ++working.records;
                             }
                             if (block.size() >= kBufferBytes * 8) writeBlock(&working);
                         });
        writeBlock(&working);
        if (closing && working.fd >= 0 && working.error == 0) writeTrailer(&working);
        return found;
    }

    void endPass(bool closing) {
        if (working.session != file.session) return;
        file.records = working.records;
        file.bytes = working.bytes;
        if (working.error != 0 && file.fd >= 0) {
            // A failed write (disk full) ends the recording rather than
            // leaving a record cut in the middle of the file.
            failure = std::string("write failed: ") + std::strerror(working.error);
            if (active.load(std::memory_order_relaxed) == file.session) {
                active.store(nullptr, std::memory_order_relaxed);
            }
            closeFile();
        }
        if (closing && file.fd >= 0) closeFile();
    }

    void closeFile() {
        fileOwner.reset();
        file.fd = -1;
    }

    // One write for everything this pass took.
    void writeBlock(FileState* target) {
        if (block.empty()) return;
        if (target->fd >= 0 && target->error == 0) {
            int err = 0;
            if (writeAll(target->fd, block.data(), block.size(), &err)) {
                target->bytes += block.size();
            } else {
                target->error = err;
            }
        }
        block.clear();
    }

    void writeTrailer(FileState* target) {
        unsigned char bytes[capture::kTrailerBytes];
        Writer w(bytes);
        w.put<uint32_t>(static_cast<uint32_t>(capture::kTrailerBodyBytes));
        w.put<uint8_t>(capture::kTrailerRecord);
        w.zeros(3);
        w.put<uint64_t>(target->records);
        w.put<uint64_t>(target->session->dropped.load(std::memory_order_relaxed));
        w.put<int64_t>(clockNs(CLOCK_REALTIME));
        int err = 0;
        if (writeAll(target->fd, bytes, sizeof(bytes), &err)) {
            target->bytes += sizeof(bytes);
        } else {
            target->error = err;
        }
    }

    // Read on every call without a lock.
    std::atomic<Session*> active{nullptr};
    std::atomic<bool> forkedChild{false};

    const sp<TransactionObserver> observer;
    std::mutex controlLock;          // serialises start and stop
    bool observerInstalled = false;  // guarded by controlLock

    // Guarded by `lock`.
    FileState file;
    UniqueFd fileOwner;
    std::string filePath;
    std::string failure;
    uint32_t lastSession = 0;
    std::deque<Session> sessions;  // never shrinks: see Session
    std::vector<Buffer*> pool;
    size_t allocatedBytes = 0;

    // Writer only.
    FileState working;    // the pass's copy of `file`
    uint32_t newest = 0;  // the session whose records the pass writes
    std::vector<unsigned char> block;
};

void CaptureObserver::onTransaction(const CallEvent& event, CallAction*) { recorder->record(event); }

// ============================================================================
// The control topic

void appendJsonString(std::string* out, std::string_view text) {
    out->push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(ch);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out->append(esc);
        } else {
            out->push_back(ch);
        }
    }
    out->push_back('"');
}

std::string describeStatus(const CaptureStatus& st, bool json) {
    if (json) {
        std::string out = "{\"recording\":";
        out += st.recording ? "true" : "false";
        out += ",\"file\":";
        appendJsonString(&out, st.file);
        out += ",\"records\":" + std::to_string(st.records) + ",\"dropped\":" + std::to_string(st.dropped) +
               ",\"bytes\":" + std::to_string(st.bytes) + ",\"maxBytes\":" + std::to_string(st.maxBytes);
        if (!st.failure.empty()) {
            out += ",\"failure\":";
            appendJsonString(&out, st.failure);
        }
        out += "}";
        return out;
    }
    if (st.file.empty()) return "capture: off\n";
    std::string out = std::string("capture: ") + (st.recording ? "on" : "off") + ", " +
                      (st.recording ? "file " : "last file ") + st.file + ": " + std::to_string(st.records) +
                      " records, " + std::to_string(st.dropped) + " dropped, " + std::to_string(st.bytes) + " of " +
                      std::to_string(st.maxBytes) + " bytes";
    if (!st.failure.empty()) out += " (" + st.failure + ")";
    return out + "\n";
}

std::string failureAnswer(const std::string& message, bool json) {
    if (!json) return "capture: " + message + "\n";
    std::string out = "{\"error\":";
    appendJsonString(&out, message);
    return out + "}";
}

// Started before main() of the program, so every call of the process is
// recorded.
bool startFromEnvironment() {
    // Created when missing: the recorder says why when it cannot be used.
    const std::optional<std::string_view> dir = settingText(kDirSetting);
    if (!dir) return false;
    std::string path;
    std::string error;
    if (status_t err = Recorder::instance().start(std::string(*dir), 0, &path, &error); err != OK) {
        warnSetting(settingRefusal(kDirSetting, *dir, "a directory to record into (" + error + ")",
                                   "none: recording is off"));
        return false;
    }
    return true;
}

bool installControlHandler() {
    setControlHandler("capture", handleCaptureControl);
    return true;
}

[[maybe_unused]] const bool gControlInstalled = installControlHandler();
[[maybe_unused]] const bool gStartedFromEnvironment = startFromEnvironment();

}  // namespace

status_t handleCaptureControl(const std::vector<std::string>& args, bool json, std::string* out) {
    const std::string verb = args.empty() ? "status" : args[0];
    if (verb == "start" && (args.size() == 2 || args.size() == 3)) {
        // The asking tool's working directory is not this process's.
        if (args[1].empty() || args[1][0] != '/') {
            *out = failureAnswer("'" + args[1] + "' is not an absolute path", json);
            return BAD_VALUE;
        }
        uint64_t maxBytes = 0;
        if (args.size() == 3) {
            const std::optional<uint64_t> parsed = parseByteCount(args[2]);
            if (!parsed.has_value()) {
                *out = failureAnswer("'" + args[2] + "' is not a byte count (a number, optionally with K, M or G)",
                                     json);
                return BAD_VALUE;
            }
            maxBytes = *parsed;
        }
        std::string path;
        std::string error;
        if (status_t err = startCapture(args[1], maxBytes, &path, &error); err != OK) {
            *out = failureAnswer(error, json);
            return err;
        }
        *out = describeStatus(captureStatus(), json);
        return OK;
    }
    if (verb == "stop" && args.size() == 1) {
        CaptureStatus last;
        (void)stopCapture(&last);
        *out = describeStatus(last, json);
        return OK;
    }
    if (verb == "status" && args.size() <= 1) {
        *out = describeStatus(captureStatus(), json);
        return OK;
    }
    *out = failureAnswer("usage: capture start DIR [MAX_BYTES] | capture stop | capture status", json);
    return BAD_VALUE;
}

status_t startCapture(const std::string& dir, uint64_t maxBytes, std::string* file, std::string* error) {
    return Recorder::instance().start(dir, maxBytes, file, error);
}

status_t stopCapture(CaptureStatus* last) { return Recorder::instance().stop(last); }

CaptureStatus captureStatus() { return Recorder::instance().status(); }

}  // namespace android::hardware::details
