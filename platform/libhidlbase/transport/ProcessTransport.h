#pragma once

// The process-wide side of the transport (Mojo's controller, beside the
// per-peer Peer): the declaration of the protocol's state that Transport.cpp
// runs and Startup.cpp brings up. Private to the transport's files.

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hidl/TransportDebug.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/UniqueFd.h>

#include "CallConnection.h"
#include "SocketChannel.h"
#include "EventLoop.h"
#include "ObjectTables.h"
#include "OnewayQueues.h"
#include "Peer.h"
#include "ReceiveBudget.h"
#include "RuntimeDirectory.h"
#include "Wire.h"
#include "observe/CallObservers.h"

namespace android::hardware::details {

using Clock = std::chrono::steady_clock;

// ---- limits -----------------------------------------------------------------

// A peer that stops reading must not block a serving thread for ever.
constexpr int kSendTimeoutSeconds = 10;
// A connection that has not said Hello this long after it was accepted is
// closed, and at most this many may wait for theirs at once (the oldest goes
// first): connections that never introduce themselves hold next to nothing,
// and not for long.
constexpr std::chrono::seconds kHelloTimeout{2};
constexpr size_t kMaxUnintroduced = 64;
// When that many wait, the oldest goes only if it had this long: a client
// that just connected gets the time to say Hello, and accepting pauses until
// the next tick instead.
constexpr std::chrono::milliseconds kHelloGrace{250};
// Room reserved for a transaction's or reply's head: its fixed fields and a
// few objects, written without growing the buffer.
constexpr size_t kHeadReserve = 96;
// The loop's clock: timeouts, retries after a local failure.
constexpr std::chrono::milliseconds kTickPeriod{100};

// A message whose third-party objects are still being claimed: the sender's
// hold goes once every owner has counted us.
struct PendingHold {
    sp<Peer> sender;
    uint64_t token = 0;
    size_t remaining = 0;  // under the claim table's lock
};

// ---- the process's transport -----------------------------------------------

class Transport;

// The transport as its peers see it. A member of the transport rather than
// its base, so that the transport itself has no virtual functions (the loop
// runs its code while the process may be out of descriptors, where the
// sanitizer's dynamic type checks cannot work: EventLoop.h).
class TransportHost final : public PeerHost {
  public:
    explicit TransportHost(Transport& t) : t(t) {}
    const std::string& runtimePath() const override;
    const std::string& selfName() const override;
    EventLoop& eventLoop() override;
    void peerDied(const sp<Peer>& peer) override;
    void retryLater(const sp<Peer>& peer) override;
    status_t transact(Peer* peer, uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) override;

  private:
    Transport& t;
};

// The transport of this process: its address and listening socket, the
// registry of peers, the tables of objects, and its event loop.
//
// Thread rule: any thread; each table has its own mutex, taken one at a time
// and never held while calling out (objects released by a table are dropped
// after its lock, on a pool thread when the loop released them). Lifetime
// rule: one per process, made on first use and never destroyed, since its
// threads use it until the process ends.
class Transport {
  public:
    // Why a transport could not start: the status, and for users the path,
    // the cause and the remedy.
    struct StartError {
        status_t status = OK;
        std::string message;
    };
    // The transport of this process, bound and with its loop running; null
    // and *error when it cannot start.
    static Transport* create(bool asManager, const sp<IBinder>& context, StartError* error);

    RuntimeDirectory runtime;
    std::string name;
    UniqueFd listenFd;
    UniqueFd managerLock;  // the manager's claim on the runtime directory
    pid_t pid = 0;
    sp<IBinder> contextObject;  // set in the manager only
    EventLoop loop;

