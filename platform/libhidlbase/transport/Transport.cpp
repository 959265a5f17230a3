// The socket transport: carries transactions between processes over
// Unix-domain stream sockets in the runtime directory.
//
// Shape. Every process that uses the transport listens on one socket,
// <runtime dir>/<name> (name "p<pid>-<random>", or "hwservicemanager").
//
// Calls. A thread that calls into process X takes one of a few connections
// of this process to X (at most kMaxCallConnections per peer, opened on
// demand, kept for reuse), sends the transaction and reads its own reply
// from it, so that a small call costs what a socket ping-pong costs. X
// serves those connections on its binder thread pool (EventLoop.h): the
// thread that gets a connection's event reads the transaction, runs it and
// replies on the same connection. While X serves it, a call that X makes
// back into the caller goes over the same connection and is served by the
// waiting caller thread. Every two-way transaction carries the stack of the
// threads that wait for it (process id, thread token and the secret of the
// call it waits in, per level): a call that reaches a process with one of its
// threads on that stack, with the secret of a call that thread waits in now,
// is handed to that thread, whichever connection it came on, so call chains
// through several processes need no free pool thread, and a stack learnt
// from an earlier call reaches nobody.
//
// Shared memory. By default each call connection also gets a shared-memory
// channel right after its Hello (ShmChannel.h): plain messages of a call go
// through its rings and the threads spin briefly, then sleep on a futex,
// instead of paying the socket's wake-ups; everything else, and everything
// about death, stays on the sockets.
//
// Everything else never waits on a peer. Each process keeps one control
// connection to every peer it shares objects with; what goes there waits in
// the peer's outgoing queue (Outbox), which the sending thread or else the
// event loop writes as the socket takes it: reference counts (merged per
// object), grants, claims and their answers, holds, and one-way calls.
// One-way calls to a peer therefore arrive in the order they were sent; the
// receiver runs those for one object one after another on its pool, apart
// from two-way calls, and gives their space back (OnewayDone) as each one
// ends. A sender whose one-way space at a receiver is used up gets
// FAILED_TRANSACTION at once. The end of a control connection, ours or the
// peer's, is how the peer's death is seen; nothing else is taken for it.
//
// Objects. A local object sent to X is exported into X's handle table under
// a random id; X holds a count for each time it received it and gives the
// counts back (Release) when its last proxy goes. Ids are checked against
// the sender's table on every use, so a process can reach only what it was
// handed. A proxy of X's object sent back to X, or to a third process Y, is
// not counted by us: we keep the object's proxy alive (a "hold") until the
// receiver says it has what it needs (HoldDone). Passing a third party's
// object goes by grant and claim (Wire.h).
//
// Where the parts are. This file is the protocol: the registry of peers and
// death, objects on the wire, serving and awaiting calls, one-way delivery,
// the loop's handling of introductions and control messages. Its state is
// declared in ProcessTransport.h and brought up by Startup.cpp. The parts it
// runs on: Wire.h (framing, one encode/decode per message), SocketChannel.h
// (socket I/O and stream reassembly), ShmChannel.h (the rings),
// CallConnection.h (one call connection: socket and ring in send order),
// Peer.h (one other process: control outbox, call pool, imports),
// ObjectTables.h (handles, exports, imports, holds, grants and claims),
// ThreadState.h (per-thread call chains and hand-off), OnewayQueues.h,
// RuntimeDirectory.h (the directory and who may take part), EventLoop.h (the
// loop and the pool), Diagnostics.cpp (what the tools ask). Every
// transaction passes the observers (observe/) through BpHwBinder::transact
// and BHwBinder::transact; the transport carries each call's id and threads
// so that both sides' events pair up.
#define LOG_TAG "HwBinder"

#include "Transport.h"
#include "ProcessTransport.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <hidl/ServiceManagement.h>
#include <hidl/ProcessControl.h>
#include <hidl/TransportDebug.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>
#include <utils/ParseInt.h>

#include "SocketChannel.h"
#include "EventLoop.h"
#include "CallConnection.h"
#include "observe/CallObservers.h"
#include "ObjectTables.h"
#include "OnewayQueues.h"
#include "Peer.h"
#include "RuntimeDirectory.h"
#include "ThreadState.h"
#include "ShmChannel.h"
#include "Wire.h"

namespace android::hardware::details {

namespace {

// The transport the pool's handlers serve; set once when it starts.
std::atomic<Transport*> gServed{nullptr};

// ============================================================================
// Loop handlers
// ============================================================================

class ListenHandler : public LoopHandler {
  public:
    explicit ListenHandler(Transport* t) : t(t) {}
    CAMRES_LOOP_HANDLER void onEvent(uint32_t) override { t->acceptAll(); }

  private:
    Transport* t;
};

// A connection on the loop: accepted and not introduced yet, or a peer's
// control connection.
class IncomingHandler : public LoopHandler {
  public:
    IncomingHandler(Transport* t, std::shared_ptr<Connection> conn) : t(t), conn(std::move(conn)) {}
    CAMRES_LOOP_HANDLER void onEvent(uint32_t events) override { t->onIncoming(conn, events); }

  private:
    Transport* t;
    std::shared_ptr<Connection> conn;
};

// A connection whose sender is over its receive budget: only its end is
// watched, until the budget has room again. Whichever comes first wins.
class PausedReader : public LoopHandler {
  public:
    PausedReader(std::function<void()> resume, std::function<void()> hungUp)
        : resume(std::move(resume)), hungUp(std::move(hungUp)) {}
    CAMRES_LOOP_HANDLER void onEvent(uint32_t) override { finish(false); }
    // On the loop.
    void finish(bool room) {
        if (done) return;
        done = true;
        (room ? resume : hungUp)();
    }

  private:
    const std::function<void()> resume;
    const std::function<void()> hungUp;
    bool done = false;
};

// The pool's set, watched by the loop while every pool thread is busy.
class OverflowHandler : public LoopHandler {
  public:
    explicit OverflowHandler(Transport* t) : t(t) {}
    CAMRES_LOOP_HANDLER void onEvent(uint32_t) override { t->onSaturatedPoolEvents(); }

