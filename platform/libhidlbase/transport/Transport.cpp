// The socket transport: carries transactions between processes over
// Unix-domain SOCK_SEQPACKET sockets in the runtime directory.
//
// Shape. Every process that uses the transport listens on one socket,
// <runtime dir>/<name> (name "p<pid>-<random>", or "hwservicemanager"). A
// thread that calls into process X uses a connection of its own to X and
// reads its reply from it itself. X serves each such connection on a reader
// thread of its own, blocked in recvmsg on it (so a call costs what a socket
// ping-pong costs), while a gate lets no more transactions run at once than
// the pool size allows; beyond kMaxConnectionThreads connections, and for
// everything else (the listener, control connections, death notices), an
// epoll set served by the pool threads takes over. While
// X serves a two-way call, a call that X makes back into the caller's process
// goes over the same connection and is served by the waiting caller thread
// (a nested call), so no pool is needed for it. Besides, each process keeps
// one "control" connection to every peer it shares objects with: reference
// counts and acknowledgements travel on it, and its end of file is how the
// peer's death is seen.
//
// Objects. A local object sent to X is exported under an id that is never
// reused; X holds a count for each time it received it and gives the counts
// back (Release) when its last proxy goes. A proxy of X's object sent back to
// X, or to a third process Y, is not counted by us: we keep the object's
// proxy alive (a "hold") until the receiver says it has what it needs
// (HoldDone). A receiver of a third-party object first has the owner count
// it (Acquire / AcquireDone) and only then lets the sender's hold go, so the
// object cannot vanish in between.
//
// Wire framing: Wire.h. Sockets and records: Channel.h. Object tables:
// ObjectTables.h. The epoll set, posted work and the serving gate:
// EventLoop.h. This file is the protocol: peers, transactions, replies,
// reference counts and death.
#include "Transport.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hidl/TransportDebug.h>

#include "Channel.h"
#include "EventLoop.h"
#include "ObjectTables.h"
#include "PoolWork.h"
#include "Wire.h"

namespace android::hardware::detail {

namespace {
class Peer;
}  // namespace

// ============================================================================
// Connections
// ============================================================================


enum class ConnRole {
    kCallOut,     // a thread's own connection to a peer
    kControlOut,  // this process's control connection to a peer
    kIncoming,    // accepted from a peer, served on the pool
};

struct Connection {
    Connection(int fd, ConnRole role) : fd(fd), role(role) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int fd;
    const ConnRole role;
    // Read by one thread at a time: the owning thread (kCallOut), the pool
    // thread that holds the connection's one-shot event (kIncoming), or the
    // thread waiting on it for a nested reply.
    Receiver rx;
    // Writers of a control connection are many threads.
    std::mutex writeLock;
    sp<Peer> peer;
    pid_t pid = 0;  // the other end's credentials, from SO_PEERCRED
    uid_t uid = 0;
    bool helloDone = false;  // kIncoming: the first message was a Hello
    bool isControl = false;  // kIncoming: the peer's control connection
    bool broken = false;     // owner thread only: framing failed, close it
    // The object the last transaction on this connection went to: the next
    // one usually goes there too, and then needs no look-up in the shared
    // export table. Weak, so that it keeps nothing alive.
    uint64_t cachedTarget = ~uint64_t{0};
    wp<IBinder> cachedBinder;
};

namespace {

// ============================================================================
// Limits
// ============================================================================

// A peer that stops reading must not block a pool thread for ever.
constexpr int kSendTimeoutSeconds = 10;
// Incoming call connections served by reader threads of their own; more are
// served by the pool's epoll set, so that many connections cannot make us
// start unbounded numbers of threads.
constexpr int kMaxConnectionThreads = 256;

// ============================================================================
// Per-thread state
// ============================================================================

// What a thread needs to send the one reply of a transaction it serves.
struct ReplyState {
    std::mutex lock;
    bool sent = false;
    bool closed = false;
};

// A two-way transaction this thread serves right now. Calls back into the
// caller's process go over its connection while no reply has gone out.
struct Frame {
    Connection* conn;
    Peer* peer;
    std::shared_ptr<ReplyState> reply;
};

struct ThreadState {
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> calls;  // peer serial -> own connection
    std::vector<Frame> frames;
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

// ============================================================================
// The transport: identity, peers, exports, holds
// ============================================================================

class Transport;
Transport* transportOrNull();

// One other process, as seen from here: the proxies of its objects, and our
// control connection to it.
//
// Thread rule: any thread. Lifetime rule: reference counted; held by the
// registry while the process is known to live, by every proxy of its objects
// and by the connections that speak for it. Death is final: a process that
// comes back is a new peer.
class Peer : public BinderConnection {
  public:
    Peer(std::string name, uint64_t serial) : name(std::move(name)), serial(serial) {}

    status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) override;
    void releaseHandle(uint64_t handle) override;

    // The proxy of the peer's object `id`, made if none lives, with one more
    // count that the peer holds for us. `confirmed`: the peer counted us
    // already (it sent its own object); otherwise the count is being claimed
    // (Acquire) and the proxy carries no call until the peer confirms it.
    sp<BpHwBinder> importRef(uint64_t id, bool confirmed);
    // The peer answered the claim of a count for `id`: granted or refused.
    void settleImport(uint64_t id, bool granted);
    // Waits until calls on `id` may go: OK, or DEAD_OBJECT when its claim was
    // refused or the peer died.
    status_t awaitConfirmed(uint64_t id);
    // Opens the control connection if it is not open; DEAD_OBJECT when the
    // peer cannot be reached (it is then dead).
    status_t ensureControl();
    bool hasControl() {
        std::lock_guard<std::mutex> guard(controlLock);
        return control != nullptr;
    }
    // The pid of the process that answered our control connection; 0 when
    // there is none.
    pid_t controlPid() {
        std::lock_guard<std::mutex> guard(controlLock);
        return control != nullptr ? control->pid : 0;
    }
    // Best effort: a control message to a dying peer is simply lost.
    void sendControl(MsgType type, const std::vector<uint8_t>& payload);

    const std::string name;
    const uint64_t serial;
    std::atomic<bool> dead{false};
    // Incoming connections that speak for this peer.
    std::atomic<int> incoming{0};
    // Our objects that this peer may use.
    HandleTable handles;

  private:
    friend class Transport;
    struct Import {
        wp<BpHwBinder> proxy;
        uint32_t count = 0;
        bool confirmed = false;
    };
    // Imports not confirmed yet: calls look them up only while this is not 0.
    std::atomic<int> unconfirmed{0};
    std::condition_variable confirmedChanged;

    std::mutex controlLock;
    std::shared_ptr<Connection> control;

