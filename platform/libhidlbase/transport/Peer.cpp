#define LOG_TAG "HwBinder"

#include "Peer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <log/log.h>

#include "RuntimeDirectory.h"

namespace android::hardware::details {

namespace {

// Our control connection to a peer: written as it takes more; the peer never
// writes to it, so anything readable is its end.
class ControlOutHandler : public LoopHandler {
  public:
    ControlOutHandler(PeerHost& host, sp<Peer> peer, std::shared_ptr<Connection> conn)
        : host(host), peer(std::move(peer)), conn(std::move(conn)) {}
    CAMRES_LOOP_HANDLER void onEvent(uint32_t events) override;

  private:
    PeerHost& host;
    sp<Peer> peer;
    std::shared_ptr<Connection> conn;
};


}  // namespace

CAMRES_LOOP_HANDLER void ControlOutHandler::onEvent(uint32_t events) {
    if ((events & EPOLLOUT) != 0) peer->flushControl();
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    char byte;
    const ssize_t n = recv(conn->socket(), &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Data is a protocol fault, the end of file the peer's death: either way
    // the connection, and with it the peer, ends.
    host.peerDied(peer);
}

// ============================================================================
// Peers
// ============================================================================

Peer::Peer(PeerHost& host, std::string name, uint64_t serial) : name(std::move(name)), serial(serial), host(host) {
    // The first thing every control connection says: who we are.
    outbox.push(MsgType::kHello, 0, encode(HelloMsg{HelloKind::kControl, host.selfName()}), nullptr, 0, FdList());
}

sp<BpHwBinder> Peer::importRef(uint64_t id, bool confirmed) {
    sp<BpHwBinder> proxy = imports.importRef(sp<BinderConnection>(this), id, confirmed);
    // Death may have swept the table before this entry was made.
    if (dead.load()) proxy->sendObituary();
    return proxy;
}

void Peer::settleImport(uint64_t id, bool granted) {
    if (sp<BpHwBinder> refused = imports.settle(id, granted); refused != nullptr) refused->sendObituary();
}

void Peer::releaseHandle(uint64_t handle) {
    const uint32_t count = imports.release(handle);
    if (count == 0 || dead.load()) return;
    sendRelease(handle, count);
}

status_t Peer::transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (dead.load()) return DEAD_OBJECT;
    return host.transact(this, handle, code, data, reply, flags);
}

status_t Peer::ensureControl() {
    std::unique_lock<std::mutex> guard(controlLock);
    if (dead.load()) return DEAD_OBJECT;
    if (control != nullptr || retryPending) return OK;
    int err = 0;
    UniqueFd fd = connectTo(host.runtimePath(), name, &err, /*nonBlocking=*/true);
    if (!fd.isValid()) {
        ALOGD("connecting to %s/%s failed: %s", host.runtimePath().c_str(), name.c_str(), std::strerror(err));
        if (meansPeerGone(err)) {
            guard.unlock();
            host.peerDied(this);
            return DEAD_OBJECT;
        }
        // Ours, not the peer's (out of descriptors, its backlog full): what is
        // queued waits, and the loop tries again shortly.
        retryPending = true;
        guard.unlock();
        host.retryLater(this);
        return err == ENOMEM ? NO_MEMORY : -err;
    }
    auto conn = std::make_shared<Connection>(std::move(fd), ConnRole::kControlOut);
    const bool known = readCredentials(conn->socket(), &conn->pid, &conn->uid);
    if (!trustsListener(host.runtimePath(), name, known, conn->pid, conn->uid)) {
        // Whoever holds the manager's socket is not our manager: to us none runs.
        guard.unlock();
        host.peerDied(this);
        return DEAD_OBJECT;
    }
    ALOGD("connected to %s/%s (pid %d, uid %u)", host.runtimePath().c_str(), name.c_str(), static_cast<int>(conn->pid),
          static_cast<unsigned>(conn->uid));
    conn->peer = this;
    control = conn;
    auto handler = std::make_shared<ControlOutHandler>(host, sp<Peer>(this), conn);
    controlHandler = handler;
    flushLocked();
    guard.unlock();
    sp<Peer> self(this);
    EventLoop& loop = host.eventLoop();
    loop.post([&loop, self, conn, handler] {
        uint32_t events = EPOLLIN | EPOLLRDHUP;
        {
            std::lock_guard<std::mutex> g(self->controlLock);
            if (self->control != conn) return;  // died meanwhile
            if (self->writeArmed) events |= EPOLLOUT;
        }
        loop.add(conn->socket(), events, handler);
    });
    return OK;
}

void Peer::flushLocked() {
    if (control == nullptr || dead.load()) return;
    switch (outbox.flush(control->socket())) {
        case Outbox::Flush::kEmpty:
            if (writeArmed) {
                writeArmed = false;
                host.eventLoop().modify(control->socket(), EPOLLIN | EPOLLRDHUP, controlHandler.get());
            }
            break;
        case Outbox::Flush::kBlocked:
            // The peer does not read (stopped, or busy): the loop writes the
            // rest once it does. Nobody waits for that here.
            if (!writeArmed) {
                writeArmed = true;
                host.eventLoop().modify(control->socket(), EPOLLIN | EPOLLRDHUP | EPOLLOUT, controlHandler.get());
            }
            break;
        case Outbox::Flush::kBroken: {
            sp<Peer> self(this);
            PeerHost* h = &host;
            host.eventLoop().post([h, self] { h->peerDied(self); });
            break;
        }
    }
}

void Peer::flushControl() {
    std::lock_guard<std::mutex> guard(controlLock);
    flushLocked();
}

void Peer::sendControl(MsgType type, const std::vector<uint8_t>& head) {
    {
        std::lock_guard<std::mutex> guard(controlLock);
        if (dead.load()) return;
        outbox.push(type, 0, head, nullptr, 0, FdList());
        if (control != nullptr || retryPending) {
            flushLocked();
            return;
        }
    }
    (void)ensureControl();
}

void Peer::sendRelease(uint64_t id, uint32_t count) {
    {
        std::lock_guard<std::mutex> guard(controlLock);
        if (dead.load()) return;
        outbox.pushRelease(id, count);
        if (control != nullptr || retryPending) {
            flushLocked();
            return;
        }
    }
    (void)ensureControl();
}

status_t Peer::sendOneway(uint64_t target, const std::vector<uint8_t>& head, const Parcel& data, uint16_t flags) {
    const size_t charge = onewayCharge(head.size(), data.dataSize());
    // The queue keeps its own descriptors: the parcel may go before they do.
    FdList fds;
    for (int fd : data.fds()) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return errno == ENOMEM ? NO_MEMORY : -errno;
        fds.fds.push_back(copy);
    }
    {
        std::lock_guard<std::mutex> guard(controlLock);
        if (dead.load()) return DEAD_OBJECT;
        if (onewayInFlight + charge > kOnewaySpace) return FAILED_TRANSACTION;
        onewayInFlight += charge;
        outbox.barrier(target);
        outbox.push(MsgType::kTransaction, flags, head, data.data(), data.dataSize(), std::move(fds));
        if (control != nullptr || retryPending) {
            flushLocked();
            return OK;
        }
    }
    (void)ensureControl();
    return OK;
}