  private:
    Transport* t;
};

}  // namespace

// ============================================================================
// The registry of peers, and death
// ============================================================================

sp<Peer> Transport::findOrCreatePeer(const std::string& peerName) {
    std::lock_guard<std::mutex> guard(peersLock);
    auto it = peers.find(peerName);
    if (it != peers.end()) return it->second;
    sp<Peer> peer = new Peer(host, peerName, nextSerial.fetch_add(1));
    peers.emplace(peerName, peer);
    return peer;
}

sp<Peer> Transport::introducePeer(const std::string& peerName) {
    std::lock_guard<std::mutex> guard(peersLock);
    auto it = peers.find(peerName);
    if (it == peers.end()) it = peers.emplace(peerName, new Peer(host, peerName, nextSerial.fetch_add(1))).first;
    ++it->second->incoming;
    return it->second;
}

sp<Peer> Transport::findPeer(const std::string& peerName) {
    std::lock_guard<std::mutex> guard(peersLock);
    auto it = peers.find(peerName);
    return it == peers.end() ? nullptr : it->second;
}

sp<Peer> Transport::findPeerBySerial(uint64_t serial) {
    std::lock_guard<std::mutex> guard(peersLock);
    for (const auto& [peerName, peer] : peers) {
        if (peer->serial == serial) return peer;
    }
    return nullptr;
}

sp<Peer> Transport::reachPeer(const std::string& peerName) {
    if (peerName == name) return nullptr;
    sp<Peer> peer = findOrCreatePeer(peerName);
    if (peer->ensureControl() == DEAD_OBJECT) return nullptr;
    return peer;
}

void Transport::scheduleRetry(const sp<Peer>& peer) {
    std::lock_guard<std::mutex> guard(peersLock);
    retries.push_back(peer);
}

// A peer known only from its calls: nothing here depends on its life, so it
// is forgotten with its last connection and learnt again on the next.
void Transport::forgetIdlePeer(const sp<Peer>& peer) {
    std::lock_guard<std::mutex> guard(peersLock);
    if (--peer->incoming != 0 || peer->hasControl() || peer->handles.size() != 0) return;
    auto it = peers.find(peer->name);
    if (it != peers.end() && it->second == peer) peers.erase(it);
}

namespace {

// Every object of a held message is safe on our side: the sender may let go.
void finishHold(const std::shared_ptr<PendingHold>& hold) {
    if (hold->token == 0) return;
    hold->sender->sendControl(MsgType::kHoldDone, encode(HoldDoneMsg{hold->token}));
}

}  // namespace

void Transport::handlePeerDeath(const sp<Peer>& peer) {
    if (peer->dead.exchange(true)) return;
    // Threads waiting in a ring hear of it now, not at their next look at
    // the socket.
    peer->killShm();
    {
        std::lock_guard<std::mutex> guard(peersLock);
        auto it = peers.find(peer->name);
        if (it != peers.end() && it->second == peer) peers.erase(it);
    }
    if (std::shared_ptr<Connection> control = peer->dropControl(); control != nullptr) {
        loop.post([this, control] { loop.remove(control->socket()); });
    }
    peer->closeCalls();

    std::vector<sp<BpHwBinder>> proxies = peer->takeImports();
    // Each proxy tells its recipients once, on a pool thread.
    for (sp<BpHwBinder>& p : proxies) {
        pool().post([p = std::move(p)] { p->sendObituary(); });
    }

    std::vector<sp<IBinder>> released = exports.releaseAll(peer->handles, peer->serial);
    for (sp<IBinder>& b : holds.dropPeer(peer->serial)) released.push_back(std::move(b));
    grants.forgetPeer(peer->serial, peer->name, &released);
    for (const std::shared_ptr<PendingHold>& hold : claims.completeOwner(peer->serial)) finishHold(hold);
    dropLater(std::move(released));
}

void Transport::dropLater(std::vector<sp<IBinder>> objects) {
    if (objects.empty()) return;
    // The last reference may run a destructor, user code: never on the loop.
    if (loop.isLoopThread()) {
        pool().post([objects = std::move(objects)]() mutable { objects.clear(); });
    }
}

// ============================================================================
// Objects, grants and claims
// ============================================================================

uint64_t Transport::exportLocal(const sp<IBinder>& local, Peer* to) {
    const uint64_t id = exports.add(to->handles, to->serial, local);
    // Death sets `dead` before it empties the peer's tables: either it saw
    // this entry, or this sees it dead and takes the entry back.
    if (to->dead.load()) {
        if (sp<IBinder> b = exports.release(to->handles, to->serial, id, 1); b != nullptr) {
            std::vector<sp<IBinder>> released;
            released.push_back(std::move(b));
            dropLater(std::move(released));
        }
    }
    return id;
}

sp<IBinder> Transport::lookupFor(Peer* from, uint64_t id) {
    if (id == 0) return contextObject;
    return from->handles.find(id);
}

void Transport::expireGrants(Clock::time_point now) {
    std::vector<GrantTable::Outcome> refused;
    std::vector<sp<IBinder>> released;
    grants.expire(now, &refused, &released);
    deliverClaims(refused);
    dropLater(std::move(released));
}

void Transport::deliverClaims(std::vector<GrantTable::Outcome>& outcomes) {
    std::vector<sp<IBinder>> released;
    // Settling one claim may back the grants its requester made meanwhile,
    // and so settle the claims of those: they join the list.
    for (size_t i = 0; i < outcomes.size(); ++i) {
        GrantTable::Outcome o = std::move(outcomes[i]);
        sp<Peer> requester = findPeer(o.requester);
        const bool present = requester != nullptr && requester->serial == o.requesterSerial;
        // The answer goes over our control connection to it, and its counts
        // must end when it dies: reach it before counting it.
        const bool found = present && o.object != nullptr && requester->ensureControl() != DEAD_OBJECT;
        if (found) exportLocal(o.object, requester.get());
        grants.back(o.requester, o.id, found ? o.object : nullptr, &outcomes);
        if (o.object != nullptr) released.push_back(std::move(o.object));
        if (!present) continue;  // gone meanwhile: nothing to answer
        requester->sendControl(MsgType::kClaimDone, encode(ClaimDoneMsg{o.replyToken, found}));
        releaseParked(requester, o.id, found);
    }
    outcomes.clear();
    dropLater(std::move(released));
}

void Transport::completeClaim(uint64_t token, uint64_t ownerSerial, bool found) {
    ClaimTable<PendingHold>::Completed done = claims.complete(token, ownerSerial);
    if (!done.known) return;
    if (ownerSerial != 0) {
        if (sp<Peer> owner = findPeerBySerial(ownerSerial); owner != nullptr) owner->settleImport(done.id, found);
    }
    if (done.finished != nullptr) finishHold(done.finished);
}

void Transport::reportLocal(const sp<IBinder>& local, BinderReport* out) {
    out->ownerPid = pid;
    out->threadsBusy = pool().busyThreads();
    out->threadsMax = pool().maxThreads();
    const std::vector<uint64_t> serials = exports.holders(local);
    std::vector<sp<Peer>> holders;
    {
        std::lock_guard<std::mutex> guard(peersLock);
        for (const auto& [peerName, peer] : peers) {
            if (std::find(serials.begin(), serials.end(), peer->serial) != serials.end()) holders.push_back(peer);
        }
    }
    for (const sp<Peer>& peer : holders) {
        pid_t holder = peer->controlPid();
        if (holder == 0) holder = pidOfName(peer->name);
        if (holder > 0) out->clientPids.push_back(holder);
    }
    std::sort(out->clientPids.begin(), out->clientPids.end());
    out->clientPids.erase(std::unique(out->clientPids.begin(), out->clientPids.end()), out->clientPids.end());
}

// ============================================================================
// Parcels on the wire
// ============================================================================

status_t Transport::planObjects(const Parcel& parcel, Peer* to, ObjectPlan* plan) {
    const std::vector<sp<IBinder>>& binders = parcel.binders();
    if (parcel.fds().size() > kMaxFds) return FAILED_TRANSACTION;
    plan->entries.resize(binders.size());
    plan->owners.assign(binders.size(), nullptr);
    plan->bytes = 4;
    for (size_t i = 0; i < binders.size(); ++i) {
        const sp<IBinder>& b = binders[i];
        WireBinder& e = plan->entries[i];
        if (b == nullptr) {
            e.kind = BinderKind::kNull;
        } else if (b->localBinder() != nullptr) {
            e.kind = BinderKind::kSenderOwned;
            plan->needsControl = true;
        } else {
            BpHwBinder* remote = b->remoteBinder();
            auto* owner = remote != nullptr ? dynamic_cast<Peer*>(remote->connection().get()) : nullptr;
            // A binder of no transport (a test double) cannot leave the process.
            if (owner == nullptr) return FAILED_TRANSACTION;
            e.id = remote->handle();
            if (owner == to) {
                e.kind = BinderKind::kReceiverOwned;
            } else {
                e.kind = BinderKind::kThirdParty;
                e.owner = owner->name;
                plan->owners[i] = owner;
            }
            plan->held.push_back(b);
            plan->needsControl = true;
        }
        plan->bytes += encodedBinderSize(e);
    }
    return OK;
}

void Transport::writeObjects(const Parcel& parcel, Peer* to, ObjectPlan& plan, std::vector<uint8_t>* head,
                             std::vector<uint64_t>* exported) {
    const std::vector<sp<IBinder>>& binders = parcel.binders();
    ByteWriter w(head);
    w.put(static_cast<uint32_t>(binders.size()));
    for (size_t i = 0; i < binders.size(); ++i) {
        WireBinder& e = plan.entries[i];
        if (e.kind == BinderKind::kSenderOwned) {
            e.id = exportLocal(binders[i], to);
            exported->push_back(e.id);
        }
        if (e.kind == BinderKind::kThirdParty && e.id != 0) {
            // The owner learns first that `to` may claim the object: the grant
            // is queued before the message that names it, and whichever of the
            // grant and the claim reaches the owner second completes them.
            e.grantToken = randomId();
            plan.owners[i]->sendControl(MsgType::kGrant, encode(GrantMsg{e.id, e.grantToken, to->name}));
        }
        encodeBinder(e, w);
    }
}

template <typename WriteFixed, typename Deliver>
status_t Transport::sendParcel(Peer* to, const Parcel* parcel, uint16_t flags, WriteFixed&& writeFixed,
                               Deliver&& deliver) {
    if (parcel == nullptr || parcel->binders().empty()) {
        // Plain data, as most calls are, or none: nothing to plan, export or
        // take back; the objects' count, 0, goes in the same append as the
        // fixed fields.
        if (parcel != nullptr && parcel->fds().size() > kMaxFds) return FAILED_TRANSACTION;
        ScratchBytes scratch(threadState());
        std::vector<uint8_t>& head = *scratch;
        head.reserve(kHeadReserve + 4);
        writeFixed(0, parcel != nullptr, &head);
        if (head.size() > kMaxHeadSize ||
            head.size() + (parcel != nullptr ? parcel->dataSize() : 0) > kMaxTransactionSize) {
            return FAILED_TRANSACTION;
        }
        return deliver(head, flags);
    }
    ObjectPlan plan;
    if (status_t err = planObjects(*parcel, to, &plan); err != OK) return err;
    uint64_t token = 0;
    if (!plan.held.empty()) {
        token = holds.add(to->serial, std::move(plan.held));
        flags |= kFlagHold;
    }
    ScratchBytes scratch(threadState());
    std::vector<uint8_t>& head = *scratch;
    head.reserve(kHeadReserve + plan.bytes);
    // No objects: their count, 0, is all there is to write, in the same
    // append as the fixed fields.
    const bool emptyObjects = plan.entries.empty();
    writeFixed(token, emptyObjects, &head);
    std::vector<uint64_t> exported;
    status_t status = OK;
    const size_t headSize = head.size() + (!emptyObjects ? plan.bytes : 0);
    if (headSize > kMaxHeadSize || headSize + parcel->dataSize() > kMaxTransactionSize) {
        status = FAILED_TRANSACTION;
    } else if (plan.needsControl && to->ensureControl() == DEAD_OBJECT) {
        // Counts and holds for `to` must end when it dies: watch it first.
        status = DEAD_OBJECT;
    } else {
        if (!emptyObjects) writeObjects(*parcel, to, plan, &head, &exported);
        status = deliver(head, flags);
    }
    if (status != OK) undoEncode(to, exported, token);
    return status;
}

void Transport::undoEncode(Peer* to, const std::vector<uint64_t>& exported, uint64_t holdToken) {
    std::vector<sp<IBinder>> released;
    for (uint64_t id : exported) {
        if (sp<IBinder> b = exports.release(to->handles, to->serial, id, 1); b != nullptr) {
            released.push_back(std::move(b));
        }
    }
    if (holdToken != 0) {
        for (sp<IBinder>& b : holds.drop(holdToken, to->serial)) released.push_back(std::move(b));
    }
    dropLater(std::move(released));
}

status_t Transport::decodeParcel(ByteReader& r, const sp<Peer>& from, Message& msg,
                                 const std::shared_ptr<PendingHold>& hold, Parcel* out) {
    uint32_t count = 0;
    if (!r.get(&count) || count > Parcel::kMaxObjects) return FAILED_TRANSACTION;
    if (count == 0 && msg.fds.fds.empty() && out->binders().empty() && out->fds().empty()) {
        // Plain data, as most calls are: the side tables stay empty.
        if (!r.atEnd()) return FAILED_TRANSACTION;
        if (msg.bulkSize == 0 && out->ipcResize(0) != OK) return FAILED_TRANSACTION;
        out->setDataPosition(0);
        return OK;
    }
    std::vector<sp<IBinder>> binders;
    binders.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        WireBinder e;
        if (!decodeBinder(r, &e)) return FAILED_TRANSACTION;
        const uint64_t id = e.id;
        switch (e.kind) {
            case BinderKind::kNull: binders.push_back(nullptr); break;
            case BinderKind::kSenderOwned: {
                // The sender counted this for us; watch it so that its death
                // reaches the proxy.
                sp<BpHwBinder> proxy = from->importRef(id, /*confirmed=*/true);
                (void)from->ensureControl();
                binders.push_back(proxy);
                break;
            }
            case BinderKind::kReceiverOwned: {
                // Only what the sender holds: the sender keeps its proxy until
                // we answer, so a missing object is a lie (or a guess), not a
                // race.
                sp<IBinder> local = lookupFor(from.get(), id);
                if (local == nullptr) return BAD_VALUE;
                binders.push_back(local);
                break;
            }
            case BinderKind::kThirdParty: {
                const std::string& owner = e.owner;
                if (owner == name) {
                    sp<IBinder> local = lookupFor(from.get(), id);
                    if (local == nullptr) return BAD_VALUE;
                    binders.push_back(local);
                    break;
                }
                // A third-party object must come with a hold: the sender keeps
                // it alive until the owner has counted us.
                if (hold == nullptr) return BAD_VALUE;
                sp<Peer> peer = reachPeer(owner);
                if (peer == nullptr) {
                    // Gone already: the object arrives as a dead proxy.
                    sp<Peer> ghost = new Peer(host, owner, nextSerial.fetch_add(1));
                    ghost->dead = true;
                    binders.push_back(ghost->importRef(id, /*confirmed=*/true));
                    break;
                }
                if (id == 0) {
                    // The manager's context object: everybody's, nothing to claim.
                    binders.push_back(peer->importRef(0, /*confirmed=*/true));
                    break;
                }
                sp<BpHwBinder> proxy = peer->importRef(id, /*confirmed=*/false);
                const uint64_t token = claims.add(peer->serial, hold, id);
                peer->sendControl(MsgType::kClaim, encode(ClaimMsg{id, e.grantToken, token, from->name}));
                if (peer->dead.load()) completeClaim(token, peer->serial, false);
                binders.push_back(proxy);
                break;
            }
        }
    }
    if (!r.atEnd()) return FAILED_TRANSACTION;
    // The data came straight into `out` (or there was none).
    if (msg.bulkSize == 0 && out->ipcResize(0) != OK) return FAILED_TRANSACTION;
    if (binders.empty() && msg.fds.fds.empty() && out->binders().empty() && out->fds().empty()) {
        // Plain data, as most calls are: the side tables stay empty.
        out->setDataPosition(0);
        return OK;
    }
    if (out->ipcSetObjects(std::move(binders), msg.fds.release()) != OK) return FAILED_TRANSACTION;
    return OK;
}

