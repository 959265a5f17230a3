/*
 * Counts HwBinder calls by interface, side and method code, and reports the counts as text or
 * JSON. The request's token and code lead to a MethodCounters entry, whose index picks a Cell in
 * the thread's Shard, so threads count apart and readers add the cells up. Published entries and
 * shards are not freed, which lets readers walk them without a lock. A reset just advances gEpoch:
 * readers pass over cells of an older epoch until their thread clears them. Times are kept in
 * clock ticks and become nanoseconds on reading.
 */
#include <hidl/CallStatistics.h>
#include <hidl/MethodNames.h>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/ProcessControl.h>
#include <hidl/Status.h>
#include <utils/Settings.h>

#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <pthread.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "observe/CallEvents.h"
#include "stats/CallStats.h"

namespace android::hardware::details {
namespace stats {

// Relaxed access is enough, as no other data is published through this flag.
std::atomic<bool> gEnabled{true};
// Number of the current counting period. A cell's counts belong to the epoch stored in the cell,
// and read() adds them up if the two are equal.
std::atomic<uint64_t> gEpoch{1};
// The thread's own shard, null before attachShard() and again after releaseShard(). The
// initial-exec model reaches it at a fixed offset from the thread pointer, without a lookup call,
// but takes room in the static TLS block.
__attribute__((tls_model("initial-exec"))) thread_local Shard* tShard = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local ServedCall* tServed = nullptr;

// ==== Tables =================================================================

constexpr uint32_t kLowCodes = 64;  // codes below this: one slot each
// Tied to the shift in findMethod(): 32 slots go with the top 5 bits of a 32-bit hash, so the two
// must change together.
constexpr size_t kHighSlots = 32;   // other codes, open addressed
// Once 256 descriptors are entered, further interfaces share Registry::other.
constexpr size_t kInterfaceSlots = 256;
constexpr uint32_t kSpillCode = ~uint32_t{0};  // the codes beyond an interface's room
constexpr size_t kCachedInterfaces = 4;
// The name of a failed call's instant event in a trace.
constexpr char kFailedCallEvent[] = "call failed";

// One interface's entry: its token in wire form, to recognise requests by, and its method slots.
// The first index of the slot arrays is 0 for the client side and 1 for the server side.
struct InterfaceCounters {
    explicit InterfaceCounters(std::string_view d) : descriptor(d) {
        // The token as a request carries it: length, bytes, NUL, zeros to 4.
        const auto length = static_cast<uint32_t>(d.size());
        // A descriptor of 12 characters takes 4 + 16 = 20 bytes, and wire then gets (20 + 15) / 16
        // * 2 = 4 words, or 32 bytes. The zeros assigned to it supply the NUL and the padding, so
        // just the length and the characters are copied.
        wireSize = sizeof(length) + ((d.size() + 1 + 3) & ~size_t{3});
        wire.assign((wireSize + 15) / 16 * 2, 0);
        auto* bytes = reinterpret_cast<unsigned char*>(wire.data());
        std::memcpy(bytes, &length, sizeof(length));
        std::memcpy(bytes + sizeof(length), descriptor.data(), descriptor.size());  // never null, unlike d
    }
    // The entry's own copy, because the entry outlives the view it was made from.
    const std::string descriptor;
    std::vector<uint64_t> wire;  // the token's bytes, zero-padded to 16
    size_t wireSize = 0;
    std::atomic<MethodCounters*> low[2][kLowCodes] = {};
    // Probed linearly. Slots are not emptied once filled, so a null slot proves that the code has
    // no entry yet.
    std::atomic<MethodCounters*> high[2][kHighSlots] = {};
    std::atomic<MethodCounters*> spill[2] = {};
};

namespace {

// Never destroyed: calls on other threads may still count while the process
// exits, and threads hold their entries in their caches.
struct Registry {
    // Open addressed by the descriptor's hash. Entries stay where they were put, which is why
    // threads may keep bare pointers to them.
    std::atomic<InterfaceCounters*> interfaces[kInterfaceSlots] = {};
    // The calls of interfaces beyond the table's room.
    InterfaceCounters other{"(other)"};
};

// Built on first use, so it is ready even for a call counted while other static objects are still
// being constructed.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// Filled from the front, with no gaps. The pointers need no release when the thread ends, since
// the entries belong to the registry.
__attribute__((tls_model("initial-exec"))) thread_local InterfaceCounters* tCache[kCachedInterfaces] = {};

// 64-bit FNV-1a. The cast to uint8_t keeps bytes above 127 from being sign-extended into the upper
// bits of the hash.
uint64_t hashOf(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    return h;
}

// Publishes `*slot` as a fresh entry made by `make` unless another thread
// published one first; returns the entry that stands.
template <typename T, typename Make>
T* install(std::atomic<T*>& slot, Make make) {
    T* fresh = make();
    T* expected = nullptr;
    // On success the release half makes the finished object visible to threads that load the slot
    // with acquire. On failure `expected` receives the other thread's entry, and the acquire makes
    // that one readable here.
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return expected;
}

InterfaceCounters* findOrAddInterface(std::string_view descriptor) {
    Registry& r = registry();
    const uint64_t h = hashOf(descriptor);
    for (size_t probe = 0; probe < kInterfaceSlots; ++probe) {
        // The sum wraps at the table's end: with h % 256 equal to 254, the probes go 254, 255, 0,
        // 1 and so on until each slot was tried once.
        std::atomic<InterfaceCounters*>& slot = r.interfaces[(h + probe) % kInterfaceSlots];
        InterfaceCounters* entry = slot.load(std::memory_order_acquire);
        if (entry == nullptr) entry = install(slot, [&] { return new InterfaceCounters(descriptor); });
        // Compared even after install(), which may return an entry another thread put there for a
        // different interface. The probe then goes on to the next slot.
        if (entry->descriptor == descriptor) return entry;
    }
    return &r.other;
}

// The request starts with `iface`'s token: the token was checked when the
// entry was made, so the same bytes are the same token. Runs on every call:
// sixteen bytes at a time with one test at the end, the last sixteen ending
// where the token does.
inline bool tokenIs(const uint8_t* bytes, size_t size, const InterfaceCounters* iface) {
    const size_t n = iface->wireSize;
    // The compares below read n bytes of the request, so this bound must be tested first. A
    // request shorter than the token cannot start with it anyway.
    if (size < n) return false;
    const auto* want = reinterpret_cast<const uint8_t*>(iface->wire.data());
#if defined(__SSE2__)
    if (n >= 16) {
        // Unaligned loads, since neither buffer is known to start on a 16-byte boundary.
        auto block = [&](size_t at) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(want + at)));
        };
        // For n = 20 this block covers bytes 4 to 19 and the loop adds bytes 0 to 15. Comparing
        // bytes 4 to 15 twice does no harm, because differences are merely collected. For n = 32
        // the two blocks meet without overlap.
        __m128i differ = block(n - 16);
        for (size_t i = 0; i + 16 < n; i += 16) differ = _mm_or_si128(differ, block(i));
        // A byte without a difference is zero and compares as 0xff, so sixteen equal bytes give
        // the full mask 0xffff.
        return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xffff;
    }
#endif
    // Reached for descriptors of up to 7 characters, whose tokens take at most 12 bytes, and for
    // tokens of any length in builds without SSE2.
    for (size_t i = 0; i < n; i += 4) {  // n is a multiple of 4
        uint32_t got, expected;
        std::memcpy(&got, bytes + i, sizeof(got));
        std::memcpy(&expected, want + i, sizeof(expected));
        if (got != expected) return false;
    }
    return true;
}

