#pragma once

// Receive budgets: how much of what other processes send this process holds
// on their behalf, counted here, by the receiver, never by the sender's word.
// A binder driver keeps one receive buffer per process (half of it for
// one-way calls) and a sender whose transaction does not fit is refused; the
// transport keeps the same kind of bound per sending process (by the pid of
// its connections' credentials: a process may speak under several names) and
// for all of them together:
//
// - bytes of messages not whole yet, beyond a small allowance per connection
//   (a small call never touches the budget);
// - bytes of one-way calls received and not yet run;
// - incoming connections.
//
// Beyond a byte budget the reader stops reading that connection (its
// messages stay in the socket, the sender's writes block and in the end fail
// after its send timeout) until the budget has room again; other connections
// go on. A connection beyond the connection budget is closed at its Hello.
// The limits are settings (ReceiveLimits::fromEnvironment).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Wire.h"

namespace android::hardware::details {

class ReceiveQuota;

struct ReceiveLimits {
    // Bytes of messages not whole yet, per sending process and in total.
    size_t peerPartialBytes = 2u << 20;      // CAMRES_RECV_PEER_BYTES
    size_t processPartialBytes = 16u << 20;  // CAMRES_RECV_PROCESS_BYTES
    // Bytes of received one-way calls not yet run, per sending process: a
    // sender keeps its own count of the same space, so a sound one never
    // reaches this.
    size_t peerOnewayBytes = kOnewaySpace;  // CAMRES_ONEWAY_PEER_BYTES
    // Incoming connections per sending process (a client opens up to 16 call
    // connections to a peer, a few more for calls nested in calls).
    size_t peerConnections = 256;  // CAMRES_PEER_CONNECTIONS

    // The defaults, with each setting that is given and sound instead; a bad
    // value is logged and the default kept.
    static ReceiveLimits fromEnvironment();
};

// The budgets of one process.
//
// Thread rule: any thread. Lifetime rule: shared by the quotas it hands out,
// so it outlives every connection that counts against it.
class ReceiveBudget : public std::enable_shared_from_this<ReceiveBudget> {
  public:
    explicit ReceiveBudget(ReceiveLimits limits);

    // A quota for a new incoming connection of process `pid`, counted as one
    // of its connections while the quota lives; null when `pid` has all the
    // connections it may have.
    [[nodiscard]] std::shared_ptr<ReceiveQuota> admitConnection(pid_t pid);

    // Runs `resume` once there may be room again: at once when anything was
    // given back since `generation` (ReceiveQuota::generation, read before
    // the refusal), else at the next give-back. `resume` runs on whichever
    // thread gives back, so it must only hand work on.
    void whenRoom(uint64_t generation, std::function<void()> resume);

    const ReceiveLimits& limits() const { return configured; }

  private:
    friend class ReceiveQuota;
    struct Account {
        size_t partialBytes = 0;
        size_t onewayBytes = 0;
        size_t connections = 0;
    };

    bool reservePartial(pid_t pid, size_t bytes);
    void chargePartial(pid_t pid, size_t bytes);
    void releasePartial(pid_t pid, size_t bytes);
    bool admitOneway(pid_t pid, size_t bytes);
    void releaseOneway(pid_t pid, size_t bytes);
    void dropConnection(pid_t pid);
    // Something was given back: waiting readers may go on.
    void gaveBack();

    const ReceiveLimits configured;
    std::mutex lock;
    std::unordered_map<pid_t, Account> accounts;
    size_t totalPartial = 0;
    std::atomic<uint64_t> releases{0};
    std::atomic<size_t> waiting{0};
    std::vector<std::function<void()>> resumes;  // under lock
};

// One incoming connection's view of the budget: its sender's accounts. Counts
// as one of its sender's connections while it lives.
class ReceiveQuota {
  public:
    ReceiveQuota(std::shared_ptr<ReceiveBudget> budget, pid_t pid) : budget(std::move(budget)), pid(pid) {}
    ~ReceiveQuota() { budget->dropConnection(pid); }
    ReceiveQuota(const ReceiveQuota&) = delete;
    ReceiveQuota& operator=(const ReceiveQuota&) = delete;

    // `bytes` more of a message that is not whole yet; false (nothing taken)
    // when that is beyond the budget.
    [[nodiscard]] bool reserve(size_t bytes) { return budget->reservePartial(pid, bytes); }
    // The same, taken whatever the budget says: a buffer outgrew its
    // reservation by what its growth rounds up.
    void charge(size_t bytes) { budget->chargePartial(pid, bytes); }
    void release(size_t bytes) { budget->releasePartial(pid, bytes); }
    // A one-way call that counts `charge` (onewayCharge) is about to be
    // read: false while its sender's one-way space here is used up.
    [[nodiscard]] bool admitOneway(size_t charge) { return budget->admitOneway(pid, charge); }
    void releaseOneway(size_t charge) { budget->releaseOneway(pid, charge); }
    // Changes whenever anything is given back.
    uint64_t generation() const { return budget->releases.load(); }

  private:
    const std::shared_ptr<ReceiveBudget> budget;
    const pid_t pid;
};

}  // namespace android::hardware::details
