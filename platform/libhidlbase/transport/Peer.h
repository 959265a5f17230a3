#pragma once

// One other process as this process's transport sees it (Mojo's per-peer
// channel, beside the process-wide protocol in Transport.cpp): the proxies of
// its objects (imports) and the handles of ours it holds, our control
// connection to it with what waits to be sent there, and our pool of call
// connections to it. The protocol itself (what a call writes, how a reply is
// waited for) is the host's: the peer reaches it through PeerHost alone.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

#include "CallConnection.h"
#include "SocketChannel.h"
#include "EventLoop.h"
#include "ObjectTables.h"
#include "ShmChannel.h"
#include "Wire.h"

namespace android::hardware::details {

// Call connections this process keeps to one peer: about as many threads as
// call it at once. More threads queue for one (a nested call never does: it
// opens one more), so descriptors grow with peers, not with threads x peers.
constexpr size_t kMaxCallConnections = 16;

class Peer;

// What a peer needs of the process's transport.
class PeerHost {
  public:
    virtual const std::string& runtimePath() const = 0;
    // This process's own socket name, which its Hellos say.
    virtual const std::string& selfName() const = 0;
    virtual EventLoop& eventLoop() = 0;
    // The peer is gone (its control connection ended, or its socket is).
    virtual void peerDied(const sp<Peer>& peer) = 0;
    // Opening the control connection failed locally: try again on a tick.
    virtual void retryLater(const sp<Peer>& peer) = 0;
    // One call on the peer's object `handle`: the protocol. The caller holds
    // the peer for the call.
    virtual status_t transact(Peer* peer, uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags) = 0;

  protected:
    ~PeerHost() = default;
};

// One other process, as seen from here: the proxies of its objects, the
// handles of ours it holds, our connections to it and what waits to be sent.
//
// Thread rule: any thread. Lifetime rule: reference counted; held by the
// registry while the process is known to live, by every proxy of its objects
// and by the connections that speak for it. Death is final: a process that
// comes back is a new peer.
class Peer : public BinderConnection {
  public:
    Peer(PeerHost& host, std::string name, uint64_t serial);

    status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
    void releaseHandle(uint64_t handle) override;

    // The proxy of the peer's object `id`, made if none lives, with one more
    // count that the peer holds for us. `confirmed`: the peer counted us
    // already (it sent its own object); otherwise the count is being claimed
    // (Claim) and the proxy carries no call until the peer confirms it.
    sp<BpHwBinder> importRef(uint64_t id, bool confirmed);
    // The peer answered the claim of a count for `id`: granted or refused.
    void settleImport(uint64_t id, bool granted);
    // Waits until calls on `id` may go: OK, or DEAD_OBJECT when its claim was
    // refused or the peer died.
    [[nodiscard]] status_t awaitConfirmed(uint64_t id, std::chrono::steady_clock::time_point deadline) {
        return imports.awaitConfirmed(id, deadline);
    }
    // Death: every live proxy of the peer's objects; the imports are gone.
    [[nodiscard]] std::vector<sp<BpHwBinder>> takeImports() { return imports.takeAll(); }

    // ---- the outgoing queue (never blocks) ----
    // Opens the control connection (without waiting) unless it is open or
    // opening. OK; DEAD_OBJECT when the peer is gone; a local error status
    // (descriptors, memory) when it cannot be opened now: it is tried again
    // shortly, and what is queued waits.
    [[nodiscard]] status_t ensureControl();
    // Queues a control message. Best effort: to a dead peer it is lost.
    void sendControl(MsgType type, const std::vector<uint8_t>& head);
    void sendRelease(uint64_t id, uint32_t count);
    // Queues a one-way call to `target`. FAILED_TRANSACTION when the space
    // for our pending one-way calls at the peer is used up; DEAD_OBJECT
    // once it is gone.
    [[nodiscard]] status_t sendOneway(uint64_t target, const std::vector<uint8_t>& head, const Parcel& data,
                                      uint16_t flags);
    // The peer finished one-way calls of ours worth `bytes`.
    void onewayFinished(uint64_t bytes);
    // On the loop: the control connection may take more.
    void flushControl();
    bool hasControl();
    // The pid of the process that answered our control connection; 0 when
    // there is none.
    pid_t controlPid();
    // Called on death: what is queued goes, the connection closes.
    [[nodiscard]] std::shared_ptr<Connection> dropControl();
    // On the loop tick: opens a control connection that failed locally.
    void retryControl();

    // ---- call connections ----
    // A connection for a two-way call; waits for one while all are busy
    // (`nested`: never waits, opens one more), until `deadline` (TIMED_OUT).
    // OK; DEAD_OBJECT when the peer is gone; a local error otherwise (the
    // peer is left as it is).
    [[nodiscard]] status_t takeCall(std::shared_ptr<Connection>* out, bool nested, uint64_t caller,
                                    std::chrono::steady_clock::time_point deadline);
    void returnCall(std::shared_ptr<Connection> conn);
    void closeCalls();
    // Shared-memory channels of connections with this peer: its death ends
    // every wait on them at once.
    void addShm(ShmLink* link);
    void forgetShm(ShmLink* link);
    void killShm();

    const std::string name;
    const uint64_t serial;
    std::atomic<bool> dead{false};
    // Incoming connections that speak for this peer.
    std::atomic<int> incoming{0};
    // Our objects that this peer may use.
    HandleTable handles;

  private:
    // Writes what the socket takes; caller holds controlLock.
    void flushLocked();

    PeerHost& host;
    ImportTable imports;

    std::mutex controlLock;
    std::shared_ptr<Connection> control;
    std::shared_ptr<LoopHandler> controlHandler;
    Outbox outbox;
    bool writeArmed = false;    // the loop watches for room
    bool retryPending = false;  // a local failure: the loop tries again
    size_t onewayInFlight = 0;

    std::mutex shmLock;
    std::vector<ShmLink*> shmLinks;
    bool shmDead = false;

    // Moves the connection of the quick slot into idleCalls; caller holds callLock.
    void drainQuickLocked();
    // The quick slot's connection when it is free and there; null otherwise.
    std::shared_ptr<Connection> takeQuick();

    std::mutex callLock;
    std::condition_variable callFree;
    // Threads in callFree.wait: a return wakes only when there are. Written
    // under callLock, read without it by a return through the quick slot.
    std::atomic<size_t> callWaiters{0};
    std::vector<std::shared_ptr<Connection>> idleCalls;
    size_t openCalls = 0;
    // One idle connection kept apart from idleCalls, put and taken without
    // callLock: a thread that calls this peer again and again takes no mutex.
    // `quickState` owns `quick`: whoever moves it from kQuickEmpty or
    // kQuickFull to kQuickBusy may touch `quick`, then sets the other.
    static constexpr int kQuickEmpty = 0;
    static constexpr int kQuickBusy = 1;
    static constexpr int kQuickFull = 2;
    std::atomic<int> quickState{kQuickEmpty};
    std::shared_ptr<Connection> quick;
};

}  // namespace android::hardware::details