// The thread's cache keeps the interface it met last in front: a thread
// that serves or calls one interface finds it at the first compare.
InterfaceCounters* interfaceOf(const Parcel& request) {
    const uint8_t* bytes = request.data();
    const size_t size = request.dataSize();
    if (bytes != nullptr) {
        for (size_t i = 0; i < kCachedInterfaces; ++i) {
            InterfaceCounters* cached = tCache[i];
            // An empty place means that the rest are empty too.
            if (cached == nullptr) break;
            if (!tokenIs(bytes, size, cached)) continue;
            // One swap instead of a shift: the former front takes the place of the entry found,
            // and the others stay where they are.
            if (i != 0) std::swap(tCache[0], tCache[i]);
            return cached;
        }
    }
    InterfaceCounters* iface = findOrAddInterface(interfaceDescriptorOf(request));
    // In front; the one met longest ago goes.
    for (size_t i = kCachedInterfaces - 1; i > 0; --i) tCache[i] = tCache[i - 1];
    tCache[0] = iface;
    return iface;
}

// Indexes of cells; one lost to a race of two first calls stays unused.
std::atomic<uint32_t> gNextIndex{0};

// The index chooses the entry's cell in the shards and is unique across interfaces, sides and
// codes.
MethodCounters* newMethod(InterfaceCounters* iface, CallSide side, uint32_t code) {
    return new MethodCounters(iface, side, code, gNextIndex.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

namespace {

// The full lookup behind methodOf(). It settles the interface, which also moves it to the front of
// the thread's cache, then finds or makes the entry for the code. A code from 64 up that finds the
// 32 hashed slots taken by other codes is counted in the spill entry of its side.
__attribute__((noinline)) MethodCounters* findMethod(const Parcel& request, uint32_t code, CallSide side) {
    InterfaceCounters* iface = interfaceOf(request);
    const int s = side == CallSide::kServer ? 1 : 0;
    if (code < kLowCodes) {
        std::atomic<MethodCounters*>& slot = iface->low[s][code];
        MethodCounters* m = slot.load(std::memory_order_acquire);
        return m != nullptr ? m : install(slot, [&] { return newMethod(iface, side, code); });
    }
    // The 32-bit product is meant to wrap, and its top bits spread neighbouring codes: 64 starts
    // at slot 17 and 65 at slot 5.
    const size_t start = (code * 0x9e3779b9u) >> 27;  // 5 bits: kHighSlots
    for (size_t probe = 0; probe < kHighSlots; ++probe) {
        std::atomic<MethodCounters*>& slot = iface->high[s][(start + probe) % kHighSlots];
        MethodCounters* m = slot.load(std::memory_order_acquire);
        if (m == nullptr) m = install(slot, [&] { return newMethod(iface, side, code); });
        // Tested after install() too, as another thread may have won the slot for a different
        // code.
        if (m->code == code) return m;
    }
    std::atomic<MethodCounters*>& spill = iface->spill[s];
    MethodCounters* m = spill.load(std::memory_order_acquire);
    return m != nullptr ? m : install(spill, [&] { return newMethod(iface, side, kSpillCode); });
}

}  // namespace

// The way of nearly every call: the interface the thread met last, a code
// it met before. Small, so that it needs none of the registers the rest does.
MethodCounters* methodOf(const Parcel& request, uint32_t code, CallSide side) {
    const InterfaceCounters* front = tCache[0];
    const uint8_t* bytes = request.data();
    // The cheap tests come before the token compare. If one fails, or the method has no entry yet,
    // findMethod() starts over and makes what is missing.
    if (front != nullptr && bytes != nullptr && code < kLowCodes && tokenIs(bytes, request.dataSize(), front)) {
        MethodCounters* m = front->low[side == CallSide::kServer ? 1 : 0][code].load(std::memory_order_acquire);
        if (m != nullptr) return m;
    }
    return findMethod(request, code, side);
}

// ==== The rare parts of a call ===============================================

namespace {

// The position here is the slot in Cell::statusErrors, so counting and naming must share this
// order. The final placeholder is not compared by kindOf().
constexpr std::array<status_t, kStatusKinds - 1> kStatuses = {UNKNOWN_ERROR,
                                                              BAD_TYPE,
                                                              FDS_NOT_ALLOWED,
                                                              UNEXPECTED_NULL,
                                                              NO_MEMORY,
                                                              INVALID_OPERATION,
                                                              BAD_VALUE,
                                                              NAME_NOT_FOUND,
                                                              PERMISSION_DENIED,
                                                              NO_INIT,
                                                              ALREADY_EXISTS,
                                                              DEAD_OBJECT,
                                                              BAD_INDEX,
                                                              NOT_ENOUGH_DATA,
                                                              WOULD_BLOCK,
                                                              TIMED_OUT,
                                                              UNKNOWN_TRANSACTION,
                                                              FAILED_TRANSACTION,
                                                              -1 /* unused */};

constexpr std::array<int32_t, kExceptionKinds - 1> kExceptions = {Status::EX_SECURITY,
                                                                  Status::EX_BAD_PARCELABLE,
                                                                  Status::EX_ILLEGAL_ARGUMENT,
                                                                  Status::EX_NULL_POINTER,
                                                                  Status::EX_ILLEGAL_STATE,
                                                                  Status::EX_NETWORK_MAIN_THREAD,
                                                                  Status::EX_UNSUPPORTED_OPERATION,
                                                                  Status::EX_TRANSACTION_FAILED,
                                                                  0 /* unused */};

// Follows the order of kExceptions, so a new exception needs an entry at the same position in
// both. The empty name belongs to the placeholder, and the last one to the index kindOf() returns
// when nothing matches.
constexpr const char* kExceptionNames[kExceptionKinds] = {"EX_SECURITY",
                                                          "EX_BAD_PARCELABLE",
                                                          "EX_ILLEGAL_ARGUMENT",
                                                          "EX_NULL_POINTER",
                                                          "EX_ILLEGAL_STATE",
                                                          "EX_NETWORK_MAIN_THREAD",
                                                          "EX_UNSUPPORTED_OPERATION",
                                                          "EX_TRANSACTION_FAILED",
                                                          "",
                                                          "other"};

// The slot of a value in `table` (the last named entry is a placeholder),
// else the last: "other".
template <typename T, size_t N>
size_t kindOf(const std::array<T, N>& table, T value) {
    // The bound leaves out the placeholder. A value not found gives N, one past the table, which
    // is the last counter in arrays of kStatusKinds or kExceptionKinds.
    for (size_t i = 0; i + 1 < N; ++i) {
        if (table[i] == value) return i;
    }
    return N;
}

}  // namespace

namespace {

std::string statusName(size_t kind) {
    return kind < kStatuses.size() - 1 ? statusToString(kStatuses[kind]) : std::string("other");
}

// Declared ahead for traceFailure(). The definitions stand further down, in the same unnamed
// namespace.
void appendJsonString(std::string* out, std::string_view text);
std::string methodLabel(const MethodCounters& m);

// An instant event inside the call's trace section (the client's; on the
// server it follows the stub's section), which camres-trace-merge --failed
// lists.
__attribute__((noinline)) void traceFailure(const MethodCounters* m, status_t status, int32_t exception,
                                            bool injected) {
    // The JSON is put together by hand, so text that may hold quotes or control characters goes
    // through appendJsonString(). The constants and numbers need no escaping.
    std::string args = "{\"side\":";
    args += m->side == CallSide::kServer ? "\"server\"" : "\"client\"";
    args += ",\"interface\":";
    appendJsonString(&args, m->iface->descriptor);
    args += ",\"code\":" + std::to_string(m->code) + ",\"method\":";
    appendJsonString(&args, methodLabel(*m));
    args += ",\"status\":";
    appendJsonString(&args, statusToString(status));
    // The exception and injected keys are written just when they apply; their absence means no
    // exception and a real result.
    if (exception != 0) {
        args += ",\"exception\":";
        appendJsonString(&args, kExceptionNames[kindOf(kExceptions, exception)]);
    }
    if (injected) args += ",\"injected\":true";
    args += "}";
    ::android::trace::traceInstant(kFailedCallEvent, args);
}

}  // namespace

// Finishes the counting of a call that failed or whose result was injected. Callers must not use
// it for a plain success: with OK, 0 and not injected it would add to the "other" exceptions.
void callEndedUnusually(Cell* cell, uint64_t ticks, uint64_t weight, status_t status, int32_t exception,
                        bool injected) {
    const bool failed = status != OK || exception != 0;
    // The event's text is built just while the HAL trace tag is on. This stands before the
    // injected branch so that injected failures are traced as well.
    if (failed && (atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) {
        traceFailure(cell->method, status, exception, injected);
    }
    // An injected result adds to its own counter here and leaves the latency and error counters
    // alone.
    if (injected) {
        bump(cell->injected);
        return;
    }
    countLatency(cell, ticks, weight);
    // One error counter per call: a bad status takes precedence over an exception, so the sum of
    // both lists counts no call twice.
    if (status != OK) {
        bump(cell->statusErrors[kindOf(kStatuses, status)]);
    } else {
        bump(cell->exceptions[kindOf(kExceptions, exception)]);
    }
}

// Finds or claims the slot for a calling process. Slots fill in order of first appearance and keep
// their pid until the cell is cleared; pid 0 marks a free one. Once the slots are taken, calls of
// further pids go to otherCallers.
void countCallerSlow(Cell* cell, pid_t pid) {
    for (size_t i = 0; i < kCellCallers; ++i) {
        const pid_t held = cell->callerPids[i].load(std::memory_order_relaxed);
        // A separate load and store suffice, because a cell is written by the one thread that owns
        // its shard.
        if (held == 0) cell->callerPids[i].store(pid, std::memory_order_relaxed);
        if (held == 0 || held == pid) {
            bump(cell->callerCalls[i]);
            return;
        }
    }
    bump(cell->otherCallers);
}

// ==== Shards and cells =======================================================

namespace {

// Every shard made, newest first; never shortened, so readers walk it
// without a lock (and a forked child finds it intact).
std::atomic<Shard*> gShards{nullptr};

// Runs when a thread ends. The counts stay, as they still belong to the totals, and the release
// store hands them on to the next owner. With tShard cleared, a later call on this thread has to
// attach again instead of writing to a shard another thread may own by then.
void releaseShard(void* shard) {
    static_cast<Shard*>(shard)->inUse.store(false, std::memory_order_release);
    tShard = nullptr;
}

// The local static is initialised once even if threads race here, so the shards share one key and
// one destructor.
pthread_key_t shardKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, releaseShard);
        return k;
    }();
    return key;
}

}  // namespace