namespace {

// Runs `decode` for a message that may carry a hold, and answers the hold
// once the decoded objects are safe, whatever the decode said.
template <typename Decode>
status_t withHold(Transport* t, const sp<Peer>& from, uint16_t flags, uint64_t holdToken, Decode&& decode) {
    if ((flags & kFlagHold) == 0) return decode(nullptr);
    auto hold = std::make_shared<PendingHold>();
    hold->sender = from;
    hold->token = holdToken;
    // One count for the decode itself, so that the hold cannot finish early.
    const uint64_t self = t->addClaim(0, hold);
    const status_t status = decode(hold);
    t->completeClaim(self, 0, true);
    return status;
}

}  // namespace

status_t Transport::sendOnCall(Connection* conn, MsgType type, const Parcel* parcel, const std::vector<uint8_t>& head,
                               uint16_t flags) {
    static const std::vector<int> kNoFds;
    const bool plain = parcel == nullptr || parcel->binders().empty();
    const status_t status =
            conn->send(type, flags, head, parcel != nullptr ? parcel->data() : nullptr,
                       parcel != nullptr ? parcel->dataSize() : 0, parcel != nullptr ? parcel->fds() : kNoFds, plain);
    if (status == DEAD_OBJECT) conn->markBroken("the peer is gone");
    return status;
}

