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
// Wire framing (all integers little-endian):
//   message = header, payload. header (16 bytes) = u32 magic "CRT1",
//   u16 type, u16 flags, u32 payload size, u32 fd count.
//   A message goes in one or more records of at most kMaxRecord bytes; the
//   first record holds the header and the fds (SCM_RIGHTS), later records
//   only payload bytes.
//   Hello       u8 kind (1 call, 2 control), u8 name length, name
//   Transaction u64 target id, u32 code, u64 hold token, parcel
//   Reply       i32 status, u64 hold token, parcel (only when status is OK)
//   Acquire     u64 object id, u64 token
//   AcquireDone u64 token, u8 found
//   Release     u64 object id, u32 count
//   HoldDone    u64 hold token
//   parcel      u32 binder count, binder entries, u32 data size, data bytes
//   binder      u8 kind (0 null, 1 sender's object, 2 receiver's object,
//               3 third party's), u64 id, and for kind 3: u8 name length,
//               owner's name
//   flags: 1 one-way, 2 the receiver must answer HoldDone(hold token).
// Every message is checked: magic, type, size limit, fd count, the layout of
// its payload and the end of it. A message that fails closes its connection;
// the process goes on.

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

#include "PoolWork.h"

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

namespace android::hardware::detail {

namespace {

// ============================================================================
// Limits and wire constants
// ============================================================================

constexpr uint32_t kMagic = 0x31545243;  // "CRT1"
constexpr size_t kHeaderSize = 16;
// Record size: well below the default socket buffer, so one record always
// fits into an empty buffer.
constexpr size_t kMaxRecord = 64 * 1024;
// SCM_MAX_FD of the kernel: more cannot cross in one record.
constexpr size_t kMaxFds = 253;
constexpr size_t kMaxNameLength = 64;
// A peer that stops reading must not block a pool thread for ever.
constexpr int kSendTimeoutSeconds = 10;
// Incoming call connections served by reader threads of their own; more are
// served by the pool's epoll set, so that many connections cannot make us
// start unbounded numbers of threads.
constexpr int kMaxConnectionThreads = 256;

enum class MsgType : uint16_t {
    kHello = 1,
    kTransaction = 2,
    kReply = 3,
    kAcquire = 4,
    kAcquireDone = 5,
    kRelease = 6,
    kHoldDone = 7,
};
constexpr uint16_t kFlagOneway = 1;
constexpr uint16_t kFlagHold = 2;

enum class HelloKind : uint8_t { kCall = 1, kControl = 2 };

// A reserved code that the receiving transport answers itself with the
// report of the target (details::reportBinder): "\x0fRPT".
constexpr uint32_t kReportTransaction = 0x0f525054;

enum class BinderKind : uint8_t { kNull = 0, kSenderOwned = 1, kReceiverOwned = 2, kThirdParty = 3 };

// ============================================================================
// Byte streams
// ============================================================================

class ByteWriter {
  public:
    explicit ByteWriter(std::vector<uint8_t>* out) : out(out) {}
    template <typename T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        const size_t at = out->size();
        out->resize(at + sizeof(T));
        std::memcpy(out->data() + at, &v, sizeof(T));
    }
    void bytes(const void* p, size_t n) {
        if (n == 0) return;
        const auto* b = static_cast<const uint8_t*>(p);
        out->insert(out->end(), b, b + n);
    }

  private:
    std::vector<uint8_t>* out;
};

// Bounded reads over a payload. Every read fails once the data runs out; the
// caller checks ok() / atEnd() once at the end.
class ByteReader {
  public:
    ByteReader(const uint8_t* p, size_t n) : p(p), left(n) {}
    template <typename T>
    bool get(T* v) {
        if (!good || left < sizeof(T)) return good = false;
        std::memcpy(v, p, sizeof(T));
        p += sizeof(T);
        left -= sizeof(T);
        return true;
    }
    bool bytes(size_t n, const uint8_t** out) {
        if (!good || left < n) return good = false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    bool ok() const { return good; }
    bool atEnd() const { return good && left == 0; }
    size_t remaining() const { return left; }

  private:
    const uint8_t* p;
    size_t left;
    bool good = true;
};

// Peer names are file names in the runtime directory; only a plain, short
// name may come off the wire, so a peer cannot make us connect elsewhere.
bool isValidName(const uint8_t* p, size_t n) {
    if (n == 0 || n > kMaxNameLength || p[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(p[i]);
        const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.';
        if (!good) return false;
    }
    return true;
}

// Owned fds: closed unless released.
class FdList {
  public:
    FdList() = default;
    FdList(const FdList&) = delete;
    FdList& operator=(const FdList&) = delete;
    FdList(FdList&& o) noexcept : fds(std::move(o.fds)) { o.fds.clear(); }
    FdList& operator=(FdList&& o) noexcept {
        if (this != &o) {
            reset();
            fds = std::move(o.fds);
            o.fds.clear();
        }
        return *this;
    }
    ~FdList() { reset(); }
    void reset() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
    std::vector<int> release() { return std::exchange(fds, {}); }
    std::vector<int> fds;
};

// ============================================================================
// Framing: records, messages, receiving with partial state
// ============================================================================

struct Message {
    MsgType type = MsgType::kHello;
    uint16_t flags = 0;
    std::vector<uint8_t> payload;
    FdList fds;
};

enum class RecvResult { kMessage, kAgain, kClosed, kMalformed };

bool isKnownType(uint16_t t) { return t >= 1 && t <= 7; }

void collectFds(msghdr* msg, FdList* into, bool* truncated) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            into->fds.push_back(fd);
        }
    }
    if ((msg->msg_flags & MSG_CTRUNC) != 0) *truncated = true;
}