    std::mutex importLock;
    std::unordered_map<uint64_t, Import> imports;
};

// A message whose third-party objects are still being acquired: the sender's
// hold goes once every owner has counted us.
struct PendingHold {
    sp<Peer> sender;
    uint64_t token = 0;
    size_t remaining = 0;  // under the acquire table's lock
};

// The transport of this process: its address and listening socket, the
// registry of peers, the objects it exports, the holds it keeps for messages
// in flight, and the epoll set its pool serves.
//
// Thread rule: any thread; each table has its own mutex, taken one at a time
// and never held while calling out (objects released by a table are dropped
// after its lock). Lifetime rule: one per process, made on first use and
// never destroyed, since pool threads use it until the process ends.
class Transport {
  public:
    static Transport* create(bool asManager, const sp<IBinder>& context, status_t* why, std::string* message);

    std::string dir;
    std::string name;
    uid_t dirOwner = static_cast<uid_t>(-1);
    int listenFd = -1;
    pid_t pid = 0;
    sp<IBinder> contextObject;  // set in the manager only

    // ---- peers ----
    sp<Peer> findOrCreatePeer(const std::string& peerName);
    // The live peer of that name, or null.
    sp<Peer> findPeer(const std::string& peerName);
    // A peer with its control connection open; null when it cannot be reached.
    sp<Peer> reachPeer(const std::string& peerName);
    void handlePeerDeath(const sp<Peer>& peer);
    void forgetIdlePeer(const sp<Peer>& peer);

    // ---- exports ----
    uint64_t exportLocal(const sp<IBinder>& local, Peer* to) { return exports.add(to->handles, to->serial, local); }
    void releaseExport(uint64_t id, Peer* from, uint32_t count) {
        sp<IBinder> released = exports.release(from->handles, from->serial, id, count);  // dropped outside the table
    }
    // The object `id` names for `from`: the context object for id 0 in the
    // manager, else only what `from` was handed.
    sp<IBinder> lookupFor(Peer* from, uint64_t id);
    // Delivers outcomes of grant matching: the requester's handle and its
    // answer.
    void deliverAcquires(std::vector<GrantTable::Outcome>& outcomes);
    // Ends grants and claims that waited too long for their other half.
    void expireGrants(GrantTable::Clock::time_point now);

    // The report of a local object, for tools: who holds it, how busy we are.
    void reportLocal(const sp<IBinder>& local, details::BinderReport* out);

    // ---- holds ----
    uint64_t addHold(uint64_t peerSerial, std::vector<sp<IBinder>> binders) {
        return holds.add(peerSerial, std::move(binders));
    }
    void dropHold(uint64_t token, uint64_t peerSerial) {
        std::vector<sp<IBinder>> released = holds.drop(token, peerSerial);  // dropped outside the table
    }

    // ---- third-party acquires ----
    uint64_t addAcquire(uint64_t ownerSerial, const std::shared_ptr<PendingHold>& hold) {
        return acquires.add(ownerSerial, hold);
    }
    // The owner answered the acquire `token` (found: it counted us).
    void completeAcquire(uint64_t token, uint64_t ownerSerial, bool found);

    // ---- messages ----
    status_t encodeParcel(const Parcel& parcel, const sp<Peer>& to, std::vector<uint8_t>* out,
                          std::vector<uint64_t>* exported, std::vector<sp<IBinder>>* held);
    status_t decodeParcel(ByteReader& r, const sp<Peer>& from, FdList* fds,
                          const std::shared_ptr<PendingHold>& hold, Parcel* out);
    // Sends `head` (the fixed fields, with a hold token of 0 at `tokenAt`)
    // followed by `parcel`; fills in the hold token when the parcel needs one.
    status_t sendParcelMessage(Connection* conn, const sp<Peer>& to, MsgType type, uint16_t flags,
                               std::vector<uint8_t> head, size_t tokenAt, const Parcel* parcel);
    status_t sendReply(Connection* conn, status_t status, const Parcel* reply);
    // Serves one Transaction read from `conn`. False when the connection must
    // close (its framing or its contents were malformed). A pool or reader
    // thread passes `counted`, so that the gate bounds it; a thread that
    // serves a nested call while waiting for its own reply does not.
    bool serveTransaction(Connection* conn, Message& msg, bool counted);
    // Body of the reader thread of one incoming call connection.
    void serveConnection(std::shared_ptr<Connection> conn);
    bool handleControl(Connection* conn, Message& msg);
    status_t awaitReply(Connection* conn, Parcel* reply);

    // The first message on every connection we open: what it is for and
    // who we are.
    status_t sendHello(int fd, HelloKind kind) const {
        return sendMessage(fd, MsgType::kHello, 0, encode(HelloMsg{kind, name}), {});
    }

    // ---- the pool ----
    void post(std::function<void()> work) { loop.post(std::move(work)); }
    [[noreturn]] void serve();
    void watch(const std::shared_ptr<Connection>& conn) { loop.watch(conn->fd, conn); }

    EventLoop loop;

  private:
    void handleEvent(Watch* w);
    void closeWatch(Watch* w);
    void acceptAll();
    bool handleHello(Connection* conn, Message& msg);

    std::mutex peersLock;
    std::map<std::string, sp<Peer>> peers;
    std::atomic<uint64_t> nextSerial{1};

    ExportTable exports;
    HoldTable holds;
    GrantTable grants;
    AcquireTable<PendingHold> acquires;

    std::atomic<int> connectionThreads{0};
};

// ============================================================================
// Settings and start-up
// ============================================================================

struct StartState {
    std::mutex lock;
    std::condition_variable ready;
    bool attempted = false;
    Transport* transport = nullptr;
    status_t why = NO_INIT;
    std::string message;  // why it could not start, for users
};

StartState& startState() {
    static auto* state = new StartState();  // leaked: pool threads use it at exit
    return *state;
}

std::string modeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// The directory exists, is a directory of ours and nobody else can enter it.
// A directory that others may enter is refused, not tightened: whoever made
// it so meant something by it, and every socket in it would be open to them.
// On failure `why` says what is wrong with which path and what to do.
status_t prepareRuntimeDir(const std::string& dir, uid_t* owner, std::string* why) {
    static const char kUseOwn[] = "set CAMRES_RUNTIME_DIR to a private directory of your own";
    if (dir.empty() || dir[0] != '/') {
        *why = "runtime directory \"" + dir + "\" is not an absolute path: " + kUseOwn;
        return BAD_VALUE;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        *why = "cannot create runtime directory " + dir + ": " + std::strerror(err) +
               (err == ENOENT ? " (its parent directory must exist)" : "");
        return -err;
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        *why = "cannot inspect runtime directory " + dir + ": " + std::strerror(err);
        return -err;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = "runtime directory " + dir + " is a symbolic link: give the directory's real path";
        return PERMISSION_DENIED;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "runtime directory " + dir + " exists but is not a directory: remove it, or " + kUseOwn;
        return PERMISSION_DENIED;
    }
    if (st.st_uid != geteuid()) {
        *why = "runtime directory " + dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
               std::to_string(geteuid()) + ": " + kUseOwn;
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & 077) != 0) {
        *why = "runtime directory " + dir + " has mode " + modeText(st.st_mode) +
               ", so other users could reach every service in it: make it private with `chmod 700 " + dir +
               "`, or " + kUseOwn;
        return PERMISSION_DENIED;
    }
    *owner = st.st_uid;
    return OK;
}

// "p<pid>-": the start of every process's socket name.
std::string processName(pid_t pid) {
    std::string name = "p";
    name.append(std::to_string(pid));
    name.push_back('-');
    return name;
}

std::string randomSuffix() {
    uint64_t r = 0;
    if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
        r = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&r)) ^ static_cast<uint64_t>(getpid());
    }
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(r));
    return buf;
}