status_t Transport::sendReply(Connection* conn, status_t status, const Parcel* reply) {
    auto send = [&](status_t s, const Parcel* parcel) {
        return sendParcel(
                conn->peer.get(), parcel, 0,
                [s](uint64_t token, bool emptyObjects, std::vector<uint8_t>* head) {
                    encodeReplyHead(ReplyHead{s, token, currentTid()}, emptyObjects, head);
                },
                [&](const std::vector<uint8_t>& head, uint16_t flags) {
                    return sendOnCall(conn, MsgType::kReply, parcel, head, flags);
                });
    };
    status_t sent = send(status, status == OK ? reply : nullptr);
    if (sent == FAILED_TRANSACTION && status == OK) {
        // The reply cannot go (too big, an object that cannot leave): the
        // caller still gets its one reply, carrying why.
        sent = send(FAILED_TRANSACTION, nullptr);
    }
    if (sent != OK) conn->markBroken("a reply could not be sent");
    return sent;
}

// ============================================================================
// Serving transactions
// ============================================================================

namespace {

// Hands a one-way call that came from another process to its object; the
// observers and the call statistics learn who called. What the dispatch did
// not take of that goes with it, so that no later dispatch on this thread
// mistakes it for its own.
status_t dispatchOneway(IBinder* target, const IncomingCall& from, uint32_t code, const Parcel& data) {
    setIncomingCall(from);
    const status_t status = target->transact(code, data, nullptr, IBinder::FLAG_ONEWAY, nullptr);
    (void)takeIncomingCall();
    return status;
}

}  // namespace

namespace {

// The reply callback a served call's handler gets: its thread's reply state
// and the call's generation, so that it fits in the std::function itself. A
// call made after its call ended (kept by the handler) finds another
// generation and does nothing.
struct ReplyCallback {
    ReplyState* state;
    uint64_t generation;

    void operator()(Parcel& r) const {
        const uint64_t open = ReplyState::wordOf(generation, ReplyState::kOpen);
        if (state->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            uint64_t expected = open;
            if (state->word.compare_exchange_strong(expected, ReplyState::wordOf(generation, ReplyState::kSent),
                                                    std::memory_order_acq_rel)) {
                state->served->end(OK, &r);
                (void)state->transport->sendReply(state->conn, OK, &r);
            }
            return;
        }
        // Another thread's reply waits for the serving thread, which may be
        // using the connection for a nested call right now.
        std::lock_guard<std::mutex> guard(state->lock);
        uint64_t expected = open;
        if (!state->word.compare_exchange_strong(expected, ReplyState::wordOf(generation, ReplyState::kCopying),
                                                 std::memory_order_acq_rel)) {
            return;
        }
        auto copy = std::make_unique<Parcel>();
        const bool copied = copy->copyFrom(r) == OK;
        if (copied) state->deferred = std::move(copy);
        state->word.store(ReplyState::wordOf(generation, copied ? ReplyState::kDeferred : ReplyState::kOpen),
                          std::memory_order_release);
    }
};
static_assert(sizeof(ReplyCallback) <= 16 && std::is_trivially_copyable_v<ReplyCallback>,
              "kept inside the std::function, with no allocation");

}  // namespace

bool Transport::serveTransaction(Connection* conn, Message& msg) {
    ByteReader r(msg.head.data(), msg.head.size());
    ThreadState& ts = threadState();
    Frame& frame = ts.nextFrame();
    TransactionHead head;
    // Decoded into the frame's own stack, whose memory stays for the next call.
    head.stack.swap(frame.stack);
    const bool headOk = decodeHead(r, &head);
    head.stack.swap(frame.stack);
    // One-way calls come on control connections only.
    if (!headOk || (msg.flags & kFlagOneway) != 0) return false;
    const sp<Peer>& peer = conn->peer;
    if (msg.ownBulk == nullptr) msg.ownBulk = std::make_unique<Parcel>();
    Parcel& data = *msg.ownBulk;
    // The request's objects and descriptors go with the call, though the
    // message (and its parcel's memory) is read into again.
    struct Release {
        Parcel& data;
        ~Release() { data.freeData(); }
    } release{data};
    const status_t decoded =
            withHold(this, peer, msg.flags, head.holdToken,
                     [&](const std::shared_ptr<PendingHold>& hold) { return decodeParcel(r, peer, msg, hold, &data); });
    // Objects the sender does not hold fail this call; a message that is not
    // one closes the connection.
    if (decoded == BAD_VALUE) return sendReply(conn, BAD_VALUE, nullptr) == OK;
    if (decoded != OK) return false;

    if (head.code == kControlTransaction) {
        // Answered by the transport for the tools, whatever the target.
        std::string topic, answer;
        std::vector<std::string> args;
        bool json = false;
        if (decodeControlRequest(data, &topic, &args, &json) != OK) return sendReply(conn, BAD_VALUE, nullptr) == OK;
        const status_t answered = answerControlRequest(conn->uid, topic, args, json, &answer);
        Parcel reply;
        if (encodeControlAnswer(answered, answer, &reply) != OK) return sendReply(conn, NO_MEMORY, nullptr) == OK;
        return sendReply(conn, OK, &reply) == OK;
    }
    sp<IBinder> binder = lookupFor(peer.get(), head.target);
    if (binder == nullptr) return sendReply(conn, DEAD_OBJECT, nullptr) == OK;
    if (head.code == kReportTransaction) {
        // Answered by the transport itself, never by the object: the object
        // may be busy, and what is asked is what only the transport knows.
        BinderReport report;
        reportLocal(binder, &report);
        // The thread answering is not one the asker wants to count.
        if (Pool::isPoolThread() && report.threadsBusy > 0) --report.threadsBusy;
        const std::vector<uint8_t> bytes = encode(report);
        Parcel reply;
        if (reply.write(bytes.data(), bytes.size()) != OK) return sendReply(conn, NO_MEMORY, nullptr) == OK;
        return sendReply(conn, OK, &reply) == OK;
    }

    IPCThreadState* ipc = IPCThreadState::self();
    const long long identity = ipc->setCallingIdentity(conn->pid, conn->uid);
    ReplyState* state = frame.reply;
    state->transport = this;
    state->conn = conn;
    frame.conn = conn;
    frame.peer = peer.get();
    frame.generation = ReplyState::generationOf(state->word.load(std::memory_order_relaxed));
    ts.enterFrame();
    // The frame's kept reply parcel, taken out for the call: what its objects'
    // destructors do when they go at the end (a call, a call served while
    // that waits) finds the slot empty instead of this parcel half cleared.
    struct KeptReply {
        Frame& frame;
        std::unique_ptr<Parcel> parcel;
        ~KeptReply() {
            if (parcel->dataSize() > ThreadState::kKeptScratchBytes) return;
            parcel->freeData();
            if (frame.replyParcel == nullptr) frame.replyParcel = std::move(parcel);
        }
    } kept{frame, frame.replyParcel != nullptr ? std::move(frame.replyParcel) : std::make_unique<Parcel>()};
    Parcel& reply = *kept.parcel;
    // Counted as ended right before the reply goes (below or by the reply
    // callback), not after the handler returns: by then the caller may
    // have its reply and ask for the count.
    stats::ServedCall served;
    state->served = &served;
    stats::tServed = &served;
    // The reply state stands in for BHwBinder's reply gate (transactIncoming).
    const status_t status = transactIncoming(binder.get(), IncomingCall{head.callId, conn->pid, head.callerTid},
                                             head.code, data, &reply, ReplyCallback{state, frame.generation});
    // Exactly one reply goes: the one sent already, one another thread left,
    // or the handler's as it stands (a handler that failed, or returned OK
    // without replying, still owes the caller exactly one reply).
    const uint64_t generation = frame.generation;
    for (;;) {
        uint64_t word = state->word.load(std::memory_order_acquire);
        if (ReplyState::phaseOf(word) == ReplyState::kCopying) {
            // Another thread puts its reply in: it holds the lock until it is done.
            std::lock_guard<std::mutex> guard(state->lock);
            word = state->word.load(std::memory_order_acquire);
        }
        if (ReplyState::phaseOf(word) == ReplyState::kSent) break;
        if (ReplyState::phaseOf(word) == ReplyState::kDeferred) {
            const std::unique_ptr<Parcel> deferred = std::move(state->deferred);
            served.end(OK, deferred.get());
            (void)sendReply(conn, OK, deferred.get());
            break;
        }
        if (state->word.compare_exchange_strong(word, ReplyState::wordOf(generation, ReplyState::kSent),
                                                std::memory_order_acq_rel)) {
            served.end(status, &reply);
            (void)sendReply(conn, status == OK ? OK : status, &reply);
            break;
        }
    }
    // The call is over: later replies find the next generation.
    state->word.store(ReplyState::wordOf(generation + 1, ReplyState::kOpen), std::memory_order_release);
    ts.leaveFrame();
    ipc->restoreCallingIdentity(identity);
    return !conn->isBroken();
}