// Reassembles messages from records. One reader at a time; in non-blocking
// mode a message that is only partly there is kept for the next call.
class Receiver {
  public:
    RecvResult receive(int fd, bool blocking, Message* out) {
        const int flags = MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT);
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        for (;;) {
            FdList fds;
            msghdr msg{};
            iovec iov{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            if (!inMessage) {
                recordBuffer.resize(kMaxRecord);
                iov.iov_base = recordBuffer.data();
                iov.iov_len = recordBuffer.size();
            } else {
                iov.iov_base = pending.payload.data() + filled;
                iov.iov_len = std::min(pending.payload.size() - filled, kMaxRecord);
            }
            const ssize_t n = recvmsg(fd, &msg, flags);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::kAgain;
                return RecvResult::kClosed;
            }
            bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;
            collectFds(&msg, &fds, &truncated);
            if (n == 0) return RecvResult::kClosed;
            if (truncated) return fail();
            const auto got = static_cast<size_t>(n);
            if (!inMessage) {
                if (got < kHeaderSize) return fail();
                uint32_t magic, size, fdCount;
                uint16_t type, mflags;
                const uint8_t* h = recordBuffer.data();
                std::memcpy(&magic, h, 4);
                std::memcpy(&type, h + 4, 2);
                std::memcpy(&mflags, h + 6, 2);
                std::memcpy(&size, h + 8, 4);
                std::memcpy(&fdCount, h + 12, 4);
                // The size is checked before anything is allocated for it.
                if (magic != kMagic || !isKnownType(type) || size > kMaxTransactionSize ||
                    fdCount != fds.fds.size() || got - kHeaderSize > size) {
                    return fail();
                }
                pending.type = static_cast<MsgType>(type);
                pending.flags = mflags;
                pending.payload.assign(h + kHeaderSize, h + got);
                pending.payload.resize(size);
                pending.fds = std::move(fds);
                filled = got - kHeaderSize;
                inMessage = true;
            } else {
                // Descriptors come only with the first record of a message.
                if (!fds.fds.empty()) return fail();
                filled += got;
            }
            if (filled == pending.payload.size()) {
                inMessage = false;
                *out = std::move(pending);
                pending = Message{};
                return RecvResult::kMessage;
            }
        }
    }

  private:
    RecvResult fail() {
        inMessage = false;
        pending = Message{};
        return RecvResult::kMalformed;
    }

    bool inMessage = false;
    Message pending;
    size_t filled = 0;
    std::vector<uint8_t> recordBuffer;
};

// Sends one message, in records; `fds` go with the first record.
status_t sendMessage(int fd, MsgType type, uint16_t flags, const std::vector<uint8_t>& payload,
                     const std::vector<int>& fds) {
    if (payload.size() > kMaxTransactionSize || fds.size() > kMaxFds) return FAILED_TRANSACTION;
    uint8_t header[kHeaderSize];
    const uint32_t magic = kMagic;
    const auto t = static_cast<uint16_t>(type);
    const auto size = static_cast<uint32_t>(payload.size());
    const auto fdCount = static_cast<uint32_t>(fds.size());
    std::memcpy(header, &magic, 4);
    std::memcpy(header + 4, &t, 2);
    std::memcpy(header + 6, &flags, 2);
    std::memcpy(header + 8, &size, 4);
    std::memcpy(header + 12, &fdCount, 4);

    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    size_t sent = 0;
    bool first = true;
    while (first || sent < payload.size()) {
        iovec iov[2];
        msghdr msg{};
        size_t chunk;
        if (first) {
            chunk = std::min(payload.size(), kMaxRecord - kHeaderSize);
            iov[0] = {header, kHeaderSize};
            iov[1] = {const_cast<uint8_t*>(payload.data()), chunk};
            msg.msg_iov = iov;
            msg.msg_iovlen = chunk > 0 ? 2 : 1;
            if (!fds.empty()) {
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
            }
        } else {
            chunk = std::min(payload.size() - sent, kMaxRecord);
            iov[0] = {const_cast<uint8_t*>(payload.data() + sent), chunk};
            msg.msg_iov = iov;
            msg.msg_iovlen = 1;
        }
        ssize_t n;
        do {
            n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EMSGSIZE || errno == ENOBUFS || errno == ENOMEM) return FAILED_TRANSACTION;
            return DEAD_OBJECT;
        }
        sent += chunk;
        first = false;
    }
    return OK;
}