std::atomic<Transport*> gRunning{nullptr};

// A forked child leaves the fast path; the slow one sees the new pid.
void forgetRunningInChild() { gRunning.store(nullptr, std::memory_order_relaxed); }

std::string gSocketToUnlink;  // written once before atexit is registered

void unlinkOwnSocket() {
    if (!gSocketToUnlink.empty()) unlink(gSocketToUnlink.c_str());
}

Transport* Transport::create(bool asManager, const sp<IBinder>& context, status_t* why, std::string* message) {
    auto* t = new Transport();
    t->pid = getpid();
    t->dir = runtimeDirectory();
    if (status_t err = prepareRuntimeDir(t->dir, &t->dirOwner, message); err != OK) {
        *why = err;
        delete t;
        return nullptr;
    }
    t->name = asManager ? std::string(kServiceManagerName)
                        : processName(t->pid) + randomSuffix();
    const std::string path = socketPath(t->dir, t->name);
    sockaddr_un addr;
    if (!makeAddress(path, &addr)) {
        *message = "socket path " + path + " is too long for a Unix socket (at most " +
                   std::to_string(sizeof(addr.sun_path) - 1) + " bytes): set CAMRES_RUNTIME_DIR to a shorter path";
        *why = BAD_VALUE;
        delete t;
        return nullptr;
    }
    if (asManager) {
        // A socket file that still answers belongs to a running manager; one
        // that does not was left by a manager that died.
        const int probe = connectTo(t->dir, t->name);
        if (probe >= 0) {
            close(probe);
            *message = "a service manager already serves " + t->dir;
            *why = ALREADY_EXISTS;
            delete t;
            return nullptr;
        }
        unlink(path.c_str());
    }
    t->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (t->listenFd < 0 || bind(t->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(t->listenFd, 128) != 0) {
        const int err = errno;
        *message = "cannot listen at " + path + ": " + std::strerror(err);
        *why = err == EADDRINUSE ? ALREADY_EXISTS : -err;
        if (t->listenFd >= 0) close(t->listenFd);
        delete t;
        return nullptr;
    }
    const bool ok = t->loop.open(t->listenFd);
    if (!ok) {
        *message = std::string("cannot set up the transport's event loop: ") + std::strerror(errno);
        *why = NO_INIT;
        close(t->listenFd);
        unlink(path.c_str());
        delete t;
        return nullptr;
    }
    t->contextObject = context;
    gSocketToUnlink = path;
    std::atexit(unlinkOwnSocket);
    pthread_atfork(nullptr, nullptr, forgetRunningInChild);
    *why = OK;
    return t;
}

// The running transport, started on first use; null when it cannot start.
// A forked child that did not exec has no pool threads and shares its
// parent's address: the transport refuses to work there.

Transport* startTransport(bool asManager, const sp<IBinder>& context, status_t* why) {
    StartState& s = startState();
    Transport* t = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.attempted) {
            s.attempted = true;
            s.transport = Transport::create(asManager, context, &s.why, &s.message);
            s.ready.notify_all();
        } else if (asManager) {
            *why = INVALID_OPERATION;
            return nullptr;
        }
        t = s.transport;
        *why = s.why;
    }
    if (t != nullptr && t->pid != getpid()) {
        *why = INVALID_OPERATION;
        return nullptr;
    }
    if (t != nullptr) {
        ensurePoolThread();
        gRunning.store(t, std::memory_order_release);
    }
    return t;
}

// Every call passes here: once the transport runs, no lock is taken and no
// system call made (a forked child is caught by the fork handler instead).
Transport* transportOrNull() {
    Transport* t = gRunning.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    status_t why;
    return startTransport(false, nullptr, &why);
}

// ============================================================================
// Peers
// ============================================================================

sp<Peer> Transport::findOrCreatePeer(const std::string& peerName) {
    std::lock_guard<std::mutex> guard(peersLock);
    auto it = peers.find(peerName);
    if (it != peers.end()) return it->second;
    sp<Peer> peer = new Peer(peerName, nextSerial.fetch_add(1));
    peers.emplace(peerName, peer);
    return peer;
}

sp<Peer> Transport::findPeer(const std::string& peerName) {
    std::lock_guard<std::mutex> guard(peersLock);
    auto it = peers.find(peerName);
    return it == peers.end() ? nullptr : it->second;
}

sp<Peer> Transport::reachPeer(const std::string& peerName) {
    if (peerName == name) return nullptr;
    sp<Peer> peer = findOrCreatePeer(peerName);
    if (peer->ensureControl() != OK) return nullptr;
    return peer;
}

// A peer known only from its calls: nothing here depends on its life, so it
// is forgotten with its last connection and learnt again on the next.
void Transport::forgetIdlePeer(const sp<Peer>& peer) {
    if (peer->incoming.fetch_sub(1) != 1 || peer->hasControl()) return;
    std::lock_guard<std::mutex> guard(peersLock);
    auto it = peers.find(peer->name);
    if (it != peers.end() && it->second == peer && !peer->hasControl()) peers.erase(it);
}

status_t Peer::ensureControl() {
    Transport* t = transportOrNull();
    if (t == nullptr) return NO_INIT;
    {
        std::lock_guard<std::mutex> guard(controlLock);
        if (control != nullptr) return OK;
        if (!dead.load()) {
            const int fd = connectTo(t->dir, name);
            if (fd >= 0) {
                auto conn = std::make_shared<Connection>(fd, ConnRole::kControlOut);
                conn->peer = this;
                readCredentials(fd, &conn->pid, &conn->uid);
                if (t->sendHello(fd, HelloKind::kControl) == OK) {
                    control = conn;
                    t->watch(conn);
                    return OK;
                }
            }
        }
    }
    t->handlePeerDeath(this);
    return DEAD_OBJECT;
}