void Peer::onewayFinished(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(controlLock);
    onewayInFlight -= std::min<uint64_t>(onewayInFlight, bytes);
}

bool Peer::hasControl() {
    std::lock_guard<std::mutex> guard(controlLock);
    return control != nullptr;
}

pid_t Peer::controlPid() {
    std::lock_guard<std::mutex> guard(controlLock);
    return control != nullptr ? control->pid : 0;
}

std::shared_ptr<Connection> Peer::dropControl() {
    std::lock_guard<std::mutex> guard(controlLock);
    outbox = Outbox();
    controlHandler.reset();
    return std::move(control);
}

void Peer::retryControl() {
    {
        std::lock_guard<std::mutex> guard(controlLock);
        retryPending = false;
    }
    (void)ensureControl();
}

std::shared_ptr<Connection> Peer::takeQuick() {
    int expected = kQuickFull;
    // Sequentially consistent: a waiter's look here pairs with returnCall's
    // read of the waiter count.
    if (!quickState.compare_exchange_strong(expected, kQuickBusy, std::memory_order_seq_cst)) return nullptr;
    std::shared_ptr<Connection> conn = std::move(quick);
    quickState.store(kQuickEmpty, std::memory_order_release);
    return conn;
}

void Peer::drainQuickLocked() {
    for (;;) {
        if (std::shared_ptr<Connection> conn = takeQuick(); conn != nullptr) {
            idleCalls.push_back(std::move(conn));
            return;
        }
        // Busy for a few instructions while a thread puts or takes it.
        if (quickState.load(std::memory_order_seq_cst) != kQuickBusy) return;
        std::this_thread::yield();
    }
}

