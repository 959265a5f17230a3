#pragma once

// The transport's wire format: what one process says to another over a
// socket of the runtime directory. Pure data: nothing here touches a socket
// or a table, so every decoder can be fed arbitrary bytes (and is fuzzed).
//
// Wire format (all integers little-endian), over SOCK_STREAM sockets:
//   message = header, head, bulk. header (24 bytes, WireHeader) = u32 magic
//   "CRT2", u16 type, u16 flags, u32 head size, u32 bulk size, u32 fd count,
//   u32 reserved (0). The head holds a message's fields; the bulk, only
//   transactions' and replies' parcel data, so that a receiver can take it
//   straight into the parcel. Descriptors (SCM_RIGHTS) travel with the first
//   bytes of their message.
//   Hello       u8 kind (1 call, 2 control), u8 name length, name
//   Transaction u64 target id, u32 code, u64 hold token, u64 call id, i32
//               caller's thread id, u8 stack depth, depth x (i32 pid, u64
//               thread token, u64 secret of the call it waits in), objects;
//               bulk: data
//   Reply       i32 status, u64 hold token, i32 server's thread id, objects
//               (only when status is OK); bulk: data (only when status is OK)
//   Claim     u64 object id, u64 grant token, u64 reply token,
//               u8 name length, introducer's name
//   ClaimDone u64 reply token, u8 found
//   Release     u64 object id, u32 count
//   HoldDone    u64 hold token
//   Grant       u64 object id, u64 grant token, u8 name length, receiver's name
//   OnewayDone  u32 calls, u64 bytes: one-way calls of ours the receiver has
//               finished, so that their space may be used again
//   Forwarded   (empty) on a call connection, towards the caller: the call
//               is being passed on to a third process, so calls of its chain
//               may come back to the caller on other connections
//   ShmOffer    u32 mapping size; one fd: on a call connection, from the
//               caller, right after Hello: a sealed memfd for the
//               connection's shared-memory channel (ShmChannel.h)
//   ShmAnswer   u8 accepted, towards the caller
//   Kick        (empty) the shared-memory channel holds a record for a
//               receiver waiting in its epoll set
//   a report    (the data of the reply to code kReportTransaction) i32 owner
//               pid, u32 busy threads, u32 pool size, u32 n, n x i32 pid
//   objects     u32 binder count, binder entries
//   binder      u8 kind (0 null, 1 sender's object, 2 receiver's object,
//               3 third party's), u64 id, and for kind 3: u8 name length,
//               owner's name, u64 grant token
//   flags: 1 one-way, 2 the receiver must answer HoldDone(hold token).
// Object ids are the owner's, random and per object; a peer may use an id
// only while the owner's table for that peer holds it. A third-party object
// crosses in three steps: the sender grants it to the receiver at the owner
// (Grant), sends it (kind 3 with the grant token), and the receiver claims
// its own handle at the owner (Claim / ClaimDone).
// The stack of a two-way transaction lists the threads that wait for it,
// outermost first: a process that finds one of its own threads there hands
// the call to that thread, as a binder driver does.
// Every decoder checks the layout of its payload and its end: a message that
// fails closes its connection; the process goes on.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <hidl/TransportDebug.h>
#include <utils/Errors.h>


static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