void Peer::sendControl(MsgType type, const std::vector<uint8_t>& payload) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> guard(controlLock);
        conn = control;
    }
    if (conn == nullptr || dead.load()) return;
    std::lock_guard<std::mutex> guard(conn->writeLock);
    (void)sendMessage(conn->fd, type, 0, payload, {});
}

sp<BpHwBinder> Peer::importRef(uint64_t id, bool confirmed) {
    sp<BpHwBinder> proxy;
    {
        std::lock_guard<std::mutex> guard(importLock);
        Import& entry = imports[id];
        proxy = entry.proxy.promote();
        if (proxy == nullptr) {
            // A proxy that is on its way out keeps its count in the entry; the
            // new one inherits it and gives it all back at its own end.
            proxy = new BpHwBinder(sp<BinderConnection>(this), id);
            entry.proxy = proxy;
        }
        ++entry.count;
        if (entry.count == 1 && !confirmed && !entry.confirmed) ++unconfirmed;
        if (confirmed && !entry.confirmed) {
            if (entry.count > 1) --unconfirmed;
            entry.confirmed = true;
        }
    }
    // Death may have swept the table before this entry was made.
    if (dead.load()) proxy->sendObituary();
    return proxy;
}

void Peer::settleImport(uint64_t id, bool granted) {
    sp<BpHwBinder> refused;  // dropped after the lock
    {
        std::lock_guard<std::mutex> guard(importLock);
        auto it = imports.find(id);
        if (it == imports.end()) return;
        Import& entry = it->second;
        if (granted) {
            if (!entry.confirmed) {
                entry.confirmed = true;
                --unconfirmed;
            }
        } else {
            // The count we took for this receipt does not exist at the owner.
            if (entry.count > 0) --entry.count;
            if (!entry.confirmed) {
                // Nothing of ours can reach the object: the proxy is dead.
                refused = entry.proxy.promote();
                --unconfirmed;
                imports.erase(it);
            }
        }
    }
    confirmedChanged.notify_all();
    if (refused != nullptr) refused->sendObituary();
}

status_t Peer::awaitConfirmed(uint64_t id) {
    if (unconfirmed.load() == 0) return OK;
    std::unique_lock<std::mutex> guard(importLock);
    for (;;) {
        if (dead.load()) return DEAD_OBJECT;
        auto it = imports.find(id);
        if (it == imports.end()) return DEAD_OBJECT;
        if (it->second.confirmed) return OK;
        confirmedChanged.wait(guard);
    }
}

void Peer::releaseHandle(uint64_t handle) {
    uint32_t count = 0;
    sp<BpHwBinder> successor;  // dropped after the lock: it may be the last reference
    {
        std::lock_guard<std::mutex> guard(importLock);
        auto it = imports.find(handle);
        if (it == imports.end()) return;
        successor = it->second.proxy.promote();
        if (successor == nullptr) {
            count = it->second.count;
            if (!it->second.confirmed) --unconfirmed;
            imports.erase(it);
        }
    }
    if (successor != nullptr || count == 0 || dead.load()) return;
    sendControl(MsgType::kRelease, encode(ReleaseMsg{handle, count}));
}

// Every object of a held message is safe on our side: the sender may let go.
void finishHold(const std::shared_ptr<PendingHold>& hold) {
    if (hold->token == 0) return;
    hold->sender->sendControl(MsgType::kHoldDone, encode(HoldDoneMsg{hold->token}));
}

void Transport::handlePeerDeath(const sp<Peer>& peer) {
    if (peer->dead.exchange(true)) return;
    {
        std::lock_guard<std::mutex> guard(peersLock);
        auto it = peers.find(peer->name);
        if (it != peers.end() && it->second == peer) peers.erase(it);
    }
    std::shared_ptr<Connection> control;
    {
        std::lock_guard<std::mutex> guard(peer->controlLock);
        control = std::move(peer->control);
    }
    // The watch of the control connection closes it when it sees the hang-up.
    if (control != nullptr) shutdown(control->fd, SHUT_RDWR);

    std::vector<sp<BpHwBinder>> proxies;
    {
        std::lock_guard<std::mutex> guard(peer->importLock);
        for (auto& [id, entry] : peer->imports) {
            if (sp<BpHwBinder> p = entry.proxy.promote(); p != nullptr) proxies.push_back(std::move(p));
        }
        peer->imports.clear();
        peer->unconfirmed = 0;
    }
    peer->confirmedChanged.notify_all();
    // Each proxy tells its recipients once, on a pool thread.
    for (sp<BpHwBinder>& p : proxies) {
        post([p = std::move(p)] { p->sendObituary(); });
    }

    std::vector<sp<IBinder>> released = exports.releaseAll(peer->handles, peer->serial);
    grants.forgetPeer(peer->serial, peer->name, &released);
    for (sp<IBinder>& b : holds.dropPeer(peer->serial)) released.push_back(std::move(b));
    const std::vector<std::shared_ptr<PendingHold>> finished = acquires.completeOwner(peer->serial);
    for (auto& hold : finished) finishHold(hold);
    // `released` and `proxies` go here, outside every lock: dropping them may
    // destroy objects whose destructors come back into the transport.
}

// ============================================================================
// Exports, holds, acquires
// ============================================================================

sp<IBinder> Transport::lookupFor(Peer* from, uint64_t id) {
    if (id == 0) return contextObject;
    return from->handles.find(id);
}

// A grant waits for its claim, and a claim for its grant, this long: the
// receiver of an object claims it as soon as it reads the message.
constexpr std::chrono::seconds kGrantLifetime{60};

void Transport::expireGrants(GrantTable::Clock::time_point now) {
    std::vector<GrantTable::Outcome> refused;
    std::vector<sp<IBinder>> released;  // dropped after the table
    grants.expire(now, kGrantLifetime, &refused, &released);
    deliverAcquires(refused);
}

void Transport::deliverAcquires(std::vector<GrantTable::Outcome>& outcomes) {
    for (GrantTable::Outcome& o : outcomes) {
        sp<Peer> requester = findPeer(o.requester);
        if (requester == nullptr || requester->serial != o.requesterSerial) continue;  // gone meanwhile: nothing to answer
        // The answer goes over our control connection to it, and its counts
        // must end when it dies: reach it before counting it.
        if (requester->ensureControl() != OK) continue;
        bool found = false;
        if (o.object != nullptr) {
            exportLocal(o.object, requester.get());
            found = true;
        }
        requester->sendControl(MsgType::kAcquireDone, encode(AcquireDoneMsg{o.replyToken, found}));
    }
    // Reserved objects of refused claims go here, outside every table.
    outcomes.clear();
}

