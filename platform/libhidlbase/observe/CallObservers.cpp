#include "observe/CallObservers.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "observe/CallEvents.h"

namespace android::hardware::details {

std::atomic<int> gObserverCount{0};

namespace {

using ObserverList = std::vector<sp<TransactionObserver>>;

// Copy on write: a change builds a new list and publishes it whole, with a
// new generation, so a call reads its list without any lock, however long
// its observers take. A thread keeps the list it took last, weakly, with its
// generation: while the generation stands, taking the list again costs no
// lock. Weakly, so that an observer that was removed is released when the
// calls that took it end, not when some thread happens to call again.
struct Registry {
    std::mutex writeLock;    // one change at a time
    std::mutex publishLock;  // guards `current` for the pointer copy only
    ObserverSnapshot current;
    std::atomic<uint64_t> generation{1};  // of `current`; written under publishLock
};

// Never destroyed: calls on other threads may still take a snapshot while
// the process exits.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

void publish(Registry& r, ObserverList list) {
    const int count = static_cast<int>(list.size());
    ObserverSnapshot next = list.empty() ? nullptr : std::make_shared<const ObserverList>(std::move(list));
    {
        std::lock_guard<std::mutex> lock(r.publishLock);
        r.current.swap(next);
        r.generation.store(r.generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    gObserverCount.store(count, std::memory_order_relaxed);
    // `next` now holds the old list: an observer it held last is destroyed
    // here, outside both locks.
}

// Initial-exec: read on every observed call, and libhidlbase is loaded with
// the program.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tNextCallId = 0;  // 0: not seeded
__attribute__((tls_model("initial-exec"))) thread_local pid_t tTid = 0;
__attribute__((tls_model("initial-exec"))) thread_local OutgoingCall* tOutgoing = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local IncomingCall tIncoming;

std::atomic<pid_t> gPid{0};

// A forked child goes on on a copy of the forking thread: it has another
// tid and pid, and must not hand out the ids its parent goes on handing out.
void resetInChild() {
    tTid = 0;
    tNextCallId = 0;
    tOutgoing = nullptr;
    tIncoming = IncomingCall{};
    gPid.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const int kAtForkRegistered = pthread_atfork(nullptr, nullptr, resetInChild);

uint64_t randomSeed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed))) {
        // No entropy yet (early boot): the tid and the clock still set this
        // thread's range apart from the others'.
        seed = (static_cast<uint64_t>(currentTid()) << 40) ^ static_cast<uint64_t>(monotonicNowNs()) ^
               reinterpret_cast<uintptr_t>(&seed);
        seed *= 0x9e3779b97f4a7c15ULL;
    }
    return seed;
}

// True when one of the eight bytes in `w` is below 0x20 (it borrows into
// its high bit) or 0x7f and above (it has that bit, or gets it when 1 is
// added). Borrows and carries only ever reach bytes above such a byte.
constexpr bool anyUnprintable(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    return ((((w - kOnes * 0x20) & ~w) | ((w + kOnes) | w)) & kHigh) != 0;
}

uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// True when each of the `n` bytes at `p` is printable ASCII (0x20..0x7e).
// Read on every observed call: eight at a time, the last eight ending where
// the bytes do.
bool printable(const char* p, size_t n) {
    if (n < sizeof(uint64_t)) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] < 0x20 || p[i] > 0x7e) return false;
        }
        return true;
    }
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        if (anyUnprintable(word(p + i))) return false;
    }
    return i == n || !anyUnprintable(word(p + n - sizeof(uint64_t)));
}

}  // namespace

// ==== Installed observers ====================================================

void addTransactionObserver(const sp<TransactionObserver>& observer) {
    if (observer == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.writeLock);
    ObserverList list;
    if (r.current != nullptr) list = *r.current;
    list.push_back(observer);
    publish(r, std::move(list));
}

// Takes out the latest installation, so that an add and a remove done in
// nested order leave the earlier ones where they were.
void removeTransactionObserver(const sp<TransactionObserver>& observer) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.writeLock);
    if (r.current == nullptr) return;
    ObserverList list = *r.current;
    auto it = std::find(list.rbegin(), list.rend(), observer);
    if (it == list.rend()) return;
    list.erase(std::next(it).base());
    publish(r, std::move(list));
}

namespace {

// The list this thread took last and its generation (0: none yet).
struct LastSnapshot {
    uint64_t generation = 0;
    std::weak_ptr<const ObserverList> list;
};
thread_local LastSnapshot tLastSnapshot;

}  // namespace

// The generation read first names the list that was current then: the kept
// one when it is the kept one's, provided it still lives (a call holds it).
ObserverSnapshot observerSnapshot() {
    Registry& r = registry();
    LastSnapshot& last = tLastSnapshot;
    if (last.generation == r.generation.load(std::memory_order_acquire)) {
        if (ObserverSnapshot kept = last.list.lock(); kept != nullptr) return kept;
    }
    std::lock_guard<std::mutex> lock(r.publishLock);
    last.generation = r.generation.load(std::memory_order_relaxed);
    last.list = r.current;
    return r.current;
}

// ==== Telling one event ======================================================

void waitFor(std::chrono::nanoseconds delay) { std::this_thread::sleep_for(delay); }

CallStart beginObservedCall(const Parcel& request) {
    CallStart start;
    start.observers = observerSnapshot();
    start.interfaceDescriptor = interfaceDescriptorOf(request);
    start.pid = currentPid();
    start.tid = currentTid();
    start.nowNs = monotonicNowNs();
    return start;
}

// The token is a string item (Parcel.h): uint32 length, the bytes, a NUL,
// zero padding to 4. Only a token that is whole and printable counts: a
// request without one starts with an argument, whose bytes must not be
// shown as a name.
std::string_view interfaceDescriptorOf(const Parcel& request) {
    const uint8_t* bytes = request.data();
    const size_t size = request.dataSize();
    if (bytes == nullptr || size < sizeof(uint32_t)) return {};
    const uint32_t length = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    const size_t avail = size - sizeof(uint32_t);
    const size_t padded = (static_cast<size_t>(length) + 1 + 3) & ~size_t{3};
    if (length >= avail || padded > avail) return {};
    const char* text = reinterpret_cast<const char*>(bytes + sizeof(uint32_t));
    if (text[length] != '\0' || !printable(text, length)) return {};
    return {text, length};
}

int64_t monotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

pid_t currentPid() {
    pid_t pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// ==== Ids of calls and threads ===============================================

uint64_t newCallId() {
    uint64_t id = tNextCallId;
    while (id == 0) id = randomSeed();
    tNextCallId = id + 1 == 0 ? 1 : id + 1;
    return id;
}

pid_t currentTid() {
    if (tTid == 0) tTid = gettid();
    return tTid;
}

// ==== Client side ============================================================

OutgoingCallScope::OutgoingCallScope(OutgoingCall* call) : outer(tOutgoing) { tOutgoing = call; }

OutgoingCallScope::~OutgoingCallScope() { tOutgoing = outer; }

OutgoingCall* currentOutgoingCall() { return tOutgoing; }

// ==== Server side ============================================================

void setIncomingCall(const IncomingCall& call) { tIncoming = call; }

IncomingCall takeIncomingCall() {
    IncomingCall call = tIncoming;
    tIncoming = IncomingCall{};
    return call;
}

}  // namespace android::hardware::details
