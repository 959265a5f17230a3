#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <hidl/TransactionObserver.h>
#include <utils/Errors.h>

// Figures of every binder call of this process, per interface, method and
// side, kept from the start of the process (or the last reset) whether or not
// anyone reads them. Not part of the device's interface runtime: for tools
// and tests (camres-lshal stats reads them through the process's transport).
//
// A call is counted where the observer seam sees it (hidl/TransactionObserver.h):
// a proxy's call on the client side, a dispatch to an object of this process
// on the server side. A call on an object of this process through its binder
// is counted once, on the server side, with this process as its caller.
namespace android::hardware::details {

// How many callers a method shows by pid before it counts the rest as other.
inline constexpr size_t kTopCallers = 8;

struct NamedCount {
    std::string name;
    uint64_t count = 0;
};

struct CallerCount {
    pid_t pid = 0;
    uint64_t calls = 0;
};

// Latencies from floorNs up to (not including) ceilingNs. The buckets are
// log-scale, four to a doubling (each about 19% wider than the one before).
struct LatencyBucket {
    uint64_t floorNs = 0;
    uint64_t ceilingNs = 0;
    uint64_t calls = 0;
};

// One method of one interface on one side, as a value.
struct MethodStats {
    CallSide side = CallSide::kClient;
    // The request's interface token; empty for requests without one, and
    // "(other)" for the calls of interfaces beyond the table's room.
    std::string interfaceDescriptor;
    uint32_t code = 0;
    // The method's name where the runtime knows it (the base interface's
    // methods), else the code in decimal.
    std::string method;

    // Calls that ended, injected ones included, and calls started but not
    // ended yet (a gauge: a reset keeps it).
    uint64_t calls = 0;
    int64_t inFlight = 0;
    // Calls an injected fault changed (CallEvent::injected). Their latency
    // and outcome are left out of the histogram and the errors.
    uint64_t injected = 0;
    // Failures by transport status (statusToString names; "other" for the
    // rest), and calls whose transport worked but whose reply carries a
    // Status exception (EX_... names), most frequent first.
    std::vector<NamedCount> statusErrors;
    std::vector<NamedCount> exceptions;
    uint64_t errors = 0;  // the sum of both
    uint64_t requestBytes = 0;
    uint64_t replyBytes = 0;
    // The calls without an injected fault by latency: the buckets that hold
    // any, fastest first. Each thread times every call of a method up to the
    // 256th since the reset, then one in eight, which counts for eight: the
    // buckets' sum is near `calls` but not always equal to it.
    std::vector<LatencyBucket> latency;
    // From the histogram: the ceiling of the bucket holding that rank, but
    // never above the largest latency seen. 0 without calls.
    uint64_t p50Ns = 0;
    uint64_t p99Ns = 0;
    uint64_t maxNs = 0;  // of the timed calls
    // Server side: the callers with the most calls (at most kTopCallers,
    // most first) and the calls of all the others. Each thread keeps its
    // first eight callers by pid and counts the rest as other.
    std::vector<CallerCount> topCallers;
    uint64_t otherCallers = 0;
};

// The figures of every method that has had a call since the last reset (or
// is in one), sorted by side, interface and code.
std::vector<MethodStats> callStatistics();

// Starts every count again from zero; calls in flight stay counted as such.
// Calls that end concurrently with the reset may land on either side of it.
void resetCallStatistics();

// Counting on (the default) or off, for this process from the next call on;
// the figures counted so far stay. CAMRES_CALL_STATS=off starts a process
// with it off. What it costs a call is in docs/statistics.md.
void setCallStatisticsEnabled(bool enabled);
bool callStatisticsEnabled();

// The figures as a person reads them (a table per side and interface) or as
// one JSON object {"pid":..,"methods":[..]}.
std::string formatCallStatistics(const std::vector<MethodStats>& stats, pid_t pid, bool json);

// The rank `fraction` (0.5, 0.99) of a histogram as above: the ceiling of
// the bucket that holds it, capped at `maxNs`.
uint64_t latencyPercentileNs(const std::vector<LatencyBucket>& latency, double fraction, uint64_t maxNs);

}  // namespace android::hardware::details