// A shard a thread left, or a new one.
Shard* attachShard() {
    Shard* shard = nullptr;
    for (Shard* s = gShards.load(std::memory_order_acquire); s != nullptr && shard == nullptr; s = s->next) {
        // Set anew on each pass, because a failed exchange writes true into it.
        bool free = false;
        // Of several starting threads one wins a given shard. The acquire pairs with
        // releaseShard(), so the winner sees the counts the former owner left and adds to them.
        if (s->inUse.compare_exchange_strong(free, true, std::memory_order_acq_rel)) shard = s;
    }
    if (shard == nullptr) {
        // Short memory gives the caller null instead of an exception in the middle of a call.
        shard = new (std::nothrow) Shard;
        if (shard == nullptr) return nullptr;
        // Relaxed is enough, since no other thread can see the shard until the exchange below
        // publishes it.
        shard->inUse.store(true, std::memory_order_relaxed);
        shard->next = gShards.load(std::memory_order_relaxed);
        // A failed exchange puts the current head into shard->next, so the loop needs no body.
        // Success publishes the shard with its link already set.
        while (!gShards.compare_exchange_weak(shard->next, shard, std::memory_order_acq_rel)) {
        }
    }
    // The key's destructor gives the shard back when the thread ends.
    pthread_setspecific(shardKey(), shard);
    tShard = shard;
    return shard;
}