// ============================================================================
// Connections
// ============================================================================

class Peer;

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

// ============================================================================
// The serving gate: at most the pool size of transactions run at once
// ============================================================================

// Thread rule: any thread. Lifetime rule: one per process, never destroyed.
class ServingGate {
  public:
    void setLimit(int n) {
        {
            std::lock_guard<std::mutex> guard(lock);
            limit.store(n);
        }
        wake.notify_all();
    }
    void enter() {
        if (tryEnter()) return;
        std::unique_lock<std::mutex> guard(lock);
        ++waiters;
        wake.wait(guard, [this] { return tryEnter(); });
        --waiters;
    }
    void leave() {
        inside.fetch_sub(1);
        // Pairs with the waiter's increment before its check: one of the two
        // sees the other, so no wake-up is lost.
        if (waiters.load() > 0) {
            std::lock_guard<std::mutex> guard(lock);
            wake.notify_one();
        }
    }

    uint32_t busy() const { return static_cast<uint32_t>(std::max(inside.load(), 0)); }
    uint32_t max() const { return static_cast<uint32_t>(std::max(limit.load(), 0)); }

  private:
    bool tryEnter() {
        int now = inside.load();
        while (now < limit.load()) {
            if (inside.compare_exchange_weak(now, now + 1)) return true;
        }
        return false;
    }

    std::atomic<int> limit{1};
    std::atomic<int> inside{0};
    std::atomic<int> waiters{0};
    std::mutex lock;
    std::condition_variable wake;
};

ServingGate& servingGate() {
    static auto* gate = new ServingGate();  // leaked: serving threads use it at exit
    return *gate;
}

// Handle of one connection in the epoll set. Deleted only by the thread that
// holds its one-shot event, after removing it from the set.
//
// One-shot events hand a connection from the thread that re-arms it to the
// next thread that gets its event. The kernel orders the two, but only the
// release/acquire pair on `handoff` says so in the language's terms (and to
// thread sanitizers); it costs one uncontended atomic per event.
struct Watch {
    enum class Kind { kListener, kWakeup, kConnection };
    Watch(Kind kind, std::shared_ptr<Connection> conn) : kind(kind), conn(std::move(conn)) {}
    const Kind kind;
    std::shared_ptr<Connection> conn;
    std::atomic<uint32_t> handoff{0};

    void release() { handoff.fetch_add(1, std::memory_order_release); }
    void acquire() const { (void)handoff.load(std::memory_order_acquire); }
};


