#pragma once

// The counting side of hidl/CallStatistics.h: what the binder classes call on
// every call, observed or not. No lock, no atomic read-modify-write and no
// allocation once a thread has met a method: a thread finds the interface in
// a small cache of its own by comparing the request's token, the method by
// its code in the interface's table, and counts in cells of its own (one per
// method), which readers add up.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <hidl/CallStatistics.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

#include "observe/CallEvents.h"

namespace android::hardware::details::stats {

inline constexpr int kLatencyBuckets = 2 + 40 * 4;  // under 64 ticks, four a doubling, the rest
inline constexpr size_t kStatusKinds = 20;          // the named failures and "other"
inline constexpr size_t kExceptionKinds = 10;       // the EX_ codes and "other"
inline constexpr size_t kCellCallers = 8;
inline constexpr uint32_t kMaxMethods = 1024;  // per process; later ones are not counted

struct InterfaceCounters;

// One method on one side: what it is, and the index of its cell in every
// thread's shard. Made on its first call and never freed.
struct MethodCounters {
    MethodCounters(InterfaceCounters* i, CallSide s, uint32_t c, uint32_t x) : iface(i), side(s), code(c), index(x) {}
    InterfaceCounters* const iface;
    const CallSide side;
    const uint32_t code;
    const uint32_t index;
};

// The counts of one method by one thread. Only the owning thread writes
// them (a load and a store, no read-modify-write); readers load them.
struct Cell {
    explicit Cell(const MethodCounters* m) : method(m) {}
    const MethodCounters* const method;
    // Calls begun and finished, never reset: the difference is in flight.
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> finished{0};
    // The reset the counts below belong to (gEpoch); the owner clears them
    // when it finds a newer one.
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> started{0};  // since the reset: picks the calls to time
    std::atomic<uint64_t> ended{0};
    std::atomic<uint64_t> requestBytes{0};
    std::atomic<uint64_t> replyBytes{0};
    std::atomic<uint64_t> maxTicks{0};
    std::atomic<uint64_t> injected{0};
    std::atomic<uint64_t> otherCallers{0};
    std::atomic<pid_t> callerPids[kCellCallers] = {};
    std::atomic<uint64_t> callerCalls[kCellCallers] = {};
    std::atomic<uint64_t> latency[kLatencyBuckets] = {};
    std::atomic<uint64_t> statusErrors[kStatusKinds] = {};
    std::atomic<uint64_t> exceptions[kExceptionKinds] = {};
};

// A thread's cells by method index. Kept for the life of the process: a
// thread that ends leaves its counts, and a later thread takes the shard on.
struct Shard {
    std::atomic<Cell*> cells[kMaxMethods] = {};
    std::atomic<bool> inUse{false};
    Shard* next = nullptr;
};

extern std::atomic<bool> gEnabled;
extern std::atomic<uint64_t> gEpoch;
extern bool gTscClock;
extern __attribute__((tls_model("initial-exec"))) thread_local Shard* tShard;

// The cached way to a method: the interface of the thread's cache that
// matches the request, then its code.
MethodCounters* methodOf(const Parcel& request, uint32_t code, CallSide side);
Shard* attachShard();
Cell* newCell(Shard* shard, const MethodCounters* m);
void clearCell(Cell* cell, uint64_t epoch);

// The clock of call latencies: the processor's time-stamp counter where it
// runs at one rate on every core (a third of the cost of a clock_gettime),
// else CLOCK_MONOTONIC nanoseconds. Readers turn ticks into nanoseconds.
inline uint64_t clockTicks() {
#if defined(__x86_64__)
    if (gTscClock) return __rdtsc();
#endif
    return static_cast<uint64_t>(monotonicNowNs());
}

inline void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Bucket of a latency in ticks.
inline int latencyBucket(uint64_t ticks) {
    if (ticks < 64) return 0;
    const int octave = 63 - __builtin_clzll(ticks);
    const int bucket = 1 + (octave - 6) * 4 + static_cast<int>((ticks >> (octave - 2)) & 3);
    return bucket < kLatencyBuckets - 1 ? bucket : kLatencyBuckets - 1;
}

// Reading the clock twice is most of what counting a call costs, so a
// thread times every call of a method only up to this many since the reset,
// and then one in kSampleEvery, which stands for that many in the histogram.
inline constexpr uint64_t kTimeEveryCallUpTo = 256;
inline constexpr uint64_t kSampleEvery = 8;

// One call being counted: its cell (null when it is not), its start and the
// calls its latency stands for (0: not timed).
struct CallMark {
    Cell* cell = nullptr;
    uint64_t startTicks = 0;
    uint64_t weight = 0;
};

// Marks the start of a call of `code` carrying `request`. `timeIt`: time
// it whatever the sampling says (an observed call, slow anyway).
__attribute__((always_inline)) inline CallMark callStarted(const Parcel& request, uint32_t code, CallSide side,
                                                           bool timeIt = false) {
    if (!gEnabled.load(std::memory_order_relaxed)) return {};
    const MethodCounters* m = methodOf(request, code, side);
    if (m->index >= kMaxMethods) return {};
    Shard* shard = tShard != nullptr ? tShard : attachShard();
    if (shard == nullptr) return {};
    Cell* cell = shard->cells[m->index].load(std::memory_order_relaxed);
    if (cell == nullptr && (cell = newCell(shard, m)) == nullptr) return {};
    if (const uint64_t epoch = gEpoch.load(std::memory_order_relaxed);
        cell->epoch.load(std::memory_order_relaxed) != epoch) [[unlikely]] {
        clearCell(cell, epoch);
    }
    bump(cell->begun);
    const uint64_t n = cell->started.load(std::memory_order_relaxed);
    cell->started.store(n + 1, std::memory_order_relaxed);
    if (n < kTimeEveryCallUpTo || timeIt) return {cell, clockTicks(), 1};
    if (n % kSampleEvery == 0) return {cell, clockTicks(), kSampleEvery};
    return {cell, 0, 0};
}

// The exception word at the start of a two-way reply (every reply of an
// interface method starts with its Status record; the EX_ codes are
// negative); 0 when it has none.
inline int32_t replyException(const Parcel* reply) {
    if (reply == nullptr || reply->dataSize() < sizeof(int32_t)) return 0;
    int32_t word;
    std::memcpy(&word, reply->data(), sizeof(word));
    return word < 0 ? word : 0;
}

// The rare parts of an ended call: a failure, an exception or an injected
// fault (counted, and a failure noted in the trace while one is recorded),
// a caller beyond the first slot.
void callEndedUnusually(Cell* cell, uint64_t ticks, uint64_t weight, status_t status, int32_t exception, bool injected);
void countCallerSlow(Cell* cell, pid_t pid);

__attribute__((always_inline)) inline void countLatency(Cell* cell, uint64_t ticks, uint64_t weight) {
    if (weight == 0) return;
    bump(cell->latency[latencyBucket(ticks)], weight);
    if (ticks > cell->maxTicks.load(std::memory_order_relaxed)) cell->maxTicks.store(ticks, std::memory_order_relaxed);
}

// The end of a counted call: `status` as the caller gets it, `reply` the
// reply (null for one-way calls and failures), `callingPid` the caller on
// the server side (0 on the client side).
__attribute__((always_inline)) inline void callEnded(const CallMark& mark, status_t status, const Parcel& request,
                                                     const Parcel* reply, bool injected, pid_t callingPid) {
    Cell* cell = mark.cell;
    if (cell == nullptr) return;
    uint64_t ticks = 0;
    if (mark.weight != 0) {
        const uint64_t now = clockTicks();
        ticks = now > mark.startTicks ? now - mark.startTicks : 0;
    }
    // A reset while the call ran: it ends in the new count.
    if (const uint64_t epoch = gEpoch.load(std::memory_order_relaxed);
        cell->epoch.load(std::memory_order_relaxed) != epoch) [[unlikely]] {
        clearCell(cell, epoch);
    }
    bump(cell->finished);
    bump(cell->ended);
    bump(cell->requestBytes, request.dataSize());
    if (reply != nullptr) bump(cell->replyBytes, reply->dataSize());
    if (callingPid != 0) {
        if (cell->callerPids[0].load(std::memory_order_relaxed) == callingPid) {
            bump(cell->callerCalls[0]);
        } else {
            countCallerSlow(cell, callingPid);
        }
    }
    const int32_t exception = status == OK ? replyException(reply) : 0;
    if (status != OK || exception != 0 || injected) [[unlikely]] {
        callEndedUnusually(cell, ticks, mark.weight, status, exception, injected);
        return;
    }
    countLatency(cell, ticks, mark.weight);
}

// A served two-way call whose end is counted right before its reply goes,
// so that a caller that asks for the count once it has its reply finds the
// call ended. The transport names one for the dispatch it starts (tServed),
// the dispatch fills it in when it counts the call, and the transport ends
// it at the reply's send.
struct ServedCall {
    CallMark mark;
    const Parcel* request = nullptr;
    pid_t callingPid = 0;

    __attribute__((always_inline)) void end(status_t status, const Parcel* reply) {
        if (mark.cell == nullptr) return;
        callEnded(mark, status, *request, status == OK ? reply : nullptr, false, callingPid);
        mark.cell = nullptr;
    }
};

// The transport's ServedCall for the dispatch it is about to start on this
// thread; taken (and cleared) by that dispatch.
extern __attribute__((tls_model("initial-exec"))) thread_local ServedCall* tServed;

}  // namespace android::hardware::details::stats