// Must run on the thread that owns the shard, with m->index below kMaxMethods, which is not tested
// here. Null means that memory ran out.
Cell* newCell(Shard* shard, const MethodCounters* m) {
    Cell* cell = new (std::nothrow) Cell(m);
    if (cell == nullptr) return nullptr;
    // Stamped with the current epoch before it is published, so readers take its first counts
    // without a clearing in between.
    cell->epoch.store(gEpoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
    shard->cells[m->index].store(cell, std::memory_order_release);
    return cell;
}

// Runs on the owning thread; the epoch goes last, so a reader that sees the
// new one sees the cleared counts.
void clearCell(Cell* cell, uint64_t epoch) {
    // The begun and finished counters are left out on purpose: their difference is the number of
    // calls in flight, and a reset does not end those calls.
    for (std::atomic<uint64_t>* c : {&cell->started, &cell->ended, &cell->requestBytes, &cell->replyBytes,
                                     &cell->maxTicks, &cell->injected, &cell->otherCallers}) {
        c->store(0, std::memory_order_relaxed);
    }
    for (auto& c : cell->latency) c.store(0, std::memory_order_relaxed);
    for (auto& c : cell->statusErrors) c.store(0, std::memory_order_relaxed);
    for (auto& c : cell->exceptions) c.store(0, std::memory_order_relaxed);
    for (auto& c : cell->callerCalls) c.store(0, std::memory_order_relaxed);
    for (auto& p : cell->callerPids) p.store(0, std::memory_order_relaxed);
    cell->epoch.store(epoch, std::memory_order_release);
}

// ==== The clock ==============================================================

namespace {

bool invariantTsc() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID 0x80000007, EDX bit 8: the counter runs at one rate in every
    // power state, and the kernel keeps the cores' counters in step.
    return __get_cpuid(0x80000007, &a, &b, &c, &d) != 0 && (d & (1u << 8)) != 0;
#else
    return false;
#endif
}

// One moment on both clocks; two such pairs give the rate.
struct ClockPair {
    uint64_t ticks = 0;
    int64_t ns = 0;
};

ClockPair readPair() {
    // The nanosecond reading is bracketed by two tick readings and paired with their midpoint:
    // 1000 and 1040 give 1020. Halving the difference, not the sum, cannot overflow.
    const uint64_t before = clockTicks();
    const int64_t ns = monotonicNowNs();
    const uint64_t after = clockTicks();
    return {before + (after - before) / 2, ns};
}

}  // namespace

