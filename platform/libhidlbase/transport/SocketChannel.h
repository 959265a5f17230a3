#pragma once

// The socket channel: socket I/O of the transport. Frames whole messages (Wire.h)
// over Unix-domain stream sockets, with descriptors by SCM_RIGHTS, and opens
// the sockets of the runtime directory. Knows nothing of peers or objects.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/UniqueFd.h>

#include "Wire.h"

struct sockaddr_un;

namespace android::hardware::details {

// Owned fds of one message: closed unless released.
class FdList {
  public:
    FdList() = default;
    FdList(const FdList&) = delete;
    FdList& operator=(const FdList&) = delete;
    FdList(FdList&& o) noexcept : fds(std::exchange(o.fds, {})) {}
    FdList& operator=(FdList&& o) noexcept {
        if (this != &o) {
            reset();
            fds = std::exchange(o.fds, {});
        }
        return *this;
    }
    ~FdList() { reset(); }
    // Inline for the empty list every plain message has.
    void reset() {
        if (!fds.empty()) closeAll();
    }
    std::vector<int> release() { return std::exchange(fds, {}); }
    std::vector<int> fds;

  private:
    void closeAll();
};

// Bytes a reader holds of a message being assembled before it counts them
// against its quota: a small message never touches the budget.
constexpr size_t kReaderAllowance = 16 * 1024;

// What a reader may hold on its sender's behalf (ReceiveBudget.h). A reader
// without one holds whatever its messages need: the connections we opened
// bring what we asked for. Not virtual: the readers run while the process
// may be out of descriptors, where a sanitizer cannot check a virtual call.
class ReceiveQuota;

// A received one-way call's part of its sender's one-way budget: given back
// when the call is done with, however that happens.
class OnewayCharge {
  public:
    OnewayCharge() = default;
    OnewayCharge(std::shared_ptr<ReceiveQuota> quota, size_t bytes) : quota(std::move(quota)), bytes(bytes) {}
    OnewayCharge(OnewayCharge&& o) noexcept : quota(std::move(o.quota)), bytes(std::exchange(o.bytes, 0)) {}
    OnewayCharge& operator=(OnewayCharge&& o) noexcept {
        if (this != &o) {
            reset();
            quota = std::move(o.quota);
            bytes = std::exchange(o.bytes, 0);
        }
        return *this;
    }
    OnewayCharge(const OnewayCharge&) = delete;
    OnewayCharge& operator=(const OnewayCharge&) = delete;
    ~OnewayCharge() { reset(); }
    // Inline for the charge a call does not carry.
    void reset() {
        if (quota != nullptr) giveBack();
    }

  private:
    void giveBack();

    std::shared_ptr<ReceiveQuota> quota;
    size_t bytes = 0;
};

struct Message {
    MsgType type = MsgType::kHello;
    uint16_t flags = 0;
    // A reused Message keeps its buffers: the reader fills this one (its
    // capacity stays) and takes `ownBulk` for the next bulk it reads.
    std::vector<uint8_t> head;
    // The bulk went straight into a parcel: the reader's reply target for a
    // Reply, else `ownBulk` (null when there is no bulk).
    size_t bulkSize = 0;
    std::unique_ptr<Parcel> ownBulk;
    FdList fds;
    // A one-way call read under a quota: its part of the sender's space.
    OnewayCharge oneway;
};

// kThrottled: the connection's sender is over its receive budget; nothing
// more is read from it until the budget has room (ReceiveBudget::whenRoom).
enum class RecvResult { kMessage, kAgain, kClosed, kMalformed, kThrottled };

// Reassembles messages from a stream socket. One per connection; one reader
// at a time. Bytes that arrive beyond the current message are kept for the
// next one. Memory follows what arrived, not what a header announces: a
// message's buffers grow with the bytes actually received, at most doubling
// what came. With a quota, what a message not yet whole holds beyond
// kReaderAllowance is counted against it, and so is each one-way call before
// its body is read: over budget, receive() says kThrottled and reads nothing
// more. A thread that awaits a reply on the connection (a reply target is
// set) reads regardless: what it reads, it asked for.
//
// A caller that passes the same Message to every receive() makes no
// allocation in a steady state: the Message's head buffer takes the next
// head, and the Message's own parcel the next bulk.
class FrameReader {
  public:
    FrameReader() = default;
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void setQuota(std::shared_ptr<ReceiveQuota> quota) { this->quota = std::move(quota); }
    // The quota's generation when it last refused (for whenRoom).
    uint64_t refusedAt() const { return refusedGeneration; }

    // Blocking: waits until a whole message is here. Non-blocking: kAgain
    // when the socket has nothing more and the message is not whole yet
    // (what came is kept). kClosed at the end of the stream (or a broken
    // socket), kMalformed for bytes that cannot be a message; after either
    // the connection is unusable. `out` is filled when a message is whole;
    // its parcel may be taken for the bulk before.
    [[nodiscard]] RecvResult receive(int fd, bool blocking, Message* out);
    // Until the peer has said who it is, only a Hello may come, and a small
    // one: a connection that has not introduced itself holds next to nothing.
    void setHelloOnly(bool helloOnly) { this->helloOnly = helloOnly; }
    // A whole message may be here already: call receive() before waiting.
    bool hasBuffered() const { return spillPos < spill.size(); }
    // The bulk of the next Reply goes straight into `reply` (null: a parcel
    // of the message's own, as for every other message).
    void setReplyTarget(Parcel* reply) { replyTarget = reply; }
    Parcel* currentReplyTarget() const { return replyTarget; }
    // Bytes held for messages not yet whole.
    size_t heldBytes() const;