bool readCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    *uid = cred.uid;
    return true;
}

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
    // count that the peer holds for us.
    sp<BpHwBinder> importRef(uint64_t id);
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

  private:
    friend class Transport;
    struct Import {
        wp<BpHwBinder> proxy;
        uint32_t count = 0;
    };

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
    size_t remaining = 0;  // under Transport::acquireLock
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
    int epollFd = -1;
    int wakeFd = -1;
    pid_t pid = 0;
    sp<IBinder> contextObject;  // set in the manager only

    // ---- peers ----
    sp<Peer> findOrCreatePeer(const std::string& peerName);
    // A peer with its control connection open; null when it cannot be reached.
    sp<Peer> reachPeer(const std::string& peerName);
    void handlePeerDeath(const sp<Peer>& peer);
    void forgetIdlePeer(const sp<Peer>& peer);

    // ---- exports ----
    uint64_t exportLocal(const sp<IBinder>& local, uint64_t peerSerial);
    void releaseExport(uint64_t id, uint64_t peerSerial, uint32_t count);
    sp<IBinder> lookupExport(uint64_t id);

    // The report of a local object, for tools: who holds it, how busy we are.
    void reportLocal(const sp<IBinder>& local, details::BinderReport* out);

    // ---- holds ----
    uint64_t addHold(uint64_t peerSerial, std::vector<sp<IBinder>> binders);
    void dropHold(uint64_t token, uint64_t peerSerial);

    // ---- third-party acquires ----
    uint64_t addAcquire(uint64_t ownerSerial, const std::shared_ptr<PendingHold>& hold);
    void completeAcquire(uint64_t token, uint64_t ownerSerial);

    // ---- messages ----
    status_t encodeParcel(const Parcel& parcel, const sp<Peer>& to, std::vector<uint8_t>* out,
                          std::vector<uint64_t>* exported, std::vector<sp<IBinder>>* held);
    status_t decodeParcel(ByteReader& r, const sp<Peer>& from, FdList* fds,
                          const std::shared_ptr<PendingHold>& hold, Parcel* out);
    status_t sendParcelMessage(Connection* conn, const sp<Peer>& to, MsgType type, uint16_t flags,
                               const std::vector<uint8_t>& prefix, const Parcel* parcel);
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
        std::vector<uint8_t> hello;
        ByteWriter w(&hello);
        w.put(static_cast<uint8_t>(kind));
        w.put(static_cast<uint8_t>(name.size()));
        w.bytes(name.data(), name.size());
        return sendMessage(fd, MsgType::kHello, 0, hello, {});
    }

    // ---- the pool ----
    void post(std::function<void()> work);
    [[noreturn]] void serve();
    void watch(const std::shared_ptr<Connection>& conn);

  private:
    void handleEvent(Watch* w);
    void closeWatch(Watch* w);
    void forgetWatch(Watch* w);
    void acceptAll();
    bool handleHello(Connection* conn, Message& msg);

    std::mutex peersLock;
    std::map<std::string, sp<Peer>> peers;
    std::atomic<uint64_t> nextSerial{1};

    struct Export {
        sp<IBinder> object;
        std::unordered_map<uint64_t, uint32_t> counts;  // peer serial -> count
    };
    std::mutex exportLock;
    std::unordered_map<uint64_t, Export> exports;
    std::unordered_map<IBinder*, uint64_t> exportIds;
    uint64_t nextExportId = 1;  // 0 is the context object

    struct Hold {
        uint64_t peerSerial;
        std::vector<sp<IBinder>> binders;
    };
    std::mutex holdLock;
    std::unordered_map<uint64_t, Hold> holds;
    uint64_t nextHoldToken = 1;

    struct Acquire {
        uint64_t ownerSerial;
        std::shared_ptr<PendingHold> hold;
    };
    std::mutex acquireLock;
    std::unordered_map<uint64_t, Acquire> acquires;
    uint64_t nextAcquireToken = 1;

    std::mutex workLock;
    std::deque<std::function<void()>> work;

    std::atomic<int> connectionThreads{0};

    // Every connection watch in the epoll set. The set itself only holds
    // their addresses inside the kernel; keeping them here too is what
    // makes them ours (and visible as such to leak checkers at exit).
    std::mutex watchLock;
    std::unordered_set<Watch*> watches;

    Watch listenWatch{Watch::Kind::kListener, nullptr};
    Watch wakeWatch{Watch::Kind::kWakeup, nullptr};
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

std::string socketPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool makeAddress(const std::string& path, sockaddr_un* addr) {
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connected socket to `name` in `dir`, or -1 with the errno in *err.
int connectTo(const std::string& dir, const std::string& name, int* err = nullptr) {
    int scratch = 0;
    int& e = err != nullptr ? *err : scratch;
    sockaddr_un addr;
    if (!makeAddress(socketPath(dir, name), &addr)) {
        e = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        e = errno;
        return -1;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        e = errno;
        close(fd);
        return -1;
    }
    return fd;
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
    t->epollFd = epoll_create1(EPOLL_CLOEXEC);
    t->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &t->listenWatch;
    t->listenWatch.release();
    t->wakeWatch.release();
    bool ok = t->epollFd >= 0 && t->wakeFd >= 0 && epoll_ctl(t->epollFd, EPOLL_CTL_ADD, t->listenFd, &ev) == 0;
    ev.data.ptr = &t->wakeWatch;
    ok = ok && epoll_ctl(t->epollFd, EPOLL_CTL_ADD, t->wakeFd, &ev) == 0;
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

sp<BpHwBinder> Peer::importRef(uint64_t id) {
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
    }
    // Death may have swept the table before this entry was made.
    if (dead.load()) proxy->sendObituary();
    return proxy;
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
            imports.erase(it);
        }
    }
    if (successor != nullptr || count == 0 || dead.load()) return;
    std::vector<uint8_t> payload;
    ByteWriter w(&payload);
    w.put(handle);
    w.put(count);
    sendControl(MsgType::kRelease, payload);
}