// Before the pair below, which reads the clock it picks.
bool gTscClock = invariantTsc();

namespace {
// The fixed start of the rate measurement: the longer ago it was taken, the less the error of a
// single reading weighs.
const ClockPair gLoadedAt = readPair();
}  // namespace

namespace {

// Nanoseconds a tick, from the pair taken at load and one now at least 2 ms
// later (a reader in a process that has only just started waits for that).
double nsPerTick() {
    // Without the time stamp counter a tick is taken to be a nanosecond already.
    if (!gTscClock) return 1.0;
    // Zero means not settled yet. Threads may work the ratio out at the same time; each stores a
    // good value, so it does not matter whose stays.
    static std::atomic<double> settled{0.0};
    if (const double known = settled.load(std::memory_order_relaxed); known != 0.0) return known;
    ClockPair now = readPair();
    while (now.ns - gLoadedAt.ns < 2'000'000) now = readPair();
    // With a counter at 3 GHz, 2 ms span 6,000,000 ticks, which gives about 0.333 ns a tick.
    const double ratio = static_cast<double>(now.ns - gLoadedAt.ns) / static_cast<double>(now.ticks - gLoadedAt.ticks);
    // After a second the two readings' error is below a millionth.
    if (now.ns - gLoadedAt.ns > 1'000'000'000) settled.store(ratio, std::memory_order_relaxed);
    return ratio;
}

// Lower edge of a latency bucket. Bucket 0 holds what is below 64 ticks, and from there each power
// of two is split into four equal parts. Bucket 6 has octave 7 and sub 1, so it starts at 128 + 32
// = 160. The mapping must agree with the one countLatency() uses.
uint64_t bucketFloorTicks(int bucket) {
    if (bucket <= 0) return 0;
    const int octave = 6 + (bucket - 1) / 4;
    const int sub = (bucket - 1) % 4;
    return (uint64_t{1} << octave) + static_cast<uint64_t>(sub) * (uint64_t{1} << (octave - 2));
}

uint64_t toNs(uint64_t ticks, double perTick) {
    const double ns = static_cast<double>(ticks) * perTick;
    // Clamped before the cast, because converting a double beyond the range of uint64_t is
    // undefined; 1.8e19 lies a little below 2^64. Adding 0.5 rounds to nearest, so 1.67 becomes 2.
    return ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ns + 0.5);
}

}  // namespace

namespace {

// ==== Reading ================================================================

// Named where the library knows the method, else by its code.
std::string methodLabel(const MethodCounters& m) {
    if (m.code == kSpillCode) return "(other)";
    const std::string_view name = methodName(m.iface->descriptor, m.code);
    return name.empty() ? std::to_string(m.code) : std::string(name);
}

// Leaves out zero counters and puts the largest first. The stable sort keeps equal counts in table
// order, so the same counts give the same output.
template <size_t N>
std::vector<NamedCount> namedCounts(const uint64_t (&counts)[N], auto nameOf) {
    std::vector<NamedCount> out;
    for (size_t i = 0; i < N; ++i) {
        if (counts[i] != 0) out.push_back({nameOf(i), counts[i]});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const NamedCount& a, const NamedCount& b) { return a.count > b.count; });
    return out;
}