bool Transport::handOff(Watch* w, Message& msg) {
    // The innermost of our threads on the stack waits deepest in the chain:
    // the call is its to serve. A head that is not one is left to the
    // serving thread's decode to refuse.
    StackEntry ours;
    if (!findInnermostEntry(msg.head.data(), msg.head.size(), pid, &ours)) return false;
    return handToWaitingThread(ours.thread, ours.secret, w, msg);
}

void Transport::servePoolCall(Watch* w, Message& msg) {
    const std::shared_ptr<Connection> conn = w->conn;
    const int fd = conn->socket();
    // A crowded pool: the ring says parked while the call runs, so that its
    // caller sleeps rather than spins, and its next call, with a Kick, waits
    // its turn in the set instead of finding this thread still here.
    auto serve = [&](Message& call) {
        if (conn->shm != nullptr && pool().crowded()) (void)conn->park();
        return serveTransaction(conn.get(), call);
    };
    bool keep = serve(msg);
    ScratchMessage scratch(threadState());
    Message& next = *scratch;
    for (;;) {
        // Bytes a peer sent ahead of our reply: their event came while we
        // held the connection, so they are served before it goes back.
        while (keep && conn->hasPending()) {
            const RecvResult got = conn->receive(CallWait::kNow, &next);
            if (got == RecvResult::kAgain) break;
            if (got == RecvResult::kThrottled) {
                pauseCall(w);
                return;
            }
            if (got != RecvResult::kMessage || next.type != MsgType::kTransaction) {
                keep = false;
                break;
            }
            if (handOff(w, next)) return;
            keep = serve(next);
        }
        if (!keep || conn->isBroken()) break;
        RecvResult got;
        if (pool().beginLinger()) {
            // Calls that keep coming on this connection: wait for the next
            // one here for a moment (the socket's read timeout) while another
            // thread watches the set.
            if (conn->shm == nullptr) pool().quiet(fd, w);
            got = conn->receive(CallWait::kLinger, &next);
            pool().endLinger();
        } else if (conn->shm == nullptr && pool().tryRearm(fd, w)) {
            // Nothing came on the socket since the call was read: the next
            // call's bytes are the set's event.
            return;
        } else {
            // A ring's caller that found us parked left a Kick on the socket:
            // read here, so that kicks do not pile up unread.
            Pool::look(w);
            got = conn->receive(CallWait::kNow, &next);
        }
        if (got == RecvResult::kThrottled) {
            pauseCall(w);
            return;
        }
        if (got == RecvResult::kAgain) {
            if (!conn->park()) continue;
            if (pool().tryRearm(fd, w)) return;
            continue;  // an event came meanwhile: read again
        }
        if (got != RecvResult::kMessage || next.type != MsgType::kTransaction) break;
        pool().becameBusy();
        if (handOff(w, next)) return;
        keep = serve(next);
    }
    pool().remove(fd, w);
    if (conn->peer != nullptr) forgetIdlePeer(conn->peer);
    // A descriptor is free again: accepting may go on.
    loop.post([this] { resumeAccept(); });
}

void Transport::onPoolEvent(Watch* w) {
    const std::shared_ptr<Connection> conn = w->conn;
    ScratchMessage scratch(threadState());
    Message& msg = *scratch;
    RecvResult got;
    for (;;) {
        Pool::look(w);
        got = conn->receive(CallWait::kNow, &msg);
        if (got != RecvResult::kAgain) break;
        if (!conn->park()) continue;
        if (pool().tryRearm(conn->socket(), w)) return;
    }
    if (got == RecvResult::kThrottled) {
        pauseCall(w);
        return;
    }
    if (got == RecvResult::kMessage && msg.type == MsgType::kTransaction) {
        if (handOff(w, msg)) return;
        servePoolCall(w, msg);
        return;
    }
    conn->markBroken("a call connection sent what is not a call");
    pool().remove(conn->socket(), w);
    if (conn->peer != nullptr) forgetIdlePeer(conn->peer);
}

void Transport::dispatchFromLoop(Watch* w) {
    const std::shared_ptr<Connection> conn = w->conn;
    Message msg;
    RecvResult got;
    do {
        Pool::look(w);
    } while ((got = conn->receive(CallWait::kNow, &msg)) == RecvResult::kAgain && !conn->park());
    if (got == RecvResult::kAgain) {
        // Read to the end: the count tells whether more came since.
        if (!pool().tryRearm(conn->socket(), w)) pool().rearm(conn->socket(), w);
    } else if (got == RecvResult::kThrottled) {
        pauseCall(w);
    } else if (got == RecvResult::kMessage && msg.type == MsgType::kTransaction) {
        if (!handOff(w, msg)) pool().postCall(w, std::move(msg));
    } else {
        pool().remove(conn->socket(), w);
        if (conn->peer != nullptr) forgetIdlePeer(conn->peer);
    }
}

void Transport::onSaturatedPoolEvents() {
    // Every pool thread is busy: calls meant for threads waiting in their
    // chains are handed to them from here; the rest wait for a pool thread.
    while (pool().isSaturated()) {
        Watch* w = pool().takeEventNow();
        if (w == nullptr) break;
        dispatchFromLoop(w);
    }
    if (pool().isSaturated()) {
        loop.modify(pool().epollDescriptor(), EPOLLIN | EPOLLONESHOT, overflowHandler.get());
    }
}

namespace {

// One line per call that reached its deadline.
[[gnu::cold]] void logTimedOut(uint32_t code, pid_t pid, int64_t boundNs, const char* what) {
    ALOGW("call %u to pid %d failed with TIMED_OUT at its deadline of %lld ms: %s", code, static_cast<int>(pid),
          static_cast<long long>(boundNs / 1'000'000), what);
}

// A call whose deadline passed: its reply may still come, so the connection
// is done with (its holder closes it) rather than left to hand that reply to
// the next call.
status_t timedOut(Connection* conn) {
    conn->markBroken("no reply came within the call's deadline");
    return TIMED_OUT;
}

}  // namespace