void Transport::reportLocal(const sp<IBinder>& local, details::BinderReport* out) {
    out->ownerPid = pid;
    out->threadsBusy = servingGate().busy();
    out->threadsMax = servingGate().max();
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
        if (holder == 0) holder = static_cast<pid_t>(std::strtol(peer->name.c_str() + 1, nullptr, 10));
        if (holder > 0) out->clientPids.push_back(holder);
    }
    std::sort(out->clientPids.begin(), out->clientPids.end());
    out->clientPids.erase(std::unique(out->clientPids.begin(), out->clientPids.end()), out->clientPids.end());
}

void Transport::completeAcquire(uint64_t token, uint64_t ownerSerial, bool found) {
    AcquireTable<PendingHold>::Completed done = acquires.complete(token, ownerSerial);
    if (!done.known) return;
    if (ownerSerial != 0) {
        sp<Peer> owner;
        {
            std::lock_guard<std::mutex> guard(peersLock);
            for (const auto& [peerName, peer] : peers) {
                if (peer->serial == ownerSerial) owner = peer;
            }
        }
        if (owner != nullptr) owner->settleImport(done.id, found);
    }
    if (done.finished != nullptr) finishHold(done.finished);
}

// ============================================================================
// Parcels on the wire
// ============================================================================

status_t Transport::encodeParcel(const Parcel& parcel, const sp<Peer>& to, std::vector<uint8_t>* out,
                                 std::vector<uint64_t>* exported, std::vector<sp<IBinder>>* held) {
    const std::vector<sp<IBinder>>& binders = parcel.binders();
    if (parcel.fds().size() > kMaxFds) return FAILED_TRANSACTION;

    // First the wire entries and the size, so that nothing is exported for a
    // message that cannot go.
    std::vector<WireBinder> entries(binders.size());
    std::vector<Peer*> owners(binders.size(), nullptr);
    size_t size = out->size() + 8 + parcel.dataSize();
    bool needsControl = false;
    for (size_t i = 0; i < binders.size(); ++i) {
        const sp<IBinder>& b = binders[i];
        WireBinder& e = entries[i];
        if (b == nullptr) {
            e.kind = BinderKind::kNull;
        } else if (b->localBinder() != nullptr) {
            e.kind = BinderKind::kSenderOwned;
            needsControl = true;
        } else {
            BpHwBinder* remote = b->remoteBinder();
            auto* owner = remote != nullptr ? dynamic_cast<Peer*>(remote->connection().get()) : nullptr;
            // A binder of no transport (a test double) cannot leave the process.
            if (owner == nullptr) return FAILED_TRANSACTION;
            e.id = remote->handle();
            if (owner == to.get()) {
                e.kind = BinderKind::kReceiverOwned;
            } else {
                e.kind = BinderKind::kThirdParty;
                e.owner = owner->name;
                owners[i] = owner;
            }
            needsControl = true;
        }
        size += encodedBinderSize(e);
    }
    if (size > kMaxTransactionSize) return FAILED_TRANSACTION;
    // Counts and holds for `to` must end when it dies: watch it first.
    if (needsControl) {
        if (status_t err = to->ensureControl(); err != OK) return err;
    }

    ByteWriter w(out);
    w.put(static_cast<uint32_t>(binders.size()));
    for (size_t i = 0; i < binders.size(); ++i) {
        WireBinder& e = entries[i];
        if (e.kind == BinderKind::kSenderOwned) {
            e.id = exportLocal(binders[i], to.get());
            exported->push_back(e.id);
        } else if (e.kind != BinderKind::kNull) {
            held->push_back(binders[i]);
        }
        if (e.kind == BinderKind::kThirdParty && e.id != 0) {
            // The owner learns first that `to` may claim the object: the grant
            // is queued before the message that names it, and whichever of the
            // grant and the claim reaches the owner second completes them.
            e.grantToken = randomId();
            owners[i]->sendControl(MsgType::kGrant, encode(GrantMsg{e.id, e.grantToken, to->name}));
        }
        encodeBinder(e, w);
    }
    w.put(static_cast<uint32_t>(parcel.dataSize()));
    w.bytes(parcel.data(), parcel.dataSize());
    return OK;
}

status_t Transport::decodeParcel(ByteReader& r, const sp<Peer>& from, FdList* fds,
                                 const std::shared_ptr<PendingHold>& hold, Parcel* out) {
    uint32_t count = 0;
    if (!r.get(&count) || count > Parcel::kMaxObjects) return BAD_VALUE;
    std::vector<sp<IBinder>> binders;
    binders.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        WireBinder e;
        if (!decodeBinder(r, &e)) return BAD_VALUE;
        const uint64_t id = e.id;
        switch (e.kind) {
            case BinderKind::kNull:
                binders.push_back(nullptr);
                break;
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
                    sp<Peer> ghost = new Peer(owner, nextSerial.fetch_add(1));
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
                const uint64_t token = acquires.add(peer->serial, hold, id);
                peer->sendControl(MsgType::kAcquire, encode(AcquireMsg{id, e.grantToken, token, from->name}));
                if (peer->dead.load()) completeAcquire(token, peer->serial, false);
                binders.push_back(proxy);
                break;
            }
        }
    }
    uint32_t dataSize = 0;
    const uint8_t* data = nullptr;
    if (!r.get(&dataSize) || !r.bytes(dataSize, &data) || !r.atEnd()) return BAD_VALUE;
    if (out->setIpcData(std::vector<uint8_t>(data, data + dataSize), std::move(binders), fds->release()) != OK) {
        return BAD_VALUE;
    }
    return OK;
}

// Runs `decode` for a message that may carry a hold, and answers the hold
// once the decoded objects are safe, whatever the decode said.
template <typename Decode>
status_t withHold(Transport* t, const sp<Peer>& from, uint16_t flags, uint64_t holdToken, Decode&& decode) {
    auto hold = std::make_shared<PendingHold>();
    hold->sender = from;
    hold->token = (flags & kFlagHold) != 0 ? holdToken : 0;
    // One count for the decode itself, so that the hold cannot finish early.
    uint64_t self = 0;
    if (hold->token != 0) self = t->addAcquire(0, hold);
    const status_t status = decode(hold->token != 0 ? hold : nullptr);
    if (hold->token != 0) t->completeAcquire(self, 0, true);
    return status;
}

