#pragma once

// The library's side of the transaction observers (hidl/TransactionObserver.h):
// what the binder classes and the transport call on each transaction.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include <hidl/TransactionObserver.h>

namespace android::hardware::details {

// Observers installed; read with one relaxed load per event.
extern std::atomic<int> gObserverCount;
inline bool callsObserved() { return gObserverCount.load(std::memory_order_relaxed) != 0; }

// A fresh call id: unique within the process, and across processes with
// overwhelming likelihood (a random start per thread). No lock, no atomic.
uint64_t newCallId();

// This thread's kernel thread id, read once per thread.
pid_t currentTid();

// ---- client side: what a proxy's call tells the transport and back ----
// BpHwBinder::transact opens one for each call it observes; the transport
// takes the call id from it for the wire and fills in who served the call.
// Calls nested in a call (served while it waits) open their own and put the
// outer one back.
struct OutgoingCall {
    uint64_t callId = 0;
    pid_t servingPid = 0;
    pid_t servingTid = 0;
};
class OutgoingCallScope {
  public:
    explicit OutgoingCallScope(OutgoingCall* call);
    ~OutgoingCallScope();
    OutgoingCallScope(const OutgoingCallScope&) = delete;
    OutgoingCallScope& operator=(const OutgoingCallScope&) = delete;

  private:
    OutgoingCall* outer;
};
// The call this thread is sending right now, when it is observed; null
// otherwise (the transport then makes its own id with newCallId()).
OutgoingCall* currentOutgoingCall();

// ---- server side: what the transport tells BHwBinder::transact ----
// Set by the transport on the serving thread right before it hands an
// incoming call to the object; taken (and cleared) by BHwBinder::transact,
// so that a call the handler makes on a local object is seen as a call of
// this process. A dispatch without one is a call from within this process.
struct IncomingCall {
    uint64_t callId = 0;
    pid_t callingPid = 0;
    pid_t callingTid = 0;
};
void setIncomingCall(const IncomingCall& call);
// The incoming call set for this dispatch, cleared; callId 0 when none.
IncomingCall takeIncomingCall();

// transactIncoming (a transport's way into a local object) is declared in
// hwbinder/Binder.h, which befriends it.

}  // namespace android::hardware::details