status_t Transport::awaitReply(Connection* conn, Parcel* reply, OutgoingCall* observed,
                               std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = deadline != Clock::time_point::max();
    ThreadState& ts = threadState();
    // The reply's data goes straight into the caller's parcel.
    // Calls nested in this one wait for replies of their own on the same
    // connection: each puts back the target it found.
    std::optional<Parcel> local;
    Parcel* target = reply != nullptr ? reply : &local.emplace();
    Parcel* const outer = conn->reader.currentReplyTarget();
    conn->reader.setReplyTarget(target);
    // Blocked in a read of the connection until the callee says the call goes
    // on (Forwarded): from then on calls of the chain may come on other
    // connections and be handed to us, so we wait on our wake-up too. The
    // callee says so before it passes the call on, so before any of those can
    // come; a plain read costs no more than a raw socket's.
    bool interruptible = false;
    ScratchMessage scratch(ts);
    Message& msg = *scratch;
    auto wait = [&]() -> status_t {
        for (;;) {
            // Calls of our chain handed to us from other connections.
            while (ts.inboxed.load(std::memory_order_acquire)) {
                Handoff h;
                {
                    std::lock_guard<std::mutex> guard(ts.lock);
                    if (ts.inbox.empty()) {
                        ts.inboxed.store(false, std::memory_order_relaxed);
                        break;
                    }
                    h = std::move(ts.inbox.front());
                    ts.inbox.pop_front();
                    if (ts.inbox.empty()) ts.inboxed.store(false, std::memory_order_relaxed);
                }
                h.watch->acquire();
                servePoolCall(h.watch, h.message);
            }
            // A ring wait ends for a call handed to us as well (poke).
            if (interruptible && conn->shm == nullptr && !conn->reader.hasBuffered()) {
                pollfd fds[2] = {{conn->socket(), POLLIN, 0}, {ts.wakeFd.get(), POLLIN, 0}};
                const int n = poll(fds, 2, bounded ? pollMsUntil(deadline) : -1);
                if (n == 0) return timedOut(conn);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    conn->markBroken("waiting for a reply failed");
                    return FAILED_TRANSACTION;
                }
                if ((fds[1].revents & POLLIN) != 0) {
                    uint64_t count;
                    (void)!read(ts.wakeFd.get(), &count, sizeof(count));
                }
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) == 0) continue;
            }
            const RecvResult got = conn->receive(CallWait::kBlock, &msg, deadline);
            if (got == RecvResult::kClosed) {
                conn->markBroken("the peer closed the connection");
                return DEAD_OBJECT;
            }
            // A serving connection reads with a timeout (it may be held by a
            // thread that waits for the next call): only the time ran out.
            // Else a call was handed to us, or the call's deadline passed.
            if (got == RecvResult::kAgain) {
                if (bounded && Clock::now() >= deadline) return timedOut(conn);
                continue;
            }
            if (got != RecvResult::kMessage) {
                conn->markBroken("the reply was not a message");
                return FAILED_TRANSACTION;
            }
            if (msg.type == MsgType::kForwarded) {
                // Calls of the chain may now come while every pool thread is
                // busy: the loop must stand in for them at once.
                if (!interruptible) pool().beginChainWait();
                interruptible = true;
                continue;
            }
            if (msg.type == MsgType::kTransaction) {
                // A call back into this process made while serving ours.
                if (!serveTransaction(conn, msg)) {
                    conn->markBroken("a call back could not be served");
                    return FAILED_TRANSACTION;
                }
                continue;
            }
            if (msg.type != MsgType::kReply) {
                conn->markBroken("a message that is neither a reply nor a call");
                return FAILED_TRANSACTION;
            }
            ByteReader r(msg.head.data(), msg.head.size());
            ReplyHead head;
            if (!decodeHead(r, &head)) {
                conn->markBroken("a reply head that is not one");
                return FAILED_TRANSACTION;
            }
            if (observed != nullptr) observed->servingTid = head.serverTid;
            if (head.status != OK) {
                if (!r.atEnd() || msg.bulkSize != 0) conn->markBroken("a failed reply with a body");
                return head.status;
            }
            const status_t decoded = withHold(this, conn->peer, msg.flags, head.holdToken,
                                              [&](const std::shared_ptr<PendingHold>& hold) {
                                                  return decodeParcel(r, conn->peer, msg, hold, target);
                                              });
            if (decoded != OK) {
                conn->markBroken("a reply whose objects are not a parcel's");
                return FAILED_TRANSACTION;
            }
            return OK;
        }
    };
    const status_t status = wait();
    if (interruptible) pool().endChainWait();
    conn->reader.setReplyTarget(outer);
    return status;
}

status_t Transport::transact(Peer* peer, uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags) {
    // The proxy's observed call, if any, gives the call's id; the reply says
    // which thread served it.
    OutgoingCall* observed = currentOutgoingCall();
    const uint64_t callId = observed != nullptr ? observed->callId : newCallId();
    if ((flags & IBinder::FLAG_ONEWAY) != 0) {
        // Queued behind what we sent this peer before (a Claim for this very
        // proxy, say): never waits for the peer.
        if (observed != nullptr) observed->servingPid = peer->controlPid();
        return sendParcel(
                peer, &data, kFlagOneway,
                [&](uint64_t token, bool emptyObjects, std::vector<uint8_t>* head) {
                    encodeTransactionHead(handle, code, token, callId, currentTid(), {}, nullptr, emptyObjects, head);
                },
                [&](const std::vector<uint8_t>& head, uint16_t wireFlags) {
                    return peer->sendOneway(handle, head, data, wireFlags);
                });
    }

    ThreadState& ts = threadState();
    // The call's deadline (hidl/CallDeadline.h), from before anything of it
    // waits. A control request has none: its callers bound it themselves
    // (hidl/ProcessControl.h).
    const int64_t boundNs = code != kControlTransaction ? ts.callTimeoutNs : 0;
    const std::chrono::steady_clock::time_point deadline =
            boundNs == 0 ? std::chrono::steady_clock::time_point::max()
                         : std::chrono::steady_clock::now() + std::chrono::nanoseconds(boundNs);
    // A proxy that came from a third process carries calls once the owner
    // has counted us: before that, the owner would refuse them.
    if (code != kControlTransaction) {
        if (status_t err = peer->awaitConfirmed(handle, deadline); err != OK) {
            if (err == TIMED_OUT)
                logTimedOut(code, peer->controlPid(), boundNs, "its owner did not confirm our handle");
            return err;
        }
    }
    if (status_t err = ts.prepareToWait(); err != OK) return err;

    Connection* conn = nullptr;
    std::shared_ptr<Connection> own;
    static const std::vector<StackEntry> kNoStack;
    // Only this thread sends the replies of its frames, so what it reads of
    // them here cannot change meanwhile.
    Frame* const served = ts.serving() ? &ts.innermost() : nullptr;
    const std::vector<StackEntry>& outer = served != nullptr ? served->stack : kNoStack;
    if (served != nullptr && served->peer == peer && served->replyPending()) conn = served->conn;
    if (conn == nullptr && served != nullptr && !served->forwarded) {
        // This call passes the chain on: its caller may now get calls of the
        // chain on other connections, and waits so that they can reach it.
        served->forwarded = true;
        if (served->replyPending()) (void)served->conn->send(MsgType::kForwarded, 0, {}, nullptr, 0, {}, true);
    }
    if (conn == nullptr) {
        // A thread inside a call never waits for a free connection: the
        // threads holding them may be waiting for this very thread.
        const bool nested =
                served != nullptr || std::find(ts.held.begin(), ts.held.end(), peer->serial) != ts.held.end();
        if (status_t err = peer->takeCall(&own, nested, ts.token, deadline); err != OK) {
            if (err == TIMED_OUT)
                logTimedOut(code, peer->controlPid(), boundNs,
                            "it gave no connection in time (all were busy, or it did not answer a new one)");
            return err;
        }
        ts.held.push_back(peer->serial);
        conn = own.get();
    }
    if (observed != nullptr) observed->servingPid = conn->pid;
    status_t status;
    {
        ReplyWait waiting(ts, conn->shm.get());
        const StackEntry self{pid, ts.token, waiting.secret()};
        status = sendParcel(
                peer, &data, 0,
                [&](uint64_t token, bool emptyObjects, std::vector<uint8_t>* head) {
                    encodeTransactionHead(handle, code, token, callId, currentTid(), outer, &self, emptyObjects, head);
                },
                [&](const std::vector<uint8_t>& head, uint16_t wireFlags) {
                    return sendOnCall(conn, MsgType::kTransaction, &data, head, wireFlags);
                });
        if (status == OK) status = awaitReply(conn, reply, observed, deadline);
    }
    if (status == TIMED_OUT && conn->isBroken()) [[unlikely]] {
        logTimedOut(code, conn->pid, boundNs, "no reply came; its connection is closed, so a late reply is dropped");
    }
    if (own != nullptr) {
        ts.held.erase(std::find(ts.held.begin(), ts.held.end(), peer->serial));
        peer->returnCall(std::move(own));
    }
    return status;
}