// Adds up the cells of `m` in every shard.
MethodStats read(const MethodCounters& m, double perTick) {
    // Threads go on counting during the reading, so the sums may stem from slightly different
    // moments and need not agree exactly.
    MethodStats s;
    s.side = m.side;
    s.interfaceDescriptor = m.iface->descriptor;
    s.code = m.code;
    s.method = methodLabel(m);
    const uint64_t epoch = gEpoch.load(std::memory_order_relaxed);
    uint64_t latency[kLatencyBuckets] = {};
    uint64_t statusErrors[kStatusKinds] = {};
    uint64_t exceptions[kExceptionKinds] = {};
    uint64_t maxTicks = 0;
    std::vector<CallerCount> callers;
    auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    for (Shard* shard = gShards.load(std::memory_order_acquire); shard != nullptr; shard = shard->next) {
        if (m.index >= kMaxMethods) break;
        const Cell* cell = shard->cells[m.index].load(std::memory_order_acquire);
        if (cell == nullptr) continue;
        // Taken before the epoch test, because these two counters outlive a reset. Should a reader
        // catch finished ahead of begun, say 6 against 5, the unsigned difference wraps and the
        // cast makes it -1, not a huge number.
        s.inFlight += static_cast<int64_t>(load(cell->begun) - load(cell->finished));
        if (cell->epoch.load(std::memory_order_acquire) != epoch) continue;  // counts of before the reset
        s.calls += load(cell->ended);
        s.injected += load(cell->injected);
        s.requestBytes += load(cell->requestBytes);
        s.replyBytes += load(cell->replyBytes);
        maxTicks = std::max(maxTicks, load(cell->maxTicks));
        for (int b = 0; b < kLatencyBuckets; ++b) latency[b] += load(cell->latency[b]);
        for (size_t k = 0; k < kStatusKinds; ++k) statusErrors[k] += load(cell->statusErrors[k]);
        for (size_t k = 0; k < kExceptionKinds; ++k) exceptions[k] += load(cell->exceptions[k]);
        s.otherCallers += load(cell->otherCallers);
        for (size_t i = 0; i < kCellCallers; ++i) {
            const pid_t pid = cell->callerPids[i].load(std::memory_order_relaxed);
            const uint64_t calls = load(cell->callerCalls[i]);
            // The pid and its count are written separately, so a reader may see one without the
            // other; such a slot is passed over.
            if (pid == 0 || calls == 0) continue;
            // One process may have called through several threads here and then sits in several
            // cells, so its counts are merged by pid.
            auto it = std::find_if(callers.begin(), callers.end(), [&](const CallerCount& c) { return c.pid == pid; });
            if (it == callers.end()) {
                callers.push_back({pid, calls});
            } else {
                it->calls += calls;
            }
        }
    }
    for (int b = 0; b < kLatencyBuckets; ++b) {
        if (latency[b] == 0) continue;
        // A bucket ends where the next begins. The last has no upper edge, which UINT64_MAX stands
        // for.
        const uint64_t ceiling = b == kLatencyBuckets - 1 ? UINT64_MAX : toNs(bucketFloorTicks(b + 1), perTick);
        s.latency.push_back({toNs(bucketFloorTicks(b), perTick), ceiling, latency[b]});
    }
    // Needed before the percentiles, which are capped by it.
    s.maxNs = toNs(maxTicks, perTick);
    s.p50Ns = latencyPercentileNs(s.latency, 0.5, s.maxNs);
    s.p99Ns = latencyPercentileNs(s.latency, 0.99, s.maxNs);
    s.statusErrors = namedCounts(statusErrors, statusName);
    s.exceptions = namedCounts(exceptions, [](size_t i) { return std::string(kExceptionNames[i]); });
    for (const NamedCount& c : s.statusErrors) s.errors += c.count;
    for (const NamedCount& c : s.exceptions) s.errors += c.count;
    // Equal counts are ordered by pid, which keeps the output the same from one reading to the
    // next.
    std::sort(callers.begin(), callers.end(), [](const CallerCount& a, const CallerCount& b) {
        return a.calls != b.calls ? a.calls > b.calls : a.pid < b.pid;
    });
    // Callers past the first kTopCallers are added to otherCallers before the list is cut, so no
    // calls vanish from the totals.
    for (size_t i = kTopCallers; i < callers.size(); ++i) s.otherCallers += callers[i].calls;
    if (callers.size() > kTopCallers) callers.resize(kTopCallers);
    s.topCallers = std::move(callers);
    return s;
}

// Calls `visit` with every method made so far.
template <typename Visit>
void forEachMethod(Visit visit) {
    // Takes no lock. An entry published during the walk may or may not be visited.
    Registry& r = registry();
    auto visitInterface = [&](InterfaceCounters& iface) {
        for (int s = 0; s < 2; ++s) {
            for (auto& slot : iface.low[s]) {
                if (MethodCounters* m = slot.load(std::memory_order_acquire)) visit(iface, *m);
            }
            for (auto& slot : iface.high[s]) {
                if (MethodCounters* m = slot.load(std::memory_order_acquire)) visit(iface, *m);
            }
            if (MethodCounters* m = iface.spill[s].load(std::memory_order_acquire)) visit(iface, *m);
        }
    };
    for (auto& slot : r.interfaces) {
        if (InterfaceCounters* iface = slot.load(std::memory_order_acquire)) visitInterface(*iface);
    }
    // The overflow entry is not in the table and needs its own visit.
    visitInterface(r.other);
}

// ==== Text and JSON ==========================================================

std::string duration(uint64_t ns) {
    char text[32];
    // The unit is chosen before rounding: 1500 prints as 1.5us, and 999999 as 1000.0us.
    if (ns < 1000) {
        snprintf(text, sizeof(text), "%lluns", static_cast<unsigned long long>(ns));
    } else if (ns < 1000000) {
        snprintf(text, sizeof(text), "%.1fus", static_cast<double>(ns) / 1e3);
    } else if (ns < 1000000000) {
        snprintf(text, sizeof(text), "%.2fms", static_cast<double>(ns) / 1e6);
    } else {
        snprintf(text, sizeof(text), "%.2fs", static_cast<double>(ns) / 1e9);
    }
    return text;
}