status_t Transport::sendParcelMessage(Connection* conn, const sp<Peer>& to, MsgType type, uint16_t flags,
                                      std::vector<uint8_t> payload, size_t tokenAt, const Parcel* parcel) {
    std::vector<uint64_t> exported;
    std::vector<sp<IBinder>> held;
    if (parcel != nullptr) {
        if (status_t err = encodeParcel(*parcel, to, &payload, &exported, &held); err != OK) {
            for (uint64_t id : exported) releaseExport(id, to.get(), 1);
            return err;
        }
    }
    uint64_t token = 0;
    if (!held.empty()) {
        token = addHold(to->serial, std::move(held));
        std::memcpy(payload.data() + tokenAt, &token, sizeof(token));
        flags |= kFlagHold;
    }
    static const std::vector<int> kNoFds;
    const status_t status = sendMessage(conn->fd, type, flags, payload, parcel != nullptr ? parcel->fds() : kNoFds);
    if (status == DEAD_OBJECT) conn->broken = true;
    if (status != OK) {
        for (uint64_t id : exported) releaseExport(id, to.get(), 1);
        if (token != 0) dropHold(token, to->serial);
    }
    return status;
}

status_t Transport::sendReply(Connection* conn, status_t status, const Parcel* reply) {
    auto head = [](status_t s) {
        std::vector<uint8_t> out;
        encodeHead(ReplyHead{s, 0}, &out);
        return out;
    };
    status_t sent = sendParcelMessage(conn, conn->peer, MsgType::kReply, 0, head(status), kReplyHoldTokenOffset,
                                      status == OK ? reply : nullptr);
    if (sent == FAILED_TRANSACTION && status == OK) {
        // The reply cannot go (too big, an object that cannot leave): the
        // caller still gets its one reply, carrying why.
        sent = sendParcelMessage(conn, conn->peer, MsgType::kReply, 0, head(FAILED_TRANSACTION), kReplyHoldTokenOffset,
                                 nullptr);
    }
    if (sent != OK) conn->broken = true;
    return sent;
}

// ============================================================================
// Serving transactions
// ============================================================================

bool Transport::serveTransaction(Connection* conn, Message& msg, bool counted) {
    ByteReader r(msg.payload.data(), msg.payload.size());
    TransactionHead head;
    if (!decodeHead(r, &head)) return false;
    const uint64_t target = head.target;
    const uint32_t code = head.code;
    const uint64_t holdToken = head.holdToken;
    const bool oneway = (msg.flags & kFlagOneway) != 0;
    Parcel data;
    const status_t decoded = withHold(this, conn->peer, msg.flags, holdToken, [&](const std::shared_ptr<PendingHold>& hold) {
        return decodeParcel(r, conn->peer, &msg.fds, hold, &data);
    });
    if (decoded != OK) return false;

    sp<IBinder> binder;
    if (target == conn->cachedTarget) binder = conn->cachedBinder.promote();
    if (binder == nullptr) {
        binder = lookupFor(conn->peer.get(), target);
        if (binder == nullptr) {
            if (!oneway) (void)sendReply(conn, DEAD_OBJECT, nullptr);
            return !conn->broken;
        }
        conn->cachedTarget = target;
        conn->cachedBinder = binder;
    }
    if (code == kReportTransaction) {
        // Answered by the transport itself, never by the object: the object
        // may be busy, and what is asked is what only the transport knows.
        if (oneway) return true;
        details::BinderReport report;
        reportLocal(binder, &report);
        Parcel reply;
        (void)reply.writeInt32(report.ownerPid);
        (void)reply.writeUint32(report.threadsBusy);
        (void)reply.writeUint32(report.threadsMax);
        (void)reply.writeUint32(static_cast<uint32_t>(report.clientPids.size()));
        for (pid_t p : report.clientPids) (void)reply.writeInt32(p);
        (void)sendReply(conn, OK, &reply);
        return !conn->broken;
    }
    if (counted) servingGate().enter();

    IPCThreadState* ipc = IPCThreadState::self();
    const long long identity = ipc->setCallingIdentity(conn->pid, conn->uid);
    ThreadState& ts = threadState();
    auto state = std::make_shared<ReplyState>();
    if (!oneway) ts.frames.push_back(Frame{conn, conn->peer.get(), state});
    Parcel reply;
    IBinder::TransactCallback callback;
    if (!oneway) {
        // A reply that the handler hands over from another thread after it
        // returned finds the state closed and is dropped.
        callback = [this, conn, state](Parcel& r) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->sent || state->closed) return;
            state->sent = true;
            (void)sendReply(conn, OK, &r);
        };
    }
    const status_t status = binder->transact(code, data, &reply, oneway ? uint32_t{IBinder::FLAG_ONEWAY} : uint32_t{0}, callback);
    if (!oneway) {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->sent) {
            state->sent = true;
            // A handler that failed, or returned OK without replying, still
            // owes the caller exactly one reply.
            (void)sendReply(conn, status == OK ? OK : status, &reply);
        }
        state->closed = true;
        ts.frames.pop_back();
    }
    ipc->restoreCallingIdentity(identity);
    if (counted) servingGate().leave();
    return !conn->broken;
}

void Transport::serveConnection(std::shared_ptr<Connection> conn) {
    for (;;) {
        Message msg;
        if (conn->rx.receive(conn->fd, true, &msg) != RecvResult::kMessage) break;
        if (msg.type != MsgType::kTransaction || !serveTransaction(conn.get(), msg, true)) break;
    }
    connectionThreads.fetch_sub(1);
    forgetIdlePeer(conn->peer);
}

status_t Transport::awaitReply(Connection* conn, Parcel* reply) {
    for (;;) {
        Message msg;
        const RecvResult got = conn->rx.receive(conn->fd, true, &msg);
        if (got == RecvResult::kClosed) {
            conn->broken = true;
            return DEAD_OBJECT;
        }
        if (got != RecvResult::kMessage) {
            conn->broken = true;
            return FAILED_TRANSACTION;
        }
        if (msg.type == MsgType::kTransaction) {
            // A call back into this process made while serving ours.
            if (!serveTransaction(conn, msg, false)) {
                conn->broken = true;
                return FAILED_TRANSACTION;
            }
            continue;
        }
        if (msg.type != MsgType::kReply) {
            conn->broken = true;
            return FAILED_TRANSACTION;
        }
        ByteReader r(msg.payload.data(), msg.payload.size());
        ReplyHead head;
        if (!decodeHead(r, &head)) {
            conn->broken = true;
            return FAILED_TRANSACTION;
        }
        if (head.status != OK) {
            if (!r.atEnd()) conn->broken = true;
            return head.status;
        }
        Parcel local;
        Parcel* target = reply != nullptr ? reply : &local;
        const status_t decoded = withHold(this, conn->peer, msg.flags, head.holdToken, [&](const std::shared_ptr<PendingHold>& hold) {
            return decodeParcel(r, conn->peer, &msg.fds, hold, target);
        });
        if (decoded != OK) {
            conn->broken = true;
            return FAILED_TRANSACTION;
        }
        return OK;
    }
}