// ============================================================================
// One-way calls
// ============================================================================

namespace {

// A one-way call is done with (run, dropped or refused): its space goes back,
// ours first, as the sender may send the next one as soon as it hears.
void giveBackOneway(const sp<Peer>& from, OnewayCharge& space, size_t charge) {
    space.reset();
    from->sendControl(MsgType::kOnewayDone, encode(OnewayDoneMsg{1, charge}));
}

}  // namespace

void Transport::receiveOneway(const sp<Peer>& from, Connection* conn, Message& msg) {
    const size_t charge = onewayCharge(msg.head.size(), msg.bulkSize);
    ByteReader r(msg.head.data(), msg.head.size());
    TransactionHead head;
    std::unique_ptr<Parcel> data = msg.ownBulk != nullptr ? std::move(msg.ownBulk) : std::make_unique<Parcel>();
    const bool decoded = decodeHead(r, &head) &&
                         withHold(this, from, msg.flags, head.holdToken, [&](const std::shared_ptr<PendingHold>& hold) {
                             return decodeParcel(r, from, msg, hold, data.get());
                         }) == OK;
    // A call that cannot be delivered is dropped (a one-way call has nobody to
    // tell), and its space given back.
    if (!decoded || head.code == kReportTransaction || head.code == kControlTransaction) {
        giveBackOneway(from, msg.oneway, charge);
        return;
    }
    AsyncCall call;
    call.from = from;
    call.pid = conn->pid;
    call.uid = conn->uid;
    call.tid = head.callerTid;
    call.callId = head.callId;
    call.code = head.code;
    call.data = std::move(data);
    call.charge = charge;
    call.space = std::move(msg.oneway);
    sp<IBinder> target = lookupFor(from.get(), head.target);
    if (target == nullptr) {
        // The sender claimed this object just before (the claim came first on
        // this connection) and its grant is not here yet: the call waits for
        // the outcome, in order. Claims settle on the loop, as this runs.
        if (grants.isClaiming(from->serial, head.target)) {
            oneway.park(from->serial, head.target, std::move(call));
            return;
        }
        giveBackOneway(from, call.space, charge);
        return;
    }
    call.target = std::move(target);
    oneway.enqueue(std::move(call));
}

void Transport::releaseParked(const sp<Peer>& from, uint64_t id, bool granted) {
    const sp<IBinder> target = granted ? from->handles.find(id) : nullptr;
    for (AsyncCall& call : oneway.release(from->serial, id, target)) giveBackOneway(call.from, call.space, call.charge);
}

void Transport::runOneway(AsyncCall& call) {
    IPCThreadState* ipc = IPCThreadState::self();
    const long long identity = ipc->setCallingIdentity(call.pid, call.uid);
    (void)dispatchOneway(call.target.get(), IncomingCall{call.callId, call.pid, call.tid}, call.code, *call.data);
    ipc->restoreCallingIdentity(identity);
    giveBackOneway(call.from, call.space, call.charge);
}

// ============================================================================
// The loop: accepting, introductions, control messages, time
// ============================================================================

namespace {

void poolCall(Watch* w) {
    if (Transport* t = gServed.load(); t != nullptr) t->onPoolEvent(w);
}

void poolBacklog(Watch* w, Message msg) {
    if (Transport* t = gServed.load(); t != nullptr) t->servePoolCall(w, msg);
}

void poolSaturated() {
    Transport* t = gServed.load();
    if (t != nullptr) t->loop.modify(pool().epollDescriptor(), EPOLLIN | EPOLLONESHOT, t->overflowHandler.get());
}

}  // namespace

void Transport::startLoop() {
    listenHandler = std::make_shared<ListenHandler>(this);
    overflowHandler = std::make_shared<OverflowHandler>(this);
    gServed.store(this);
    pool().setHandlers(poolCall, poolBacklog, poolSaturated);
    loop.post([this] {
        loop.add(listenFd.get(), EPOLLIN, listenHandler);
        loop.add(pool().epollDescriptor(), EPOLLIN | EPOLLONESHOT, overflowHandler);
    });
}

void Transport::onTick() {
    const Clock::time_point now = Clock::now();
    // Connections that never introduced themselves.
    while (!unintroduced.empty() && now - unintroduced.front()->since >= kHelloTimeout) {
        closeLoopConnection(unintroduced.front());
    }
    if (acceptPaused) {
        resumeAccept();
        acceptAll();
    }
    std::vector<sp<Peer>> again;
    {
        std::lock_guard<std::mutex> guard(peersLock);
        again.swap(retries);
    }
    for (const sp<Peer>& peer : again) peer->retryControl();
    expireGrants(now);
}

void Transport::acceptAll() {
    for (;;) {
        UniqueFd accepted(accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted.isValid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the pending connection stays in the
                // backlog, the listener is left alone until one is free again
                // (or the next tick), so nobody spins on it meanwhile.
                acceptPaused = true;
                loop.modify(listenFd.get(), 0, listenHandler.get());
            }
            return;
        }
        const int fd = accepted.get();
        auto conn = std::make_shared<Connection>(std::move(accepted), ConnRole::kIncoming);
        if (!readCredentials(fd, &conn->pid, &conn->uid)) continue;
        // A private directory keeps others out by itself. A shared one's mode
        // is only the first gate: the peer's own credentials must show its
        // owner, our uid or a member of the group, so a socket or directory
        // opened wider, or a process that passes file modes by, gets no further.
        if (!runtime.admits(fd, conn->uid)) continue;
        const timeval timeout{kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        conn->reader.setHelloOnly(true);
        conn->since = Clock::now();
        unintroduced.push_back(conn);
        loop.add(fd, EPOLLIN | EPOLLRDHUP, std::make_shared<IncomingHandler>(this, conn));
        // A client says Hello as it connects: most often it is here already.
        onIncoming(conn, EPOLLIN);
        if (unintroduced.size() < kMaxUnintroduced) continue;
        // Too many that have not said who they are: the oldest goes if it had
        // its time, else accepting waits a little.
        if (conn->since - unintroduced.front()->since >= kHelloGrace) {
            closeLoopConnection(unintroduced.front());
            continue;
        }
        acceptPaused = true;
        loop.modify(listenFd.get(), 0, listenHandler.get());
        return;
    }
}

void Transport::closeLoopConnection(const std::shared_ptr<Connection>& conn) {
    const std::shared_ptr<Connection> held = conn;  // the caller's reference may be in `unintroduced`
    loop.remove(held->socket());
    if (held->role == ConnRole::kIncoming) unintroduced.remove(held);
    if (held->peer != nullptr) {
        // The end of a peer's control connection is its death.
        if (held->role == ConnRole::kControlIn) {
            handlePeerDeath(held->peer);
        } else {
            forgetIdlePeer(held->peer);
        }
    }
    // A descriptor is free again: accepting may go on.
    resumeAccept();
}