// Every object of a held message is safe on our side: the sender may let go.
void finishHold(const std::shared_ptr<PendingHold>& hold) {
    if (hold->token == 0) return;
    std::vector<uint8_t> payload;
    ByteWriter w(&payload);
    w.put(hold->token);
    hold->sender->sendControl(MsgType::kHoldDone, payload);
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
    }
    // Each proxy tells its recipients once, on a pool thread.
    for (sp<BpHwBinder>& p : proxies) {
        post([p = std::move(p)] { p->sendObituary(); });
    }

    std::vector<sp<IBinder>> released;
    {
        std::lock_guard<std::mutex> guard(exportLock);
        for (auto it = exports.begin(); it != exports.end();) {
            it->second.counts.erase(peer->serial);
            if (it->second.counts.empty()) {
                exportIds.erase(it->second.object.get());
                released.push_back(std::move(it->second.object));
                it = exports.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(holdLock);
        for (auto it = holds.begin(); it != holds.end();) {
            if (it->second.peerSerial == peer->serial) {
                for (auto& b : it->second.binders) released.push_back(std::move(b));
                it = holds.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<std::shared_ptr<PendingHold>> finished;
    {
        std::lock_guard<std::mutex> guard(acquireLock);
        for (auto it = acquires.begin(); it != acquires.end();) {
            if (it->second.ownerSerial == peer->serial) {
                if (--it->second.hold->remaining == 0) finished.push_back(it->second.hold);
                it = acquires.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& hold : finished) finishHold(hold);
    // `released` and `proxies` go here, outside every lock: dropping them may
    // destroy objects whose destructors come back into the transport.
}

// ============================================================================
// Exports, holds, acquires
// ============================================================================

uint64_t Transport::exportLocal(const sp<IBinder>& local, uint64_t peerSerial) {
    std::lock_guard<std::mutex> guard(exportLock);
    auto found = exportIds.find(local.get());
    uint64_t id;
    if (found != exportIds.end()) {
        id = found->second;
    } else {
        id = nextExportId++;
        exportIds.emplace(local.get(), id);
        exports[id].object = local;
    }
    ++exports[id].counts[peerSerial];
    return id;
}

void Transport::releaseExport(uint64_t id, uint64_t peerSerial, uint32_t count) {
    sp<IBinder> released;  // dropped after the lock
    {
        std::lock_guard<std::mutex> guard(exportLock);
        auto it = exports.find(id);
        if (it == exports.end()) return;
        auto c = it->second.counts.find(peerSerial);
        if (c == it->second.counts.end()) return;
        c->second -= std::min(c->second, count);
        if (c->second == 0) it->second.counts.erase(c);
        if (it->second.counts.empty()) {
            exportIds.erase(it->second.object.get());
            released = std::move(it->second.object);
            exports.erase(it);
        }
    }
}

sp<IBinder> Transport::lookupExport(uint64_t id) {
    if (id == 0) return contextObject;
    std::lock_guard<std::mutex> guard(exportLock);
    auto it = exports.find(id);
    return it == exports.end() ? nullptr : it->second.object;
}

void Transport::reportLocal(const sp<IBinder>& local, details::BinderReport* out) {
    out->ownerPid = pid;
    out->threadsBusy = servingGate().busy();
    out->threadsMax = servingGate().max();
    std::vector<uint64_t> serials;
    {
        std::lock_guard<std::mutex> guard(exportLock);
        auto id = exportIds.find(local.get());
        if (id != exportIds.end()) {
            for (const auto& [serial, count] : exports[id->second].counts) {
                if (count > 0) serials.push_back(serial);
            }
        }
    }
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

uint64_t Transport::addHold(uint64_t peerSerial, std::vector<sp<IBinder>> binders) {
    std::lock_guard<std::mutex> guard(holdLock);
    const uint64_t token = nextHoldToken++;
    holds.emplace(token, Hold{peerSerial, std::move(binders)});
    return token;
}

void Transport::dropHold(uint64_t token, uint64_t peerSerial) {
    std::vector<sp<IBinder>> released;  // dropped after the lock
    std::lock_guard<std::mutex> guard(holdLock);
    auto it = holds.find(token);
    if (it == holds.end() || it->second.peerSerial != peerSerial) return;
    released = std::move(it->second.binders);
    holds.erase(it);
}

uint64_t Transport::addAcquire(uint64_t ownerSerial, const std::shared_ptr<PendingHold>& hold) {
    std::lock_guard<std::mutex> guard(acquireLock);
    const uint64_t token = nextAcquireToken++;
    acquires.emplace(token, Acquire{ownerSerial, hold});
    ++hold->remaining;
    return token;
}

void Transport::completeAcquire(uint64_t token, uint64_t ownerSerial) {
    std::shared_ptr<PendingHold> done;
    {
        std::lock_guard<std::mutex> guard(acquireLock);
        auto it = acquires.find(token);
        if (it == acquires.end() || it->second.ownerSerial != ownerSerial) return;
        if (--it->second.hold->remaining == 0) done = it->second.hold;
        acquires.erase(it);
    }
    if (done != nullptr) finishHold(done);
}

// ============================================================================
// Parcels on the wire
// ============================================================================

status_t Transport::encodeParcel(const Parcel& parcel, const sp<Peer>& to, std::vector<uint8_t>* out,
                                 std::vector<uint64_t>* exported, std::vector<sp<IBinder>>* held) {
    const std::vector<sp<IBinder>>& binders = parcel.binders();
    if (parcel.fds().size() > kMaxFds) return FAILED_TRANSACTION;

    // First the size, so that nothing is exported for a message that cannot go.
    size_t size = out->size() + 8 + parcel.dataSize();
    bool needsControl = false;
    for (const sp<IBinder>& b : binders) {
        size += 9;
        if (b == nullptr || b->localBinder() != nullptr) {
            needsControl = needsControl || b != nullptr;
            continue;
        }
        BpHwBinder* remote = b->remoteBinder();
        auto* owner = remote != nullptr ? dynamic_cast<Peer*>(remote->connection().get()) : nullptr;
        // A binder of no transport (a test double) cannot leave the process.
        if (owner == nullptr) return FAILED_TRANSACTION;
        if (owner != to.get()) size += 1 + owner->name.size();
        needsControl = true;
    }
    if (size > kMaxTransactionSize) return FAILED_TRANSACTION;
    // Counts and holds for `to` must end when it dies: watch it first.
    if (needsControl) {
        if (status_t err = to->ensureControl(); err != OK) return err;
    }

    ByteWriter w(out);
    w.put(static_cast<uint32_t>(binders.size()));
    for (const sp<IBinder>& b : binders) {
        if (b == nullptr) {
            w.put(static_cast<uint8_t>(BinderKind::kNull));
            w.put(static_cast<uint64_t>(0));
        } else if (b->localBinder() != nullptr) {
            const uint64_t id = exportLocal(b, to->serial);
            exported->push_back(id);
            w.put(static_cast<uint8_t>(BinderKind::kSenderOwned));
            w.put(id);
        } else {
            BpHwBinder* remote = b->remoteBinder();
            auto* owner = static_cast<Peer*>(remote->connection().get());
            held->push_back(b);
            if (owner == to.get()) {
                w.put(static_cast<uint8_t>(BinderKind::kReceiverOwned));
                w.put(remote->handle());
            } else {
                w.put(static_cast<uint8_t>(BinderKind::kThirdParty));
                w.put(remote->handle());
                w.put(static_cast<uint8_t>(owner->name.size()));
                w.bytes(owner->name.data(), owner->name.size());
            }
        }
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
        uint8_t kind = 0;
        uint64_t id = 0;
        if (!r.get(&kind) || !r.get(&id)) return BAD_VALUE;
        switch (static_cast<BinderKind>(kind)) {
            case BinderKind::kNull:
                binders.push_back(nullptr);
                break;
            case BinderKind::kSenderOwned: {
                // The sender counted this for us; watch it so that its death
                // reaches the proxy.
                sp<BpHwBinder> proxy = from->importRef(id);
                (void)from->ensureControl();
                binders.push_back(proxy);
                break;
            }
            case BinderKind::kReceiverOwned: {
                sp<IBinder> local = lookupExport(id);
                // The sender holds its proxy until we answer, so a missing
                // object is a lie, not a race.
                if (local == nullptr) return BAD_VALUE;
                binders.push_back(local);
                break;
            }
            case BinderKind::kThirdParty: {
                uint8_t len = 0;
                const uint8_t* bytes = nullptr;
                if (!r.get(&len) || !r.bytes(len, &bytes) || !isValidName(bytes, len)) return BAD_VALUE;
                const std::string owner(reinterpret_cast<const char*>(bytes), len);
                if (owner == name) {
                    sp<IBinder> local = lookupExport(id);
                    if (local == nullptr) return BAD_VALUE;
                    binders.push_back(local);
                    break;
                }
                sp<Peer> peer = reachPeer(owner);
                if (peer == nullptr) {
                    // Gone already: the object arrives as a dead proxy.
                    sp<Peer> ghost = new Peer(owner, nextSerial.fetch_add(1));
                    ghost->dead = true;
                    binders.push_back(ghost->importRef(id));
                    break;
                }
                sp<BpHwBinder> proxy = peer->importRef(id);
                if (hold != nullptr) {
                    // The sender's hold keeps the object until the owner has
                    // counted us; then HoldDone lets it go.
                    const uint64_t token = addAcquire(peer->serial, hold);
                    std::vector<uint8_t> payload;
                    ByteWriter w(&payload);
                    w.put(id);
                    w.put(token);
                    peer->sendControl(MsgType::kAcquire, payload);
                    if (peer->dead.load()) completeAcquire(token, peer->serial);
                } else {
                    return BAD_VALUE;  // a third-party object must come with a hold
                }
                binders.push_back(proxy);
                break;
            }
            default:
                return BAD_VALUE;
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
    if (hold->token != 0) t->completeAcquire(self, 0);
    return status;
}

status_t Transport::sendParcelMessage(Connection* conn, const sp<Peer>& to, MsgType type, uint16_t flags,
                                      const std::vector<uint8_t>& prefix, const Parcel* parcel) {
    std::vector<uint8_t> payload = prefix;
    std::vector<uint64_t> exported;
    std::vector<sp<IBinder>> held;
    // The hold token sits right after the fixed fields of the prefix.
    const size_t tokenAt = payload.size();
    ByteWriter(&payload).put(static_cast<uint64_t>(0));
    if (parcel != nullptr) {
        if (status_t err = encodeParcel(*parcel, to, &payload, &exported, &held); err != OK) {
            for (uint64_t id : exported) releaseExport(id, to->serial, 1);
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
        for (uint64_t id : exported) releaseExport(id, to->serial, 1);
        if (token != 0) dropHold(token, to->serial);
    }
    return status;
}

status_t Transport::sendReply(Connection* conn, status_t status, const Parcel* reply) {
    std::vector<uint8_t> prefix;
    ByteWriter w(&prefix);
    w.put(static_cast<int32_t>(status));
    status_t sent = sendParcelMessage(conn, conn->peer, MsgType::kReply, 0, prefix, status == OK ? reply : nullptr);
    if (sent == FAILED_TRANSACTION && status == OK) {
        // The reply cannot go (too big, an object that cannot leave): the
        // caller still gets its one reply, carrying why.
        prefix.clear();
        ByteWriter(&prefix).put(static_cast<int32_t>(FAILED_TRANSACTION));
        sent = sendParcelMessage(conn, conn->peer, MsgType::kReply, 0, prefix, nullptr);
    }
    if (sent != OK) conn->broken = true;
    return sent;
}

// ============================================================================
// Serving transactions
// ============================================================================

bool Transport::serveTransaction(Connection* conn, Message& msg, bool counted) {
    ByteReader r(msg.payload.data(), msg.payload.size());
    uint64_t target = 0, holdToken = 0;
    uint32_t code = 0;
    if (!r.get(&target) || !r.get(&code) || !r.get(&holdToken)) return false;
    const bool oneway = (msg.flags & kFlagOneway) != 0;
    Parcel data;
    const status_t decoded = withHold(this, conn->peer, msg.flags, holdToken, [&](const std::shared_ptr<PendingHold>& hold) {
        return decodeParcel(r, conn->peer, &msg.fds, hold, &data);
    });
    if (decoded != OK) return false;

    sp<IBinder> binder;
    if (target == conn->cachedTarget) binder = conn->cachedBinder.promote();
    if (binder == nullptr) {
        binder = lookupExport(target);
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
        int32_t status = 0;
        uint64_t holdToken = 0;
        if (!r.get(&status) || !r.get(&holdToken)) {
            conn->broken = true;
            return FAILED_TRANSACTION;
        }
        if (status != OK) {
            if (!r.atEnd()) conn->broken = true;
            return status;
        }
        Parcel local;
        Parcel* target = reply != nullptr ? reply : &local;
        const status_t decoded = withHold(this, conn->peer, msg.flags, holdToken, [&](const std::shared_ptr<PendingHold>& hold) {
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

    std::vector<uint8_t> prefix;
    ByteWriter w(&prefix);
    w.put(handle);
    w.put(code);
    status_t status = t->sendParcelMessage(conn, this, MsgType::kTransaction, oneway ? kFlagOneway : 0, prefix, &data);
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
    ByteReader r(msg.payload.data(), msg.payload.size());
    const sp<Peer>& peer = conn->peer;
    if (!msg.fds.fds.empty()) return false;
    switch (msg.type) {
        case MsgType::kAcquire: {
            uint64_t id = 0, token = 0;
            if (!r.get(&id) || !r.get(&token) || !r.atEnd()) return false;
            uint8_t found = 0;
            if (sp<IBinder> local = lookupExport(id); local != nullptr && id != 0) {
                if (peer->ensureControl() == OK) {
                    exportLocal(local, peer->serial);
                    found = 1;
                }
            } else if (id == 0 && contextObject != nullptr) {
                found = 1;
            }
            std::vector<uint8_t> payload;
            ByteWriter w(&payload);
            w.put(token);
            w.put(found);
            peer->sendControl(MsgType::kAcquireDone, payload);
            return true;
        }
        case MsgType::kAcquireDone: {
            uint64_t token = 0;
            uint8_t found = 0;
            if (!r.get(&token) || !r.get(&found) || !r.atEnd() || found > 1) return false;
            completeAcquire(token, peer->serial);
            return true;
        }
        case MsgType::kRelease: {
            uint64_t id = 0;
            uint32_t count = 0;
            if (!r.get(&id) || !r.get(&count) || !r.atEnd()) return false;
            releaseExport(id, peer->serial, count);
            return true;
        }
        case MsgType::kHoldDone: {
            uint64_t token = 0;
            if (!r.get(&token) || !r.atEnd()) return false;
            dropHold(token, peer->serial);
            return true;
        }
        default:
            return false;
    }
}

bool Transport::handleHello(Connection* conn, Message& msg) {
    ByteReader r(msg.payload.data(), msg.payload.size());
    uint8_t kind = 0, len = 0;
    const uint8_t* bytes = nullptr;
    if (msg.type != MsgType::kHello || !msg.fds.fds.empty() || !r.get(&kind) || !r.get(&len) ||
        !r.bytes(len, &bytes) || !r.atEnd() || !isValidName(bytes, len)) {
        return false;
    }
    if (kind != static_cast<uint8_t>(HelloKind::kCall) && kind != static_cast<uint8_t>(HelloKind::kControl)) {
        return false;
    }
    const std::string peerName(reinterpret_cast<const char*>(bytes), len);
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
    conn->isControl = kind == static_cast<uint8_t>(HelloKind::kControl);
    conn->helloDone = true;
    return true;
}

// ============================================================================
// The pool
// ============================================================================

void Transport::post(std::function<void()> item) {
    {
        std::lock_guard<std::mutex> guard(workLock);
        work.push_back(std::move(item));
    }
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof(one));
}

void Transport::watch(const std::shared_ptr<Connection>& conn) {
    auto* w = new Watch(Watch::Kind::kConnection, conn);
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watches.insert(w);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = w;
    w->release();
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, conn->fd, &ev) != 0) forgetWatch(w);
}

void Transport::forgetWatch(Watch* w) {
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watches.erase(w);
    }
    delete w;
}

// Hands the watch on: nothing of it may be touched after this call.
void rearm(int epollFd, int fd, Watch* w, uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    w->release();
    (void)epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
}

void Transport::closeWatch(Watch* w) {
    std::shared_ptr<Connection> conn = std::move(w->conn);
    (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    forgetWatch(w);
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
    rearm(epollFd, listenFd, &listenWatch, EPOLLIN | EPOLLONESHOT);
}

void Transport::handleEvent(Watch* w) {
    w->acquire();
    if (w->kind == Watch::Kind::kListener) return acceptAll();
    if (w->kind == Watch::Kind::kWakeup) {
        uint64_t n = 0;
        const bool got = read(wakeFd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n));
        std::function<void()> item;
        if (got) {
            std::lock_guard<std::mutex> guard(workLock);
            if (!work.empty()) {
                item = std::move(work.front());
                work.pop_front();
            }
        }
        rearm(epollFd, wakeFd, &wakeWatch, EPOLLIN | EPOLLONESHOT);
        if (item) item();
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
            rearm(epollFd, conn->fd, w);
            return;
        }
        closeWatch(w);
        return;
    }

    Message msg;
    const RecvResult got = conn->rx.receive(conn->fd, false, &msg);
    if (got == RecvResult::kAgain) {
        rearm(epollFd, conn->fd, w);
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
            (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
            forgetWatch(w);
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
        rearm(epollFd, conn->fd, w);
    } else {
        closeWatch(w);
    }
}

void Transport::serve() {
    for (;;) {
        epoll_event ev{};
        const int n = epoll_wait(epollFd, &ev, 1, -1);
        if (n == 1) handleEvent(static_cast<Watch*>(ev.data.ptr));
    }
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
    return manager->importRef(0);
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