namespace android::hardware::details {

constexpr uint32_t kMagic = 0x32545243;  // "CRT2"
// Largest encoded transaction or reply, binder and fd tables included. A
// bigger parcel fails with FAILED_TRANSACTION on the sending side; a peer
// announcing a bigger message is cut off before anything is allocated.
constexpr size_t kMaxTransactionSize = 1u << 20;
// One-way calls sent to one peer and not yet finished there, in bytes: the
// receiver's space for them, counted alike by the sender (its sends beyond
// fail) and the receiver (its reads beyond wait). One transaction of the
// largest size always fits when nothing else waits.
constexpr size_t kOnewaySpace = kMaxTransactionSize + 4096;
// What one one-way call counts against that space: its head and bulk, and a
// little for what the receiver keeps of it.
constexpr size_t onewayCharge(size_t headBytes, size_t bulkBytes) { return headBytes + bulkBytes + 64; }
// SCM_MAX_FD of the kernel: more cannot cross in one message.
constexpr size_t kMaxFds = 253;
constexpr size_t kMaxNameLength = 64;
// The longest head: the objects of a parcel (kMaxObjects entries of a third
// party each) fit well within it.
constexpr size_t kMaxHeadSize = 512 * 1024;
// A Hello is all a connection may send before it has said who it is: its
// head is small, and nothing else is accepted then.
constexpr size_t kMaxHelloSize = 2 + kMaxNameLength;
// The deepest transaction stack carried; deeper chains keep their innermost
// levels.
constexpr size_t kMaxStackDepth = 32;

enum class MsgType : uint16_t {
    kHello = 1,
    kTransaction = 2,
    kReply = 3,
    kClaim = 4,
    kClaimDone = 5,
    kRelease = 6,
    kHoldDone = 7,
    kGrant = 8,
    kOnewayDone = 9,
    kForwarded = 10,
    kShmOffer = 11,
    kShmAnswer = 12,
    kKick = 13,
};
constexpr bool isKnownType(uint16_t t) { return t >= 1 && t <= 13; }

constexpr uint16_t kFlagOneway = 1;
constexpr uint16_t kFlagHold = 2;

enum class HelloKind : uint8_t { kCall = 1, kControl = 2 };

enum class BinderKind : uint8_t { kNull = 0, kSenderOwned = 1, kReceiverOwned = 2, kThirdParty = 3 };

// A reserved code that the receiving transport answers itself with the
// report of the target (details::reportBinder): "\x0fRPT".
constexpr uint32_t kReportTransaction = 0x0f525054;
// A reserved code that the receiving transport answers itself with its
// process's control handler (hidl/ProcessControl.h): "\x0fCTL". Its target
// is ignored: a process that exported nothing is asked too.
constexpr uint32_t kControlTransaction = 0x0f43544c;
constexpr uint64_t kControlTarget = 0;

// The fixed start of every message.
struct WireHeader {
    uint32_t magic;
    uint16_t type;
    uint16_t flags;
    uint32_t headSize;  // head bytes after the header
    uint32_t bulkSize;  // bulk bytes after the head
    uint32_t fdCount;   // descriptors that came with the message
    uint32_t reserved;  // 0
};
static_assert(sizeof(WireHeader) == 24);
static_assert(offsetof(WireHeader, magic) == 0);
static_assert(offsetof(WireHeader, type) == 4);
static_assert(offsetof(WireHeader, flags) == 6);
static_assert(offsetof(WireHeader, headSize) == 8);
static_assert(offsetof(WireHeader, bulkSize) == 12);
static_assert(offsetof(WireHeader, fdCount) == 16);
static_assert(offsetof(WireHeader, reserved) == 20);
static_assert(std::is_trivially_copyable_v<WireHeader>);
constexpr size_t kHeaderSize = sizeof(WireHeader);

// Inline, as the two below: every message of every call makes and checks one.
inline WireHeader makeHeader(MsgType type, uint16_t flags, size_t headSize, size_t bulkSize, size_t fdCount) {
    return WireHeader{kMagic,
                      static_cast<uint16_t>(type),
                      flags,
                      static_cast<uint32_t>(headSize),
                      static_cast<uint32_t>(bulkSize),
                      static_cast<uint32_t>(fdCount),
                      0};
}
// True when the header may start a message: magic, a known type, sizes and
// fd count within the limits, bulk only for transactions and replies, the
// reserved word 0. Checked before anything is allocated for the message.
[[nodiscard]] inline bool isPlausibleHeader(const WireHeader& h) {
    if (h.magic != kMagic || !isKnownType(h.type) || h.reserved != 0 || h.fdCount > kMaxFds) return false;
    if (h.headSize > kMaxHeadSize || h.bulkSize > kMaxTransactionSize ||
        size_t{h.headSize} + h.bulkSize > kMaxTransactionSize) {
        return false;
    }
    const auto type = static_cast<MsgType>(h.type);
    if (type == MsgType::kTransaction || type == MsgType::kReply) return true;
    if (type == MsgType::kShmOffer) return h.bulkSize == 0 && h.fdCount == 1;
    return h.bulkSize == 0 && h.fdCount == 0;
}
// The same for a message a shared-memory ring may carry (a Transaction, a
// Reply or a Forwarded, without descriptors) whose record says it is
// `length` bytes, a length the caller checked against the ring's inline
// limit: the sizes must add up to it, which bounds them too, in one pass.
[[nodiscard]] inline bool isPlausibleRingHeader(const WireHeader& h, uint32_t length) {
    const auto type = static_cast<MsgType>(h.type);
    const bool parcel = type == MsgType::kTransaction || type == MsgType::kReply;
    return h.magic == kMagic && h.reserved == 0 && h.fdCount == 0 &&
           (parcel || (type == MsgType::kForwarded && h.bulkSize == 0)) &&
           uint64_t{kHeaderSize} + h.headSize + h.bulkSize == length;
}

// ---- Byte streams -----------------------------------------------------------

// Makes `v` hold the `n` bytes at `p`. A buffer reused for messages of one
// shape (the head a thread reads call after call) already holds as many:
// shrunk to size and copied over, without the vector's general assign.
inline void assignBytes(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
    if (v.size() >= n) {
        v.resize(n);
        if (n != 0) std::memcpy(v.data(), p, n);
    } else {
        v.assign(p, p + n);
    }
}

class ByteWriter {
  public:
    explicit ByteWriter(std::vector<uint8_t>* out) : out(out) {}
    template <typename T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        // Byte by byte into reserved room costs a few instructions; a resize
        // goes out of line and zeroes what it adds first.
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        for (uint8_t c : b) out->push_back(c);
    }
    void bytes(const void* p, size_t n) {
        if (n == 0) return;
        const size_t at = out->size();
        out->resize(at + n);
        std::memcpy(out->data() + at, p, n);
    }
    // A name as u8 length, bytes.
    void name(const std::string& s) {
        put(static_cast<uint8_t>(s.size()));
        bytes(s.data(), s.size());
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
    [[nodiscard]] bool get(T* v) {
        if (!good || left < sizeof(T)) return good = false;
        std::memcpy(v, p, sizeof(T));
        p += sizeof(T);
        left -= sizeof(T);
        return true;
    }
    [[nodiscard]] bool bytes(size_t n, const uint8_t** out) {
        if (!good || left < n) return good = false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    // A name as u8 length, bytes; only names isValidName accepts.
    [[nodiscard]] bool name(std::string* out);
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
bool isValidName(const uint8_t* p, size_t n);
inline bool isValidName(const std::string& s) {
    return isValidName(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- Messages ---------------------------------------------------------------
// One struct and one encode/decode pair per message type. Decoders return
// false for any payload that is not exactly one well-formed message.

struct HelloMsg {
    HelloKind kind = HelloKind::kCall;
    std::string name;
};
std::vector<uint8_t> encode(const HelloMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, HelloMsg* out);

struct ClaimMsg {
    uint64_t id = 0;
    uint64_t grantToken = 0;
    uint64_t replyToken = 0;
    std::string introducer;
};
std::vector<uint8_t> encode(const ClaimMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, ClaimMsg* out);

struct ClaimDoneMsg {
    uint64_t replyToken = 0;
    bool found = false;
};
std::vector<uint8_t> encode(const ClaimDoneMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, ClaimDoneMsg* out);

struct ReleaseMsg {
    uint64_t id = 0;
    uint32_t count = 0;
};
std::vector<uint8_t> encode(const ReleaseMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, ReleaseMsg* out);

struct HoldDoneMsg {
    uint64_t token = 0;
};
std::vector<uint8_t> encode(const HoldDoneMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, HoldDoneMsg* out);

struct OnewayDoneMsg {
    uint32_t calls = 0;
    uint64_t bytes = 0;
};
std::vector<uint8_t> encode(const OnewayDoneMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, OnewayDoneMsg* out);

struct ShmOfferMsg {
    uint32_t mapBytes = 0;
};
std::vector<uint8_t> encode(const ShmOfferMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, ShmOfferMsg* out);

struct ShmAnswerMsg {
    bool accepted = false;
};
std::vector<uint8_t> encode(const ShmAnswerMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, ShmAnswerMsg* out);

struct GrantMsg {
    uint64_t id = 0;
    uint64_t token = 0;
    std::string receiver;
};
std::vector<uint8_t> encode(const GrantMsg& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, GrantMsg* out);

// The transport's own answer to kReportTransaction (hidl/TransportDebug.h),
// carried as the reply's parcel data: who serves the object, how busy its
// pool is, who holds it.
constexpr size_t kMaxReportedClients = 65536;
std::vector<uint8_t> encode(const BinderReport& m);
[[nodiscard]] bool decode(const uint8_t* p, size_t n, BinderReport* out);

// Transaction and Reply: fixed fields, then the parcel's objects; its data
// is the bulk.
// One waiting thread of a chain: its process, its thread token, and the
// secret of the one call it waits in there. The secret is drawn afresh for
// each call and good only while that call is out: whoever learns it from a
// call cannot reach the thread in a later one.
struct StackEntry {
    int32_t pid = 0;
    uint64_t thread = 0;
    uint64_t secret = 0;
    bool operator==(const StackEntry&) const = default;
};
struct TransactionHead {
    uint64_t target = 0;
    uint32_t code = 0;
    uint64_t holdToken = 0;
    std::vector<StackEntry> stack;  // outermost first, at most kMaxStackDepth
    // Pairs the caller's and the callee's sight of the call (observers).
    uint64_t callId = 0;
    int32_t callerTid = 0;  // the sending thread; 0 when not said
};
void encodeHead(const TransactionHead& h, std::vector<uint8_t>* out);
// The same, for a stack of `outer` with `self` added when not null: what a
// thread that passes a call on (or starts one) sends, without building the
// stack. `emptyObjects`: the object count of a parcel with none follows in
// the same append (the objects' count comes right after the fixed fields).
void encodeTransactionHead(uint64_t target, uint32_t code, uint64_t holdToken, uint64_t callId, int32_t callerTid,
                           const std::vector<StackEntry>& outer, const StackEntry* self, bool emptyObjects,
                           std::vector<uint8_t>* out);
[[nodiscard]] bool decodeHead(ByteReader& r, TransactionHead* out);
// Offset of the stack depth byte in a transaction head.
constexpr size_t kTransactionDepthOffset = 8 + 4 + 8 + 8 + 4;
// Bytes of one stack entry on the wire: pid, thread, secret.
constexpr size_t kStackEntrySize = 4 + 8 + 8;
// The innermost entry of `pid` on the stack of an encoded transaction head,
// read in place: false when there is none or the stack is cut short.
[[nodiscard]] bool findInnermostEntry(const uint8_t* head, size_t n, int32_t pid, StackEntry* out);

struct ReplyHead {
    int32_t status = 0;
    uint64_t holdToken = 0;
    int32_t serverTid = 0;  // the thread that served the call; 0 when not said
};
void encodeHead(const ReplyHead& h, std::vector<uint8_t>* out);
// The same, with the object count of a parcel with none after it when
// `emptyObjects`, in one append.
void encodeReplyHead(const ReplyHead& h, bool emptyObjects, std::vector<uint8_t>* out);
[[nodiscard]] bool decodeHead(ByteReader& r, ReplyHead* out);
constexpr size_t kReplyHeadSize = 4 + 8 + 4;

// One binder entry of a parcel on the wire.
struct WireBinder {
    BinderKind kind = BinderKind::kNull;
    uint64_t id = 0;
    std::string owner;        // kThirdParty only
    uint64_t grantToken = 0;  // kThirdParty only
};
void encodeBinder(const WireBinder& b, ByteWriter& w);
[[nodiscard]] bool decodeBinder(ByteReader& r, WireBinder* out);
// Bytes encodeBinder writes for `b`.
size_t encodedBinderSize(const WireBinder& b);

}  // namespace android::hardware::details