    // What the peers reach of the transport.
    TransportHost host{*this};
    // One call on the object `handle` of `peer`: the protocol.
    status_t transact(Peer* peer, uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

    // ---- peers ----
    sp<Peer> findOrCreatePeer(const std::string& peerName);
    // The peer an incoming connection speaks for, counted as one of its
    // connections in the same step (forgetIdlePeer drops the peer only while
    // the count is 0, so the two never race into two peers of one process).
    sp<Peer> introducePeer(const std::string& peerName);
    // The live peer of that name, or null.
    sp<Peer> findPeer(const std::string& peerName);
    sp<Peer> findPeerBySerial(uint64_t serial);
    // A peer with its control connection open or opening; null when it is gone.
    sp<Peer> reachPeer(const std::string& peerName);
    void handlePeerDeath(const sp<Peer>& peer);
    void forgetIdlePeer(const sp<Peer>& peer);
    void scheduleRetry(const sp<Peer>& peer);

    // ---- objects ----
    // Records `local` as handed to `to` once more. A peer that died meanwhile
    // (its tables were emptied before or while we added) gets nothing kept.
    uint64_t exportLocal(const sp<IBinder>& local, Peer* to);
    // The object `id` names for `from`: the context object for id 0 in the
    // manager, else only what `from` was handed.
    sp<IBinder> lookupFor(Peer* from, uint64_t id);
    // Drops objects the tables let go: at once on a pool thread, else on one.
    void dropLater(std::vector<sp<IBinder>> objects);
    void reportLocal(const sp<IBinder>& local, BinderReport* out);
    uint64_t addClaim(uint64_t ownerSerial, const std::shared_ptr<PendingHold>& hold) {
        return claims.add(ownerSerial, hold);
    }
    // The owner answered the claim `token` (found: it counted us).
    void completeClaim(uint64_t token, uint64_t ownerSerial, bool found);
    void deliverClaims(std::vector<GrantTable::Outcome>& outcomes);
    void expireGrants(Clock::time_point now);

    // ---- parcels ----
    // Every message that carries a parcel (a call, a one-way call, a reply)
    // goes out through sendParcel: its objects are planned first (kinds,
    // sizes, what the receiver must hold), so that nothing is exported for a
    // message that cannot go; the head's fixed fields are written by
    // `writeFixed(holdToken, emptyObjects, &head)` once the hold is known
    // (with the count of no objects after them when `emptyObjects`), the
    // objects after them otherwise, and `deliver(head, flags)` sends it.
    // Exports and the hold are undone when it does not go. `to` is held by
    // the caller for the send.
    template <typename WriteFixed, typename Deliver>
    status_t sendParcel(Peer* to, const Parcel* parcel, uint16_t flags, WriteFixed&& writeFixed, Deliver&& deliver);
    struct ObjectPlan {
        std::vector<WireBinder> entries;
        std::vector<Peer*> owners;      // of third parties' objects
        std::vector<sp<IBinder>> held;  // what the receiver must answer HoldDone for
        size_t bytes = 0;               // the encoded objects
        bool needsControl = false;      // counts or holds for the receiver
    };
    status_t planObjects(const Parcel& parcel, Peer* to, ObjectPlan* plan);
    // Exports, grants and writes the planned objects onto `head`.
    void writeObjects(const Parcel& parcel, Peer* to, ObjectPlan& plan, std::vector<uint8_t>* head,
                      std::vector<uint64_t>* exported);
    // Reads the objects of a parcel whose data the reader put into `out`
    // already. OK; BAD_VALUE for objects the sender may not name (ids it does
    // not hold, a third party's object without a hold); FAILED_TRANSACTION
    // for bytes that are not a parcel's objects.
    status_t decodeParcel(ByteReader& r, const sp<Peer>& from, Message& msg, const std::shared_ptr<PendingHold>& hold,
                          Parcel* out);
    void undoEncode(Peer* to, const std::vector<uint64_t>& exported, uint64_t holdToken);
    // A transaction or reply with `parcel` on a call connection.
    status_t sendOnCall(Connection* conn, MsgType type, const Parcel* parcel, const std::vector<uint8_t>& head,
                        uint16_t flags);
    status_t sendReply(Connection* conn, status_t status, const Parcel* reply);
    // ---- calls ----
    // Serves one Transaction read from `conn`. False when the connection must
    // close (its framing or its contents were malformed, or it broke).
    bool serveTransaction(Connection* conn, Message& msg);
    // Waits for the reply to the transaction just sent on `conn`, serving
    // calls back into this process meanwhile. The caller holds a ReplyWait
    // from before it sent the transaction. TIMED_OUT at `deadline` (the
    // connection then marked broken); none when it is time_point::max().
    status_t awaitReply(Connection* conn, Parcel* reply, OutgoingCall* observed,
                        std::chrono::steady_clock::time_point deadline);
    // A call for one of our threads waiting in its chain goes to it. True
    // when it was handed over.
    bool handOff(Watch* w, Message& msg);
    // Serves a call read from a pool connection and gives the connection
    // back to the pool.
    void servePoolCall(Watch* w, Message& msg);
    void onPoolEvent(Watch* w);
    // On the loop: reads a call from a pool connection it holds, and hands it
    // to its waiting thread or queues it for the pool.
    void dispatchFromLoop(Watch* w);
    void onSaturatedPoolEvents();

    // ---- one-way calls ----
    void receiveOneway(const sp<Peer>& from, Connection* conn, Message& msg);
    // The claim of `id` by `from` ended: its parked calls run, or are dropped.
    void releaseParked(const sp<Peer>& from, uint64_t id, bool granted);
    // On a pool thread: runs one received one-way call, then gives its space
    // back.
    void runOneway(AsyncCall& call);

    // ---- the loop ----
    void startLoop();
    void onTick();
    void acceptAll();
    void onIncoming(const std::shared_ptr<Connection>& conn, uint32_t events);
    bool handleHello(Connection* conn, Message& msg);
    bool handleControl(const sp<Peer>& peer, Connection* conn, Message& msg);
    void closeLoopConnection(const std::shared_ptr<Connection>& conn);

    // ---- receive budgets (ReceiveBudget.h) ----
    // A connection whose sender is over budget waits, watched only for its
    // end, until the budget has room: a pool connection (its owner calls
    // this and lets go of `w`) or a loop one.
    void pauseCall(Watch* w);
    void pauseLoopConnection(const std::shared_ptr<Connection>& conn);
    // On the loop: watches the paused `conn` for its end (`hungUp`) until its
    // budget has room (`resume`), whichever comes first.
    void watchPaused(const std::shared_ptr<Connection>& conn, std::function<void()> resume,
                     std::function<void()> hungUp);
    // On the loop: a pool connection is done with (it broke or ended).
    void retireCall(Watch* w);
    const std::shared_ptr<ReceiveBudget> budget = std::make_shared<ReceiveBudget>(ReceiveLimits::fromEnvironment());

    std::shared_ptr<LoopHandler> listenHandler;
    std::shared_ptr<LoopHandler> overflowHandler;
    // Loop only: accepting waits (out of descriptors, or too many connections
    // that have not said Hello); it goes on on the tick or when one closes.
    bool acceptPaused = false;
    void resumeAccept() {
        if (!acceptPaused) return;
        acceptPaused = false;
        loop.modify(listenFd.get(), EPOLLIN, listenHandler.get());
    }

  private:
    std::mutex peersLock;
    std::map<std::string, sp<Peer>> peers;
    std::atomic<uint64_t> nextSerial{1};
    std::vector<sp<Peer>> retries;  // under peersLock

    ExportTable exports;
    HoldTable holds;
    ClaimTable<PendingHold> claims;
    GrantTable grants;

    OnewayQueues oneway{[](std::function<void()> work) { pool().post(std::move(work)); },
                        [this](AsyncCall& call) { runOneway(call); }};

    // Loop only: accepted connections that have not said Hello, oldest first.
    std::list<std::shared_ptr<Connection>> unintroduced;
};

inline const std::string& TransportHost::runtimePath() const { return t.runtime.path; }
inline const std::string& TransportHost::selfName() const { return t.name; }
inline EventLoop& TransportHost::eventLoop() { return t.loop; }
inline void TransportHost::peerDied(const sp<Peer>& peer) { t.handlePeerDeath(peer); }
inline void TransportHost::retryLater(const sp<Peer>& peer) { t.scheduleRetry(peer); }
inline status_t TransportHost::transact(Peer* peer, uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags) {
    return t.transact(peer, handle, code, data, reply, flags);
}

// How the transport's start went, once for the process.
struct StartState {
    std::mutex lock;
    std::condition_variable ready;
    bool attempted = false;
    Transport* transport = nullptr;
    Transport::StartError error{NO_INIT, {}};
};
StartState& startState();

// The bytes of a control request and of its answer (Control.cpp).
status_t decodeControlRequest(const Parcel& p, std::string* topic, std::vector<std::string>* args, bool* json);
status_t encodeControlAnswer(status_t status, const std::string& answer, Parcel* reply);

// The running transport, started on first use; null when it cannot start.
Transport* transportOrNull();
// Starts the transport (as the manager: `asManager` with its `context`);
// null and *why when it cannot run here.
Transport* startTransport(bool asManager, const sp<IBinder>& context, status_t* why);

}  // namespace android::hardware::details