status_t Peer::transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (dead.load()) return DEAD_OBJECT;
    // A proxy that came from a third process carries calls once the owner
    // has counted us: before that, the owner would refuse them.
    if (status_t err = awaitConfirmed(handle); err != OK) return err;
    Transport* t = transportOrNull();
    if (t == nullptr) return NO_INIT;
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    ThreadState& ts = threadState();

    Connection* conn = nullptr;
    std::shared_ptr<Connection> own;
    if (!oneway && !ts.frames.empty()) {
        const Frame& f = ts.frames.back();
        if (f.peer == this) {
            std::lock_guard<std::mutex> guard(f.reply->lock);
            if (!f.reply->sent) conn = f.conn;
        }
    }
    if (conn == nullptr) {
        auto it = ts.calls.find(serial);
        if (it != ts.calls.end()) {
            own = it->second;
        } else {
            const int fd = connectTo(t->dir, name);
            if (fd < 0) {
                t->handlePeerDeath(this);
                return DEAD_OBJECT;
            }
            own = std::make_shared<Connection>(fd, ConnRole::kCallOut);
            own->peer = this;
            readCredentials(fd, &own->pid, &own->uid);
            if (t->sendHello(fd, HelloKind::kCall) != OK) return DEAD_OBJECT;
            // Connections of peers that died meanwhile go with this one's birth.
            for (auto i = ts.calls.begin(); i != ts.calls.end();) {
                i = i->second->peer->dead.load() ? ts.calls.erase(i) : std::next(i);
            }
            ts.calls.emplace(serial, own);
        }
        conn = own.get();
    }

    std::vector<uint8_t> head;
    encodeHead(TransactionHead{handle, code, 0}, &head);
    status_t status = t->sendParcelMessage(conn, this, MsgType::kTransaction, oneway ? kFlagOneway : 0, std::move(head),
                                           kTransactionHoldTokenOffset, &data);
    if (status == OK && !oneway) status = t->awaitReply(conn, reply);
    // Only a failed socket breaks the connection: a status that the peer
    // replied with (DEAD_OBJECT of some object further on, too) does not.
    if (own != nullptr && own->broken) ts.calls.erase(serial);
    return status;
}

// ============================================================================
// Control messages
// ============================================================================

bool Transport::handleControl(Connection* conn, Message& msg) {
    const uint8_t* p = msg.payload.data();
    const size_t n = msg.payload.size();
    const sp<Peer>& peer = conn->peer;
    if (!msg.fds.fds.empty()) return false;
    switch (msg.type) {
        case MsgType::kGrant: {
            GrantMsg m;
            if (!decode(p, n, &m)) return false;
            // A peer can pass on only what it holds itself: a grant of an id it
            // was never handed is dropped, and so is the claim that follows.
            sp<IBinder> object = peer->handles.find(m.id);
            if (object == nullptr) return true;
            std::vector<GrantTable::Outcome> ready;
            const auto now = GrantTable::Clock::now();
            expireGrants(now);
            (void)grants.grant(m.token, peer->name, m.receiver, m.id, std::move(object), now, &ready);
            deliverAcquires(ready);
            return true;
        }
        case MsgType::kAcquire: {
            AcquireMsg m;
            if (!decode(p, n, &m)) return false;
            std::vector<GrantTable::Outcome> ready;
            const auto now = GrantTable::Clock::now();
            expireGrants(now);
            // Only a peer that holds the object, or is claiming it itself, can
            // be about to grant it: a claim naming anyone else is refused at
            // once instead of waiting out the grant lifetime.
            sp<Peer> introducer = findPeer(m.introducer);
            const bool mayWait = introducer != nullptr && (introducer->handles.holds(m.id) ||
                                                           grants.isClaiming(introducer->serial, m.id));
            grants.acquire(m.grantToken, peer->serial, peer->name, m.introducer, m.id, m.replyToken, now, mayWait,
                           &ready);
            deliverAcquires(ready);
            return true;
        }
        case MsgType::kAcquireDone: {
            AcquireDoneMsg m;
            if (!decode(p, n, &m)) return false;
            completeAcquire(m.replyToken, peer->serial, m.found);
            return true;
        }
        case MsgType::kRelease: {
            ReleaseMsg m;
            if (!decode(p, n, &m)) return false;
            releaseExport(m.id, peer.get(), m.count);
            return true;
        }
        case MsgType::kHoldDone: {
            HoldDoneMsg m;
            if (!decode(p, n, &m)) return false;
            dropHold(m.token, peer->serial);
            return true;
        }
        default:
            return false;
    }
}

bool Transport::handleHello(Connection* conn, Message& msg) {
    HelloMsg hello;
    if (msg.type != MsgType::kHello || !msg.fds.fds.empty() ||
        !decode(msg.payload.data(), msg.payload.size(), &hello)) {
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
    conn->peer = findOrCreatePeer(peerName);
    ++conn->peer->incoming;
    conn->isControl = hello.kind == HelloKind::kControl;
    conn->helloDone = true;
    return true;
}

// ============================================================================
// The pool
// ============================================================================

void Transport::closeWatch(Watch* w) {
    std::shared_ptr<Connection> conn = std::move(w->conn);
    loop.remove(conn->fd, w);
    if (conn->peer == nullptr) return;
    // The end of a control connection, ours or the peer's, is its death.
    if (conn->role == ConnRole::kControlOut || conn->isControl) {
        handlePeerDeath(conn->peer);
    } else {
        forgetIdlePeer(conn->peer);
    }
}

void Transport::acceptAll() {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        auto conn = std::make_shared<Connection>(fd, ConnRole::kIncoming);
        if (!readCredentials(fd, &conn->pid, &conn->uid)) continue;
        const timeval timeout{kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        watch(conn);
    }
    loop.rearmListener(listenFd);
}

void Transport::handleEvent(Watch* w) {
    if (w->kind == Watch::Kind::kListener) return acceptAll();
    if (w->kind == Watch::Kind::kWakeup) {
        if (std::function<void()> item = loop.takeWork(); item) item();
        return;
    }

    // Our own reference for the whole event: the re-arm below may let another
    // thread close the connection before epoll_ctl has returned here, and the
    // descriptor must outlive that call (the last reference closes it).
    const std::shared_ptr<Connection> held = w->conn;
    Connection* conn = held.get();
    if (conn->role == ConnRole::kControlOut) {
        // Nothing is ever sent to us here: data is a protocol fault, the end
        // of file is the peer's death. Either way the connection ends.
        char byte;
        const ssize_t n = recv(conn->fd, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            loop.rearm(conn->fd, w);
            return;
        }
        closeWatch(w);
        return;
    }

    Message msg;
    const RecvResult got = conn->rx.receive(conn->fd, false, &msg);
    if (got == RecvResult::kAgain) {
        loop.rearm(conn->fd, w);
        return;
    }
    if (got != RecvResult::kMessage) {
        closeWatch(w);
        return;
    }
    bool keep;
    if (!conn->helloDone) {
        keep = handleHello(conn, msg);
        // A call connection gets a reader thread of its own, while there are
        // not too many: it leaves the epoll set for good.
        if (keep && !conn->isControl && connectionThreads.fetch_add(1) < kMaxConnectionThreads) {
            loop.remove(conn->fd, w);
            std::thread([this, held] { serveConnection(held); }).detach();
            return;
        }
        if (keep && !conn->isControl) connectionThreads.fetch_sub(1);
    } else if (conn->isControl) {
        keep = handleControl(conn, msg);
    } else if (msg.type == MsgType::kTransaction) {
        keep = serveTransaction(conn, msg, true);
    } else {
        keep = false;
    }
    if (keep && !conn->broken) {
        loop.rearm(conn->fd, w);
    } else {
        closeWatch(w);
    }
}

void Transport::serve() {
    for (;;) handleEvent(loop.next());
}

}  // namespace