void Transport::onIncoming(const std::shared_ptr<Connection>& conn, uint32_t events) {
    for (;;) {
        Message msg;
        const RecvResult got = conn->reader.receive(conn->socket(), false, &msg);
        if (got == RecvResult::kAgain) return;
        if (got == RecvResult::kThrottled) {
            pauseLoopConnection(conn);
            return;
        }
        if (got != RecvResult::kMessage) {
            closeLoopConnection(conn);
            return;
        }
        if (conn->role == ConnRole::kIncoming) {
            if (!handleHello(conn.get(), msg)) {
                closeLoopConnection(conn);
                return;
            }
            unintroduced.remove(conn);
            if (conn->role == ConnRole::kCallIn) {
                // Its calls are the pool's from now on. A pool thread that
                // waits on it for the next call gives up after kLinger.
                const timeval linger{0, static_cast<suseconds_t>(kLinger.count())};
                setsockopt(conn->socket(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof(linger));
                loop.remove(conn->socket());
                const bool early = conn->reader.hasBuffered();
                Watch* w = pool().watch(conn->socket(), conn, /*armed=*/!early);
                // The first call came with the Hello, so its event will not:
                // it goes to its waiting thread or the pool from here.
                if (w != nullptr && early) dispatchFromLoop(w);
                return;
            }
            continue;
        }
        if (!handleControl(conn->peer, conn.get(), msg)) {
            closeLoopConnection(conn);
            return;
        }
    }
}

namespace {

// At most once a second: a process that keeps opening connections must not
// flood the log either.
void warnConnectionsFull(pid_t pid, size_t limit) {
    static std::atomic<int64_t> lastSecond{-1};
    const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    if (lastSecond.exchange(now) == now) return;
    ALOGW("refused a connection from pid %d: it has %zu connections to this process already "
          "(CAMRES_PEER_CONNECTIONS)",
          pid, limit);
}

}  // namespace

void Transport::watchPaused(const std::shared_ptr<Connection>& conn, std::function<void()> resume,
                            std::function<void()> hungUp) {
    auto paused = std::make_shared<PausedReader>(std::move(resume), std::move(hungUp));
    loop.add(conn->socket(), EPOLLRDHUP, paused);
    budget->whenRoom(conn->reader.refusedAt(), [this, paused] { loop.post([paused] { paused->finish(true); }); });
}

void Transport::pauseCall(Watch* w) {
    w->release();  // the loop holds it from here
    loop.post([this, w] {
        w->acquire();
        const std::shared_ptr<Connection> conn = w->conn;
        const int fd = conn->socket();
        watchPaused(
                conn,
                [this, w, fd] {
                    loop.remove(fd);
                    pool().rearm(fd, w);
                },
                [this, w, fd, conn] {
                    loop.remove(fd);
                    conn->markBroken("its sender hung up while over its receive budget");
                    retireCall(w);
                });
    });
}

void Transport::pauseLoopConnection(const std::shared_ptr<Connection>& conn) {
    const int fd = conn->socket();
    loop.remove(fd);
    watchPaused(
            conn,
            [this, conn, fd] {
                loop.remove(fd);
                loop.add(fd, EPOLLIN | EPOLLRDHUP, std::make_shared<IncomingHandler>(this, conn));
                onIncoming(conn, EPOLLIN);
            },
            // What it sent can never be whole now.
            [this, conn] { closeLoopConnection(conn); });
}

void Transport::retireCall(Watch* w) {
    const std::shared_ptr<Connection> conn = w->conn;
    pool().remove(conn->socket(), w);
    if (conn->peer != nullptr) forgetIdlePeer(conn->peer);
    resumeAccept();
}

bool Transport::handleHello(Connection* conn, Message& msg) {
    HelloMsg hello;
    if (msg.type != MsgType::kHello || !msg.fds.fds.empty() || msg.bulkSize != 0 ||
        !decode(msg.head.data(), msg.head.size(), &hello)) {
        return false;
    }
    const std::string& peerName = hello.name;
    if (peerName == name) return false;
    // A process name carries its pid, and the manager's name belongs to the
    // process that listens at the manager's address: a peer cannot speak for
    // another one (and so cannot, say, give back another one's references).
    if (peerName == kServiceManagerName) {
        sp<Peer> manager = reachPeer(peerName);
        if (manager == nullptr || manager->controlPid() != conn->pid) return false;
    } else {
        const std::string expected = processName(conn->pid);
        if (peerName.compare(0, expected.size(), expected) != 0) return false;
    }
    // Counted against its sender's budgets from now on; a sender with all
    // the connections it may have gets no more.
    std::shared_ptr<ReceiveQuota> quota = budget->admitConnection(conn->pid);
    if (quota == nullptr) {
        warnConnectionsFull(conn->pid, budget->limits().peerConnections);
        return false;
    }
    conn->reader.setQuota(std::move(quota));
    conn->peer = introducePeer(peerName);
    conn->role = hello.kind == HelloKind::kControl ? ConnRole::kControlIn : ConnRole::kCallIn;
    conn->reader.setHelloOnly(false);
    return true;
}

bool Transport::handleControl(const sp<Peer>& peer, Connection* conn, Message& msg) {
    if (msg.type == MsgType::kTransaction) {
        if ((msg.flags & kFlagOneway) == 0) return false;  // two-way calls come on call connections
        receiveOneway(peer, conn, msg);
        return true;
    }
    const uint8_t* p = msg.head.data();
    const size_t n = msg.head.size();
    if (!msg.fds.fds.empty() || msg.bulkSize != 0) return false;
    switch (msg.type) {
        case MsgType::kGrant: {
            GrantMsg m;
            if (!decode(p, n, &m)) return false;
            // A peer can pass on only what it holds itself, or claims right now
            // (the grant of its own claim may still be unread on another
            // connection): its grant then waits for that claim. A grant of an
            // id it was never handed is dropped, and so is the claim that
            // follows.
            sp<IBinder> object = peer->handles.find(m.id);
            if (object == nullptr && !grants.isClaiming(peer->serial, m.id)) return true;
            // What waits unclaimed counts against the process that granted it,
            // except the manager's grants: it passes services on to whoever
            // asks, naming the client it let in, so what a client leaves
            // unclaimed counts against that client.
            pid_t charged = conn->pid;
            if (peer->name == kServiceManagerName) {
                if (const pid_t receiver = pidOfName(m.receiver); receiver != 0) charged = receiver;
            }
            std::vector<GrantTable::Outcome> ready;
            const auto now = Clock::now();
            (void)grants.grant(m.token, charged, peer->name, m.receiver, m.id, std::move(object), now, &ready);
            deliverClaims(ready);
            return true;
        }
        case MsgType::kClaim: {
            ClaimMsg m;
            if (!decode(p, n, &m)) return false;
            // A peer that holds the object, or is claiming it itself, may be
            // about to grant it: its claimant waits out the grant lifetime. A
            // claim naming anyone else waits only briefly, as its introducer
            // may simply not have been read yet (it has a connection of its
            // own here, perhaps not accepted yet).
            sp<Peer> introducer = findPeer(m.introducer);
            const bool vouched = introducer != nullptr &&
                                 (introducer->handles.holds(m.id) || grants.isClaiming(introducer->serial, m.id));
            std::vector<GrantTable::Outcome> ready;
            // Counted against the process (its names are cheap): beyond its
            // bound it is refused at once, and nobody else is.
            grants.claim(m.grantToken, conn->pid, peer->serial, peer->name, m.introducer, m.id, m.replyToken,
                         Clock::now(), vouched, &ready);
            deliverClaims(ready);
            return true;
        }
        case MsgType::kClaimDone: {
            ClaimDoneMsg m;
            if (!decode(p, n, &m)) return false;
            completeClaim(m.replyToken, peer->serial, m.found);
            return true;
        }
        case MsgType::kRelease: {
            ReleaseMsg m;
            if (!decode(p, n, &m)) return false;
            std::vector<sp<IBinder>> released;
            if (sp<IBinder> b = exports.release(peer->handles, peer->serial, m.id, m.count); b != nullptr) {
                released.push_back(std::move(b));
            }
            dropLater(std::move(released));
            return true;
        }
        case MsgType::kHoldDone: {
            HoldDoneMsg m;
            if (!decode(p, n, &m)) return false;
            dropLater(holds.drop(m.token, peer->serial));
            return true;
        }
        case MsgType::kOnewayDone: {
            OnewayDoneMsg m;
            if (!decode(p, n, &m)) return false;
            peer->onewayFinished(m.bytes);
            return true;
        }
        default: return false;
    }
}

}  // namespace android::hardware::details