void appendJsonString(std::string* out, std::string_view text) {
    out->push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            // The cast matters where char is signed: bytes of UTF-8 text would be negative, count
            // as below 0x20 and be escaped. They pass through unchanged. An escape has six
            // characters and fits esc with its NUL.
            out->push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned char>(c));
            out->append(esc);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

const char* sideName(CallSide side) { return side == CallSide::kServer ? "server" : "client"; }

// Two counts read like EX_SECURITY 3, EX_NULL_POINTER 1; an empty list gives an empty string.
std::string countList(const std::vector<NamedCount>& counts) {
    std::string out;
    for (const NamedCount& c : counts) out += (out.empty() ? "" : ", ") + c.name + " " + std::to_string(c.count);
    return out;
}

// Expects the order callStatistics() gives. A heading is printed whenever side or interface
// changes from one row to the next, so an unsorted list would repeat headings.
std::string textOf(const std::vector<MethodStats>& stats, pid_t pid) {
    std::string out = "pid " + std::to_string(pid) + ": ";
    if (stats.empty()) return out + "no calls\n";
    out += std::to_string(stats.size()) + (stats.size() == 1 ? " method\n" : " methods\n");
    // Points at the first row of the current group, inside `stats`; null before the first row.
    const MethodStats* group = nullptr;
    char line[256];
    for (const MethodStats& s : stats) {
        if (group == nullptr || group->side != s.side || group->interfaceDescriptor != s.interfaceDescriptor) {
            group = &s;
            out += "\n" + std::string(sideName(s.side)) + " " +
                   (s.interfaceDescriptor.empty() ? "(no interface token)" : s.interfaceDescriptor) + "\n";
            snprintf(line, sizeof(line), "  %-24s %9s %7s %8s %9s %9s %9s %9s %11s %11s\n", "method", "calls", "errors",
                     "injected", "in flight", "p50", "p99", "max", "request B", "reply B");
            out += line;
        }
        // The strings returned by duration() live until the end of this statement, long enough for
        // snprintf to copy them.
        snprintf(line, sizeof(line), "  %-24s %9llu %7llu %8llu %9lld %9s %9s %9s %11llu %11llu\n", s.method.c_str(),
                 static_cast<unsigned long long>(s.calls), static_cast<unsigned long long>(s.errors),
                 static_cast<unsigned long long>(s.injected), static_cast<long long>(s.inFlight),
                 duration(s.p50Ns).c_str(), duration(s.p99Ns).c_str(), duration(s.maxNs).c_str(),
                 static_cast<unsigned long long>(s.requestBytes), static_cast<unsigned long long>(s.replyBytes));
        out += line;
        if (!s.statusErrors.empty() || !s.exceptions.empty()) {
            std::vector<NamedCount> all = s.statusErrors;
            all.insert(all.end(), s.exceptions.begin(), s.exceptions.end());
            out += "      errors: " + countList(all) + "\n";
        }
        if (!s.topCallers.empty()) {
            out += "      callers:";
            for (const CallerCount& c : s.topCallers) {
                out += " pid " + std::to_string(c.pid) + " " + std::to_string(c.calls) + ",";
            }
            // Removes the comma after the last caller. The list is not empty here, so there is
            // one.
            out.pop_back();
            if (s.otherCallers != 0) out += ", other " + std::to_string(s.otherCallers);
            out += "\n";
        }
    }
    return out;
}

// Writes its own leading comma and so has to follow another member, as in
// ,"exceptions":{"EX_SECURITY":2}. With no counts the object is empty but still present.
void appendCounts(std::string* out, const char* key, const std::vector<NamedCount>& counts) {
    out->append(",\"").append(key).append("\":{");
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i != 0) out->push_back(',');
        appendJsonString(out, counts[i].name);
        out->append(":").append(std::to_string(counts[i].count));
    }
    out->push_back('}');
}

std::string jsonOf(const std::vector<MethodStats>& stats, pid_t pid) {
    std::string out = "{\"pid\":" + std::to_string(pid) + ",\"methods\":[";
    for (size_t i = 0; i < stats.size(); ++i) {
        const MethodStats& s = stats[i];
        if (i != 0) out.push_back(',');
        out.append("{\"side\":\"").append(sideName(s.side)).append("\",\"interface\":");
        appendJsonString(&out, s.interfaceDescriptor);
        out.append(",\"code\":").append(std::to_string(s.code)).append(",\"method\":");
        appendJsonString(&out, s.method);
        // Starts with a comma like appendCounts(), which works because side, the first member, is
        // written by hand above.
        auto field = [&](const char* key, auto value) {
            out.append(",\"").append(key).append("\":").append(std::to_string(value));
        };
        field("calls", s.calls);
        field("errors", s.errors);
        field("injected", s.injected);
        field("inFlight", s.inFlight);
        field("requestBytes", s.requestBytes);
        field("replyBytes", s.replyBytes);
        field("p50Ns", s.p50Ns);
        field("p99Ns", s.p99Ns);
        field("maxNs", s.maxNs);
        appendCounts(&out, "statusErrors", s.statusErrors);
        appendCounts(&out, "exceptions", s.exceptions);
        // The buckets that hold calls, as [floor ns, ceiling ns, calls].
        out.append(",\"latency\":[");
        for (size_t b = 0; b < s.latency.size(); ++b) {
            if (b != 0) out.push_back(',');
            out.append("[")
                    .append(std::to_string(s.latency[b].floorNs))
                    .append(",")
                    .append(std::to_string(s.latency[b].ceilingNs))
                    .append(",")
                    .append(std::to_string(s.latency[b].calls))
                    .append("]");
        }
        out.append("],\"topCallers\":[");
        for (size_t c = 0; c < s.topCallers.size(); ++c) {
            if (c != 0) out.push_back(',');
            out.append("{\"pid\":")
                    .append(std::to_string(s.topCallers[c].pid))
                    .append(",\"calls\":")
                    .append(std::to_string(s.topCallers[c].calls))
                    .append("}");
        }
        out.append("]");
        field("otherCallers", s.otherCallers);
        out.append("}");
    }
    out.append("]}");
    return out;
}