  private:
    // Takes bytes from `p` into the message being assembled; returns how
    // many it took. Sets `malformed` on a bad header.
    size_t consume(const uint8_t* p, size_t n, Message* out);
    // Where the bulk of the message being assembled goes: the reply target,
    // else the parcel of `out` (emptied) or a new one.
    Parcel* bulkParcel(Message* out);
    bool isWhole() const;
    RecvResult finish(Message* out);
    RecvResult fail();
    bool counted() const { return quota != nullptr && replyTarget == nullptr; }
    // The head buffer's part: its capacity once it grew for this message,
    // else what it holds (the room kept from earlier messages is ours).
    size_t headCounted() const { return head.capacity() > headKept ? head.capacity() : head.size(); }
    size_t countedBytes() const;
    // Before a read of up to `room` more bytes: false when the quota refuses.
    bool reserveFor(size_t room);
    // After the buffers changed: the reservation follows what is held.
    void settleReservation() {
        if (quota != nullptr) settleQuota();
    }
    void settleQuota();
    // The header just read may start a message here.
    bool acceptsHeader() const {
        const bool hello = header.type == static_cast<uint16_t>(MsgType::kHello);
        return isPlausibleHeader(header) &&
               !(helloOnly && (!hello || header.headSize > kMaxHelloSize || header.fdCount != 0));
    }
    // The one-way budget's word on the message whose header just came.
    bool admitBody();

    bool helloOnly = false;
    bool malformed = false;
    uint8_t headerBytes[kHeaderSize] = {};
    size_t headerHave = 0;
    WireHeader header{};
    // The message being assembled: its head, the parcel of its own bulk.
    std::vector<uint8_t> head;
    size_t headKept = 0;  // head's capacity before this message
    std::unique_ptr<Parcel> ownBulk;
    size_t headHave = 0;
    size_t bulkHave = 0;
    bool headInOut = false;  // the head went straight into the caller's Message
    Parcel* replyTarget = nullptr;
    Parcel* bulkTo = nullptr;
    size_t bulkWarm = 0;  // bytes bulkTo held before this message: memory it has
    FdList fds;           // received, not yet given to a message
    std::vector<uint8_t> spill;
    size_t spillPos = 0;

    std::shared_ptr<ReceiveQuota> quota;
    size_t reserved = 0;       // bytes beyond the allowance counted now
    bool admitted = false;     // the current message may be read (one-way: charged)
    size_t onewayCharged = 0;  // the current message's one-way charge, until it is handed on
    bool throttled = false;    // consume() stopped at a refusal
    uint64_t refusedGeneration = 0;
};

// Sends one message, blocking until the socket took all of it; `fds` go with
// its first bytes. OK; FAILED_TRANSACTION for a message too big for the wire
// (nothing sent) or one the kernel refuses for its size; DEAD_OBJECT when the
// socket is broken (or stayed full past its send timeout).
[[nodiscard]] status_t sendFrame(int fd, MsgType type, uint16_t flags, const std::vector<uint8_t>& head,
                                 const uint8_t* bulk, size_t bulkSize, const std::vector<int>& fds);

// One message waiting to be written, with what of it went already.
struct OutFrame {
    std::vector<uint8_t> bytes;  // header, head and bulk
    FdList fds;
    size_t sent = 0;
    uint64_t seq = 0;
};

// Messages waiting for a non-blocking socket: order kept, partial writes
// resumed. Release messages for one object merge while they wait, unless a
// message about that object went into the queue after them.
//
// Thread rule: the owner serializes every call. Lifetime rule: owned by the
// sender's side of one connection.
class Outbox {
  public:
    void push(MsgType type, uint16_t flags, const std::vector<uint8_t>& head, const uint8_t* bulk, size_t bulkSize,
              FdList fds);
    // Adds a Release of `count` for `id`, into one that waits already when
    // it may.
    void pushRelease(uint64_t id, uint32_t count);
    // A message about `id` follows: Releases queued before it stay before it.
    void barrier(uint64_t id) { mergeable.erase(id); }

    enum class Flush { kEmpty, kBlocked, kBroken };
    // Writes what the socket takes without waiting.
    Flush flush(int fd);
    bool empty() const { return frames.empty(); }
    size_t bytes() const { return queued; }

  private:
    std::deque<OutFrame> frames;
    std::unordered_map<uint64_t, uint64_t> mergeable;  // object id -> seq of its waiting Release
    uint64_t nextSeq = 0;
    size_t queued = 0;
};

std::string socketPath(const std::string& dir, const std::string& name);
[[nodiscard]] bool makeAddress(const std::string& path, sockaddr_un* addr);

// A connected stream socket to `name` in `dir`, or none with the errno in
// *err. Non-blocking: a listener whose backlog is full gives EAGAIN instead
// of waiting; the socket is left non-blocking.
[[nodiscard]] UniqueFd connectTo(const std::string& dir, const std::string& name, int* err = nullptr,
                                 bool nonBlocking = false);

// True for connect() errors that mean nobody listens there any more: the
// process that owned the name is gone. Every other error is ours (out of
// descriptors or memory, say) and says nothing about the peer.
[[nodiscard]] bool meansPeerGone(int err);

// The other end's pid and uid, from SO_PEERCRED.
[[nodiscard]] bool readCredentials(int fd, pid_t* pid, uid_t* uid);

}  // namespace android::hardware::details