// ============================================================================
// Entry points
// ============================================================================

}  // namespace android::hardware::detail

namespace android::hardware::details {

using detail::connectTo;
using detail::kServiceManagerName;
using detail::Peer;
using detail::startState;
using detail::StartState;
using detail::Transport;
using detail::transportOrNull;

status_t checkServiceManager(std::string* message) {
    message->clear();
    Transport* t = transportOrNull();
    if (t == nullptr) {
        StartState& s = startState();
        std::lock_guard<std::mutex> guard(s.lock);
        *message = s.message.empty() ? "the transport cannot start in this process" : s.message;
        return s.why == INVALID_OPERATION ? INVALID_OPERATION : NO_INIT;
    }
    if (t->contextObject != nullptr) return OK;
    const std::string path = t->dir + "/" + kServiceManagerName;
    int err = 0;
    const int fd = connectTo(t->dir, kServiceManagerName, &err);
    if (fd >= 0) {
        close(fd);
        return OK;
    }
    const std::string start = "start one with `hwservicemanager &` (with CAMRES_RUNTIME_DIR=" + t->dir + ")";
    switch (err) {
        case ENOENT:
            *message = "no service manager is running for runtime directory " + t->dir + " (no socket " + path +
                       "): " + start;
            return NAME_NOT_FOUND;
        case ECONNREFUSED:
            *message = "no service manager is running for runtime directory " + t->dir + " (" + path +
                       " is left from one that is gone): " + start;
            return NAME_NOT_FOUND;
        case EACCES:
        case EPERM:
            *message = "permission denied opening " + path + ": the service manager there runs as another user; use "
                       "your own runtime directory (CAMRES_RUNTIME_DIR) or run as its user";
            return PERMISSION_DENIED;
        default:
            *message = "cannot connect to the service manager at " + path + ": " + std::strerror(err);
            return err == ENOMEM ? NO_MEMORY : -err;
    }
}

status_t reportBinder(const sp<IBinder>& binder, BinderReport* out) {
    if (binder == nullptr || out == nullptr) return BAD_VALUE;
    Transport* t = transportOrNull();
    if (t == nullptr) return NO_INIT;
    if (binder->localBinder() != nullptr) {
        BinderReport report;
        t->reportLocal(binder, &report);
        *out = std::move(report);
        return OK;
    }
    BpHwBinder* remote = binder->remoteBinder();
    if (remote == nullptr || dynamic_cast<Peer*>(remote->connection().get()) == nullptr) return BAD_VALUE;
    Parcel request;
    Parcel reply;
    if (status_t err = remote->transact(detail::kReportTransaction, request, &reply); err != OK) return err;
    BinderReport report;
    uint32_t count = 0;
    int32_t owner = 0;
    if (reply.readInt32(&owner) != OK || reply.readUint32(&report.threadsBusy) != OK ||
        reply.readUint32(&report.threadsMax) != OK || reply.readUint32(&count) != OK || count > 65536) {
        return BAD_VALUE;
    }
    report.ownerPid = owner;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t p = 0;
        if (reply.readInt32(&p) != OK) return BAD_VALUE;
        report.clientPids.push_back(p);
    }
    *out = std::move(report);
    return OK;
}

}  // namespace android::hardware::details

namespace android::hardware::detail {

std::string runtimeDirectory() {
    if (const char* d = std::getenv("CAMRES_RUNTIME_DIR"); d != nullptr && *d != '\0') return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
        return std::string(x) + "/camres";
    }
    std::string dir = "/tmp/camres-";
    dir.append(std::to_string(getuid()));
    return dir;
}

uid_t runtimeDirectoryOwner() {
    Transport* t = transportOrNull();
    return t == nullptr ? static_cast<uid_t>(-1) : t->dirOwner;
}

sp<IBinder> getContextObject() {
    Transport* t = transportOrNull();
    if (t == nullptr) return nullptr;
    if (t->contextObject != nullptr) return t->contextObject;
    sp<Peer> manager = t->reachPeer(kServiceManagerName);
    if (manager == nullptr) return nullptr;
    return manager->importRef(0, /*confirmed=*/true);
}

status_t becomeContextManager(const sp<IBinder>& context) {
    if (context == nullptr || context->localBinder() == nullptr) return BAD_VALUE;
    status_t why = OK;
    return startTransport(true, context, &why) == nullptr ? why : OK;
}

void setMaxServingThreads(size_t maxThreads) {
    servingGate().setLimit(maxThreads > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(maxThreads));
}

void postPoolWork(std::function<void()> work) {
    if (Transport* t = transportOrNull(); t != nullptr) t->post(std::move(work));
}

void servePool() {
    StartState& s = startState();
    Transport* t = nullptr;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        // A pool started before anything crossed a process boundary waits
        // here; it serves once the transport runs.
        s.ready.wait(guard, [&] { return s.attempted; });
        t = s.transport;
        if (t == nullptr) {
            s.ready.wait(guard, [] { return false; });
        }
    }
    t->serve();
}

}  // namespace android::hardware::detail
