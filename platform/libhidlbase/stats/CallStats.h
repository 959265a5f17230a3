#pragma once

// The counting side of hidl/CallStatistics.h: what the binder classes call on
// every call, observed or not. No lock and no allocation once a thread has
// met a method: a thread finds its interface in a small cache of its own by
// comparing the request's token, the method by its code in the interface's
// table, and counts with relaxed atomics of that method.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <hidl/CallStatistics.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace android::hardware::details::stats {

inline constexpr size_t kStatusKinds = 20;     // the named failures and "other"
inline constexpr size_t kExceptionKinds = 10;  // the EX_ codes and "other"

struct CallerSlot {
    std::atomic<pid_t> pid{0};  // 0: free
    std::atomic<uint64_t> calls{0};
};

struct InterfaceCounters;

// One method on one side. Made on the first call of it and never freed: a
// thread may hold it in its cache at any time.
struct alignas(64) MethodCounters {
    MethodCounters(InterfaceCounters* i, CallSide s, uint32_t c) : iface(i), side(s), code(c) {}

    // What every call touches, on one line.
    std::atomic<int64_t> inFlight{0};
    std::atomic<uint64_t> requestBytes{0};
    std::atomic<uint64_t> replyBytes{0};
    std::atomic<uint64_t> maxNs{0};
    std::atomic<uint64_t> injected{0};
    std::atomic<uint64_t> otherCallers{0};
    InterfaceCounters* const iface;
    const CallSide side;
    const uint32_t code;

    alignas(64) std::atomic<uint64_t> latency[kLatencyBuckets];
    std::atomic<uint64_t> statusErrors[kStatusKinds];
    std::atomic<uint64_t> exceptions[kExceptionKinds];
    CallerSlot callers[kCallerSlots];
};

// The cached way to a method: the interface of the thread's cache that
// matches the request, then its code.
MethodCounters* methodOf(const Parcel& request, uint32_t code, CallSide side);

// Bucket of a latency (hidl/CallStatistics.h).
inline int latencyBucket(uint64_t ns) {
    if (ns < 64) return 0;
    const int octave = 63 - __builtin_clzll(ns);
    const int bucket = 1 + (octave - 6) * 4 + static_cast<int>((ns >> (octave - 2)) & 3);
    return bucket < kLatencyBuckets - 1 ? bucket : kLatencyBuckets - 1;
}

inline void callStarted(MethodCounters* m) { m->inFlight.fetch_add(1, std::memory_order_relaxed); }

// The exception word at the start of a two-way reply (every reply of an
// interface method starts with its Status record); 0 when it has none.
inline int32_t replyException(const Parcel* reply) {
    if (reply == nullptr || reply->dataSize() < sizeof(int32_t)) return 0;
    int32_t word;
    std::memcpy(&word, reply->data(), sizeof(word));
    return word;
}

inline void countLatency(MethodCounters* m, int64_t elapsedNs) {
    const uint64_t ns = elapsedNs > 0 ? static_cast<uint64_t>(elapsedNs) : 0;
    m->latency[latencyBucket(ns)].fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = m->maxNs.load(std::memory_order_relaxed);
    while (ns > seen && !m->maxNs.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

// The rare parts of an ended call: a failure, an exception or an injected
// fault (counted, and a failure noted in the trace while one is recorded),
// a caller to count.
void callEndedUnusually(MethodCounters* m, int64_t elapsedNs, status_t status, int32_t exception, bool injected);
void countCaller(MethodCounters* m, pid_t pid);

// One ended call: `status` as the caller gets it, `reply` the reply (null
// for one-way calls and failures), `callingPid` the caller on the server
// side (0 on the client side).
inline void callEnded(MethodCounters* m, int64_t elapsedNs, status_t status, const Parcel& request, const Parcel* reply,
                      bool injected, pid_t callingPid) {
    m->inFlight.fetch_sub(1, std::memory_order_relaxed);
    m->requestBytes.fetch_add(request.dataSize(), std::memory_order_relaxed);
    if (reply != nullptr) m->replyBytes.fetch_add(reply->dataSize(), std::memory_order_relaxed);
    if (callingPid != 0) countCaller(m, callingPid);
    const int32_t exception = status == OK ? replyException(reply) : 0;
    if (status != OK || exception != 0 || injected) [[unlikely]] {
        callEndedUnusually(m, elapsedNs, status, exception, injected);
        return;
    }
    countLatency(m, elapsedNs);
}

}  // namespace android::hardware::details::stats