status_t Peer::takeCall(std::shared_ptr<Connection>* out, bool nested, uint64_t caller,
                        std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Connection> other;
    if (!dead.load()) {
        other = takeQuick();
        if (other != nullptr && other->lastCaller == caller) {
            *out = std::move(other);
            return OK;
        }
    }
    {
        std::unique_lock<std::mutex> guard(callLock);
        // Another thread's: the choice below sees it among the idle (or,
        // the peer dead meanwhile, it closes once the lock is left).
        if (other != nullptr && dead.load()) {
            --openCalls;
        } else if (other != nullptr) {
            idleCalls.push_back(std::move(other));
        }
        for (;;) {
            if (dead.load()) return DEAD_OBJECT;
            // Counted as waiting before the quick slot is looked at: a
            // return that puts a connection there after this looked sees
            // the count and moves it here (see returnCall).
            callWaiters.fetch_add(1, std::memory_order_seq_cst);
            drainQuickLocked();
            if (!idleCalls.empty()) {
                callWaiters.fetch_sub(1, std::memory_order_relaxed);
                auto mine = std::find_if(idleCalls.begin(), idleCalls.end(),
                                         [caller](const auto& c) { return c->lastCaller == caller; });
                if (mine == idleCalls.end()) mine = idleCalls.end() - 1;
                *out = std::move(*mine);
                idleCalls.erase(mine);
                (*out)->lastCaller = caller;
                return OK;
            }
            if (openCalls < kMaxCallConnections || nested) {
                callWaiters.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
            // An unbounded call waits as it always did (a time point of max
            // is no deadline a clock wait can take).
            bool timedOut = false;
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                callFree.wait(guard);
            } else {
                timedOut = callFree.wait_until(guard, deadline) == std::cv_status::timeout;
            }
            callWaiters.fetch_sub(1, std::memory_order_relaxed);
            if (timedOut) return TIMED_OUT;
        }
        ++openCalls;
    }
    int err = 0;
    UniqueFd fd = connectTo(host.runtimePath(), name, &err);
    auto giveBack = [this] {
        std::lock_guard<std::mutex> guard(callLock);
        --openCalls;
        callFree.notify_one();
    };
    if (!fd.isValid()) {
        giveBack();
        ALOGD("opening a call connection to %s/%s failed: %s", host.runtimePath().c_str(), name.c_str(),
              std::strerror(err));
        if (meansPeerGone(err)) {
            host.peerDied(this);
            return DEAD_OBJECT;
        }
        // Ours alone (out of descriptors, say): this call fails and nothing
        // else changes; the next one tries again.
        return err == ENOMEM ? NO_MEMORY : -err;
    }
    auto conn = std::make_shared<Connection>(std::move(fd), ConnRole::kCallOut);
    conn->lastCaller = caller;
    const bool known = readCredentials(conn->socket(), &conn->pid, &conn->uid);
    if (!trustsListener(host.runtimePath(), name, known, conn->pid, conn->uid)) {
        // Another process took the manager's place since we reached it.
        giveBack();
        host.peerDied(this);
        return DEAD_OBJECT;
    }
    conn->peer = this;
    if (sendFrame(conn->socket(), MsgType::kHello, 0, encode(HelloMsg{HelloKind::kCall, host.selfName()}), nullptr, 0,
                  {}) != OK) {
        giveBack();
        return DEAD_OBJECT;
    }
    // A peer that does not answer the offer by the call's deadline leaves
    // the connection half set up: it closes with this call.
    if (const status_t offered = shmChannelEnabled() ? conn->offerShm(deadline) : OK; offered != OK) {
        giveBack();
        return offered;
    }
    *out = std::move(conn);
    return OK;
}

void Peer::returnCall(std::shared_ptr<Connection> conn) {
    if (!conn->isBroken() && !dead.load()) {
        int expected = kQuickEmpty;
        if (quickState.compare_exchange_strong(expected, kQuickBusy, std::memory_order_acquire)) {
            quick = std::move(conn);
            quickState.store(kQuickFull, std::memory_order_seq_cst);
            // Against a waiter that counts itself and then looks at the slot,
            // and against death, which is set before the idle connections
            // close: either side sees the other.
            if (callWaiters.load(std::memory_order_seq_cst) == 0 && !dead.load(std::memory_order_seq_cst)) return;
            {
                std::lock_guard<std::mutex> guard(callLock);
                drainQuickLocked();
                if (!dead.load()) {
                    callFree.notify_one();
                    return;
                }
            }
            closeCalls();
            return;
        }
    }
    std::lock_guard<std::mutex> guard(callLock);
    if (conn->isBroken() || dead.load()) {
        --openCalls;
    } else {
        idleCalls.push_back(std::move(conn));
    }
    if (callWaiters.load(std::memory_order_relaxed) != 0) callFree.notify_one();
}

void Peer::closeCalls() {
    std::vector<std::shared_ptr<Connection>> closing;  // closed after the lock
    {
        std::lock_guard<std::mutex> guard(callLock);
        drainQuickLocked();
        openCalls -= idleCalls.size();
        closing.swap(idleCalls);
    }
    callFree.notify_all();
}

void Peer::addShm(ShmLink* link) {
    std::lock_guard<std::mutex> guard(shmLock);
    if (shmDead) link->markDead();
    shmLinks.push_back(link);
}

void Peer::forgetShm(ShmLink* link) {
    std::lock_guard<std::mutex> guard(shmLock);
    auto it = std::find(shmLinks.begin(), shmLinks.end(), link);
    if (it != shmLinks.end()) shmLinks.erase(it);
}

void Peer::killShm() {
    std::lock_guard<std::mutex> guard(shmLock);
    shmDead = true;
    for (ShmLink* link : shmLinks) link->markDead();
}

}  // namespace android::hardware::details
