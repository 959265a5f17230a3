/*
 * Turns the transport's messages into bytes and back, keeping no state between calls. The encode
 * functions build a fresh vector through ByteWriter, and their decode partners read the fields in
 * the same order through ByteReader, refuse leftover bytes and leave the caller's struct untouched
 * on failure. Transaction heads, reply heads and binder entries are pieces of a longer payload
 * instead: they are appended to a buffer the caller owns, and decoded from a reader the caller
 * goes on using. Field order and offsets must therefore change on both sides together.
 */
#include "Wire.h"

#include <algorithm>

namespace android::hardware::details {

// The length test comes first, so an empty name never has its first byte read. A name of 64 bytes
// passes, one of 65 does not.
bool isValidName(const uint8_t* p, size_t n) {
    if (n == 0 || n > kMaxNameLength || p[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(p[i]);
        // The ranges are plain ASCII and do not depend on the locale. A slash and a NUL match none
        // of them, and neither does a byte from 0x80 up, whether char is signed or not. Dots are
        // fine after the first character, so "a.b" passes while ".." does not.
        const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!good) return false;
    }
    return true;
}

bool ByteReader::name(std::string* out) {
    uint8_t len = 0;
    const uint8_t* b = nullptr;
    // Clearing `good` makes a refused name stick: its bytes are already consumed, yet later reads
    // and atEnd() fail too, so a caller cannot go on past it.
    if (!get(&len) || !bytes(len, &b) || !isValidName(b, len)) return good = false;
    out->assign(reinterpret_cast<const char*>(b), len);
    return true;
}

// ---- Messages ---------------------------------------------------------------

std::vector<uint8_t> encode(const HelloMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.put(static_cast<uint8_t>(m.kind));
    // The name has to be one that isValidName accepts, as the receiver's decode refuses the
    // message otherwise.
    w.name(m.name);
    return out;
}

bool decode(const uint8_t* p, size_t n, HelloMsg* out) {
    ByteReader r(p, n);
    uint8_t kind = 0;
    HelloMsg m;
    if (!r.get(&kind) || !r.name(&m.name) || !r.atEnd()) return false;
    // Checked before the cast below, so that a HelloKind taken off the wire is always one of the
    // two named values; 0 and 3 are refused here.
    if (kind != static_cast<uint8_t>(HelloKind::kCall) && kind != static_cast<uint8_t>(HelloKind::kControl)) {
        return false;
    }
    m.kind = static_cast<HelloKind>(kind);
    *out = std::move(m);
    return true;
}

std::vector<uint8_t> encode(const ClaimMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.put(m.id);
    w.put(m.grantToken);
    w.put(m.replyToken);
    w.name(m.introducer);
    return out;
}

bool decode(const uint8_t* p, size_t n, ClaimMsg* out) {
    ByteReader r(p, n);
    ClaimMsg m;
    // The reads run left to right in wire order and stop at the first failure. With a 16-letter
    // introducer the payload is 24 + 1 + 16 = 41 bytes, and a 42nd would fail atEnd().
    if (!r.get(&m.id) || !r.get(&m.grantToken) || !r.get(&m.replyToken) || !r.name(&m.introducer) || !r.atEnd()) {
        return false;
    }
    *out = std::move(m);
    return true;
}

std::vector<uint8_t> encode(const ClaimDoneMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.put(m.replyToken);
    w.put(static_cast<uint8_t>(m.found ? 1 : 0));
    return out;
}

bool decode(const uint8_t* p, size_t n, ClaimDoneMsg* out) {
    ByteReader r(p, n);
    ClaimDoneMsg m;
    uint8_t found = 0;
    // A flag byte other than 0 or 1 is refused rather than read as true, so each answer has
    // exactly one encoding.
    if (!r.get(&m.replyToken) || !r.get(&found) || !r.atEnd() || found > 1) return false;
    m.found = found == 1;
    *out = m;
    return true;
}

std::vector<uint8_t> encode(const ReleaseMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.put(m.id);
    w.put(m.count);
    return out;
}

bool decode(const uint8_t* p, size_t n, ReleaseMsg* out) {
    ByteReader r(p, n);
    ReleaseMsg m;
    // Only the layout is checked, 12 bytes in all; a count of 0 gets through to the caller.
    if (!r.get(&m.id) || !r.get(&m.count) || !r.atEnd()) return false;
    *out = m;
    return true;
}

std::vector<uint8_t> encode(const HoldDoneMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter(&out).put(m.token);
    return out;
}

bool decode(const uint8_t* p, size_t n, HoldDoneMsg* out) {
    ByteReader r(p, n);
    HoldDoneMsg m;
    if (!r.get(&m.token) || !r.atEnd()) return false;
    *out = m;
    return true;
}

std::vector<uint8_t> encode(const OnewayDoneMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    // Fields are written one at a time, so the struct's padding never reaches the wire: 4 + 8 = 12
    // bytes here.
    w.put(m.calls);
    w.put(m.bytes);
    return out;
}

bool decode(const uint8_t* p, size_t n, OnewayDoneMsg* out) {
    ByteReader r(p, n);
    OnewayDoneMsg m;
    if (!r.get(&m.calls) || !r.get(&m.bytes) || !r.atEnd()) return false;
    *out = m;
    return true;
}

std::vector<uint8_t> encode(const ShmOfferMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter(&out).put(m.mapBytes);
    return out;
}

bool decode(const uint8_t* p, size_t n, ShmOfferMsg* out) {
    ByteReader r(p, n);
    ShmOfferMsg m;
    // The size is passed on as announced, 0 included; the descriptor that goes with it is not part
    // of this payload.
    if (!r.get(&m.mapBytes) || !r.atEnd()) return false;
    *out = m;
    return true;
}

std::vector<uint8_t> encode(const ShmAnswerMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter(&out).put(static_cast<uint8_t>(m.accepted ? 1 : 0));
    return out;
}

bool decode(const uint8_t* p, size_t n, ShmAnswerMsg* out) {
    ByteReader r(p, n);
    uint8_t accepted = 0;
    if (!r.get(&accepted) || accepted > 1 || !r.atEnd()) return false;
    // Written straight to the caller's struct, which is fine because all the checks have passed by
    // now.
    out->accepted = accepted == 1;
    return true;
}

std::vector<uint8_t> encode(const GrantMsg& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.put(m.id);
    w.put(m.token);
    w.name(m.receiver);
    return out;
}

bool decode(const uint8_t* p, size_t n, GrantMsg* out) {
    ByteReader r(p, n);
    GrantMsg m;
    if (!r.get(&m.id) || !r.get(&m.token) || !r.name(&m.receiver) || !r.atEnd()) return false;
    *out = std::move(m);
    return true;
}

std::vector<uint8_t> encode(const BinderReport& m) {
    std::vector<uint8_t> out;
    ByteWriter w(&out);
    w.put(static_cast<int32_t>(m.ownerPid));
    w.put(m.threadsBusy);
    w.put(m.threadsMax);
    w.put(static_cast<uint32_t>(m.clientPids.size()));
    for (pid_t pid : m.clientPids) w.put(static_cast<int32_t>(pid));
    return out;
}

bool decode(const uint8_t* p, size_t n, BinderReport* out) {
    // The decoder reads straight into pid_t fields, so their width has to match what the encoder
    // writes with its int32_t casts.
    static_assert(sizeof(pid_t) == sizeof(int32_t), "pids travel as i32");
    ByteReader r(p, n);
    BinderReport m;
    uint32_t count = 0;
    // The count must agree with the bytes really left before anything is sized by it: a count of 3
    // needs exactly 12 more bytes. A short message announcing many pids thus fails without the
    // allocation.
    if (!r.get(&m.ownerPid) || !r.get(&m.threadsBusy) || !r.get(&m.threadsMax) || !r.get(&count) ||
        count > kMaxReportedClients || r.remaining() != size_t{count} * sizeof(int32_t)) {
        return false;
    }
    m.clientPids.resize(count);
    // These reads cannot run short, as the remaining bytes were matched to the count above; hence
    // the ignored result.
    for (pid_t& pid : m.clientPids) (void)r.get(&pid);
    if (!r.atEnd()) return false;
    *out = std::move(m);
    return true;
}

namespace {

// Appends [from, to): an empty vector (every head a call encodes starts as
// one) takes it with a plain copy into its room.
inline void appendBytes(const uint8_t* from, const uint8_t* to, std::vector<uint8_t>* out) {
    if (out->empty()) {
        out->assign(from, to);
    } else {
        out->insert(out->end(), from, to);
    }
}

// The fixed fields and the stack: `outer`, then `self` when there is one. A
// chain deeper than the limit keeps its innermost levels: the callers nearest
// to the receiver are the ones a call back is likeliest to need.
void encodeFixed(uint64_t target, uint32_t code, uint64_t holdToken, uint64_t callId, int32_t callerTid,
                 const std::vector<StackEntry>& outer, const StackEntry* self, bool emptyObjects,
                 std::vector<uint8_t>* out) {
    // For example, 32 outer entries plus `self` give a depth of 33, so 32 are kept and 1 is
    // skipped: outer[0] is dropped. `self` goes last and is never the one to go.
    const size_t depth = outer.size() + (self != nullptr ? 1 : 0);
    const size_t kept = std::min(depth, kMaxStackDepth);
    const size_t skip = depth - kept;
    // Built on the stack with fixed-size stores and appended with one copy:
    // a resize would zero the bytes first, out of line.
    uint8_t buffer[kTransactionDepthOffset + 1 + kMaxStackDepth * kStackEntrySize + sizeof(uint32_t)];
    std::memcpy(buffer, &target, 8);
    std::memcpy(buffer + 8, &code, 4);
    std::memcpy(buffer + 12, &holdToken, 8);
    std::memcpy(buffer + 20, &callId, 8);
    std::memcpy(buffer + 28, &callerTid, 4);
    // The depth written is the number of entries kept, not the chain's full length, so it fits the
    // byte and passes the limit in decodeHead.
    buffer[kTransactionDepthOffset] = static_cast<uint8_t>(kept);
    uint8_t* p = buffer + kTransactionDepthOffset + 1;
    auto putEntry = [&p](const StackEntry& e) {
        std::memcpy(p, &e.pid, 4);
        std::memcpy(p + 4, &e.thread, 8);
        std::memcpy(p + 12, &e.secret, 8);
        p += kStackEntrySize;
    };
    for (size_t i = skip; i < outer.size(); ++i) putEntry(outer[i]);
    if (self != nullptr) putEntry(*self);
    // With no objects, their u32 count of 0 completes the head. A first call with only `self` on
    // the stack then takes 33 + 20 + 4 = 57 bytes.
    if (emptyObjects) {
        std::memset(p, 0, sizeof(uint32_t));
        p += sizeof(uint32_t);
    }
    // `p` marks the end of what was filled in; the unused rest of the buffer is uninitialised and
    // must not be sent.
    appendBytes(buffer, p, out);
}

}  // namespace

void encodeHead(const TransactionHead& h, std::vector<uint8_t>* out) {
    // No object count is added here, so the caller has to append the objects itself.
    encodeFixed(h.target, h.code, h.holdToken, h.callId, h.callerTid, h.stack, nullptr, false, out);
}

void encodeTransactionHead(uint64_t target, uint32_t code, uint64_t holdToken, uint64_t callId, int32_t callerTid,
                           const std::vector<StackEntry>& outer, const StackEntry* self, bool emptyObjects,
                           std::vector<uint8_t>* out) {
    encodeFixed(target, code, holdToken, callId, callerTid, outer, self, emptyObjects, out);
}

bool decodeHead(ByteReader& r, TransactionHead* out) {
    // The fixed fields with one bounds check, then the stack with another.
    const uint8_t* p = nullptr;
    // Takes the 32 fixed bytes and the depth byte together. On success the reader is left at the
    // objects, which is why the end is not checked here.
    if (!r.bytes(kTransactionDepthOffset + 1, &p)) return false;
    std::memcpy(&out->target, p, sizeof(out->target));
    std::memcpy(&out->code, p + 8, sizeof(out->code));
    std::memcpy(&out->holdToken, p + 12, sizeof(out->holdToken));
    std::memcpy(&out->callId, p + 20, sizeof(out->callId));
    std::memcpy(&out->callerTid, p + 28, sizeof(out->callerTid));
    const size_t depth = p[kTransactionDepthOffset];
    // Bounds the resize below. When this or the next check fails, the fixed fields of `out` have
    // already been overwritten, so the caller must not use them.
    if (depth > kMaxStackDepth) return false;
    const uint8_t* e = nullptr;
    if (!r.bytes(depth * kStackEntrySize, &e)) return false;
    out->stack.resize(depth);
    for (StackEntry& entry : out->stack) {
        std::memcpy(&entry.pid, e, sizeof(entry.pid));
        std::memcpy(&entry.thread, e + 4, sizeof(entry.thread));
        std::memcpy(&entry.secret, e + 12, sizeof(entry.secret));
        e += kStackEntrySize;
    }
    return true;
}

bool findInnermostEntry(const uint8_t* head, size_t n, int32_t pid, StackEntry* out) {
    // Makes sure the depth byte exists, and keeps the subtraction two lines down from wrapping
    // below zero.
    if (n <= kTransactionDepthOffset) return false;
    const size_t depth = head[kTransactionDepthOffset];
    if (depth > kMaxStackDepth || n - kTransactionDepthOffset - 1 < depth * kStackEntrySize) return false;
    const uint8_t* entries = head + kTransactionDepthOffset + 1;
    // Walks from the last entry, the innermost, to the first: a depth of 3 visits 2, 1, 0. Testing
    // before the decrement ends the loop properly with an unsigned index, and a depth of 0 skips
    // it.
    for (size_t i = depth; i-- > 0;) {
        const uint8_t* e = entries + i * kStackEntrySize;
        int32_t entryPid;
        // Copied out because entries start at byte 33 and are 20 bytes long, so their fields are
        // not aligned for a direct load.
        std::memcpy(&entryPid, e, sizeof(entryPid));
        if (entryPid != pid) continue;
        out->pid = entryPid;
        std::memcpy(&out->thread, e + 4, sizeof(out->thread));
        std::memcpy(&out->secret, e + 12, sizeof(out->secret));
        return true;
    }
    return false;
}

void encodeHead(const ReplyHead& h, std::vector<uint8_t>* out) { encodeReplyHead(h, false, out); }

void encodeReplyHead(const ReplyHead& h, bool emptyObjects, std::vector<uint8_t>* out) {
    // Appended in one piece: every reply writes these.
    uint8_t p[kReplyHeadSize + sizeof(uint32_t)] = {};
    std::memcpy(p, &h.status, sizeof(h.status));
    std::memcpy(p + 4, &h.holdToken, sizeof(h.holdToken));
    std::memcpy(p + 12, &h.serverTid, sizeof(h.serverTid));
    // The bytes after the fixed fields are still zero from the initialiser, so taking four more of
    // them appends an object count of 0: 20 bytes instead of 16.
    appendBytes(p, p + kReplyHeadSize + (emptyObjects ? sizeof(uint32_t) : 0), out);
}

bool decodeHead(ByteReader& r, ReplyHead* out) {
    // One bounds check, then fixed loads.
    const uint8_t* p = nullptr;
    // Leaves the reader just past the fixed fields; whether objects follow depends on the status
    // read here.
    if (!r.bytes(kReplyHeadSize, &p)) return false;
    std::memcpy(&out->status, p, sizeof(out->status));
    std::memcpy(&out->holdToken, p + 4, sizeof(out->holdToken));
    std::memcpy(&out->serverTid, p + 12, sizeof(out->serverTid));
    return true;
}

void encodeBinder(const WireBinder& b, ByteWriter& w) {
    w.put(static_cast<uint8_t>(b.kind));
    w.put(b.id);
    // The owner and token are left out for the other kinds, even if set; a null binder still
    // carries its id field.
    if (b.kind == BinderKind::kThirdParty) {
        w.name(b.owner);
        w.put(b.grantToken);
    }
}

bool decodeBinder(ByteReader& r, WireBinder* out) {
    uint8_t kind = 0;
    WireBinder b;
    if (!r.get(&kind) || !r.get(&b.id)) return false;
    // Has to precede the cast and the test of the kind, which decides how many more bytes belong
    // to this entry.
    if (kind > static_cast<uint8_t>(BinderKind::kThirdParty)) return false;
    b.kind = static_cast<BinderKind>(kind);
    if (b.kind == BinderKind::kThirdParty && (!r.name(&b.owner) || !r.get(&b.grantToken))) return false;
    *out = std::move(b);
    return true;
}

size_t encodedBinderSize(const WireBinder& b) {
    // Kind and id take 1 + 8 bytes; a third party adds the name's length byte, the name and the
    // token. An owner of 16 letters gives 9 + 1 + 16 + 8 = 34. Must be kept in step with
    // encodeBinder.
    return 9 + (b.kind == BinderKind::kThirdParty ? 1 + b.owner.size() + 8 : 0);
}

}  // namespace android::hardware::details