// ==== The control topic ======================================================

constexpr char kUsage[] = "usage: stats [--reset] [--on|--off]";

// The words are all checked before anything is changed, so an unknown one after --reset leaves the
// counts and the switch as they were. If --on and --off are both given, the later one wins.
status_t answerStats(const std::vector<std::string>& args, bool json, std::string* out) {
    bool resetAfter = false;
    // Unset means leave the switch alone, which is different from false.
    std::optional<bool> enable;
    for (const std::string& word : args) {
        if (word == "--reset") {
            resetAfter = true;
        } else if (word == "--on" || word == "--off") {
            enable = word == "--on";
        } else {
            *out = "stats: unknown word '" + word + "' (" + kUsage + ")";
            return BAD_VALUE;
        }
    }
    // Read, then reset: the calls between the two are the only ones that
    // are neither shown nor kept.
    *out = formatCallStatistics(callStatistics(), currentPid(), json);
    if (resetAfter) resetCallStatistics();
    if (enable) setCallStatisticsEnabled(*enable);
    return OK;
}

// CAMRES_CALL_STATS: "on" (the default) or "off"; another value is warned
// about and leaves counting on.
void readEnabledSetting() {
    static constexpr SettingWord kWords[] = {{"on", 1}, {"off", 0}, {"1", 1}, {"0", 0}};
    // Just 0 needs handling, as gEnabled starts out true.
    if (::android::readSetting(WordSetting{"CAMRES_CALL_STATS", 1, kWords}) == 0) {
        gEnabled.store(false, std::memory_order_relaxed);
    }
}

// Its initialiser runs when the library is loaded; the constant exists to have that code run and
// is not read.
[[maybe_unused]] const bool kInstalled = [] {
    readEnabledSetting();
    setControlHandler("stats", answerStats);
    return true;
}();

}  // namespace
}  // namespace stats

// Expects the buckets in ascending order, as read() makes them. The rank is rounded up: of 10
// calls, 0.5 asks for the 5th and 0.99 for the 10th. The result is the upper edge of the bucket
// holding that call, an upper bound and not a measured time.
uint64_t latencyPercentileNs(const std::vector<LatencyBucket>& latency, double fraction, uint64_t maxNs) {
    uint64_t total = 0;
    for (const LatencyBucket& b : latency) total += b.calls;
    if (total == 0) return 0;
    // The first bucket by which at least `fraction` of the calls are in.
    const auto rank = static_cast<uint64_t>(fraction * static_cast<double>(total) + 0.999999);
    uint64_t seen = 0;
    for (const LatencyBucket& b : latency) {
        seen += b.calls;
        // The cap keeps the open last bucket from answering UINT64_MAX, and the others from
        // exceeding the longest call.
        if (seen >= rank) return std::min(b.ceilingNs, maxNs);
    }
    // Reached when the rank exceeds the total, for instance with a fraction above 1.
    return maxNs;
}

std::vector<MethodStats> callStatistics() {
    std::vector<MethodStats> out;
    const double perTick = stats::nsPerTick();
    stats::forEachMethod([&](const stats::InterfaceCounters&, const stats::MethodCounters& m) {
        MethodStats s = stats::read(m, perTick);
        // Methods without calls since the last reset are left out, unless one is still in flight.
        if (s.calls != 0 || s.inFlight != 0) out.push_back(std::move(s));
    });
    std::sort(out.begin(), out.end(), [](const MethodStats& a, const MethodStats& b) {
        // textOf() relies on this order for its headings. The spill entry has the largest code and
        // so comes last in its interface.
        return std::tie(a.side, a.interfaceDescriptor, a.code) < std::tie(b.side, b.interfaceDescriptor, b.code);
    });
    return out;
}

// Each thread clears its cells at its next call; until then readers pass
// over cells of an older epoch.
void resetCallStatistics() { stats::gEpoch.fetch_add(1, std::memory_order_relaxed); }

// Leaves the epoch alone, so the counts taken so far stay readable after switching off.
void setCallStatisticsEnabled(bool enabled) { stats::gEnabled.store(enabled, std::memory_order_relaxed); }

bool callStatisticsEnabled() { return stats::gEnabled.load(std::memory_order_relaxed); }

std::string formatCallStatistics(const std::vector<MethodStats>& stats, pid_t pid, bool json) {
    return json ? stats::jsonOf(stats, pid) : stats::textOf(stats, pid);
}

}  // namespace android::hardware::details
