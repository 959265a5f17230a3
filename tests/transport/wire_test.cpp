// The wire format, in process: every message type round-trips, and every
// decoder refuses payloads that are not exactly one well-formed message.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Wire.h"

namespace android::hardware::details {
namespace {

using Bytes = std::vector<uint8_t>;

// The type of out selects the decode overload, so one helper serves each message struct. It passes
// on that overload's verdict and leaves the field checks to the caller.
template <typename M>
bool decodes(const Bytes& b, M* out) {
    return decode(b.data(), b.size(), out);
}

// The comparison is on raw memory, so a changed field order, width, padding or byte order fails
// here even if encoder and decoder still agree with each other. Integers are little-endian: the
// head size 0x01020304 must appear as 4, 3, 2, 1. The type (3) and the flags (2) take two bytes
// each, and the last four bytes are the reserved word, which makeHeader must leave zero.
TEST(WireTest, HeaderLayoutIsFixed) {
    const WireHeader h = makeHeader(MsgType::kReply, kFlagHold, 0x01020304, 0x0a0b0c0d, 3);
    uint8_t raw[kHeaderSize];
    std::memcpy(raw, &h, sizeof(raw));
    const uint8_t expected[kHeaderSize] = {'C',  'R',  'T',  '2',  3, 0, 2, 0, 4, 3, 2, 1,
                                           0x0d, 0x0c, 0x0b, 0x0a, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(raw, expected, sizeof(raw)));
}

// Fills the struct directly, with flags fixed at 0, because makeHeader takes neither a magic nor a
// reserved word and wants a MsgType. The table below needs bad values in exactly those places.
WireHeader raw(uint32_t magic, uint16_t type, uint32_t head, uint32_t bulk, uint32_t fds, uint32_t reserved = 0) {
    return WireHeader{magic, type, 0, head, bulk, fds, reserved};
}

TEST(WireTest, HeadersOutsideTheLimitsAreImplausible) {
    struct Case {
        const char* name;
        WireHeader header;
        bool plausible;
    };
    // Most limits are tried at the edge and one step past it. Head and bulk also share one limit:
    // a bulk of kMaxTransactionSize passes with an empty head but fails with a 64-byte head. The
    // bad magic 0x31545243 reads "CRT1" in memory, one character away from the expected "CRT2". A
    // channel offer needs exactly one fd, so 0 and 2 are both refused, while the kick and grant
    // rows may carry none.
    const Case cases[] = {
            {"good", makeHeader(MsgType::kTransaction, 0, 100, 5000, 2), true},
            {"largest bulk", makeHeader(MsgType::kReply, 0, 0, kMaxTransactionSize, kMaxFds), true},
            {"largest head", makeHeader(MsgType::kTransaction, 0, kMaxHeadSize, 0, 0), true},
            {"a control message", makeHeader(MsgType::kOnewayDone, 0, 12, 0, 0), true},
            {"bad magic", raw(0x31545243, 2, 10, 0, 0), false},
            {"type 0", raw(kMagic, 0, 10, 0, 0), false},
            {"type past the last", raw(kMagic, 14, 10, 0, 0), false},
            {"head too big", makeHeader(MsgType::kTransaction, 0, kMaxHeadSize + 1, 0, 0), false},
            {"bulk too big", makeHeader(MsgType::kTransaction, 0, 0, kMaxTransactionSize + 1, 0), false},
            {"head and bulk too big", makeHeader(MsgType::kTransaction, 0, 64, kMaxTransactionSize, 0), false},
            {"too many fds", makeHeader(MsgType::kTransaction, 0, 10, 0, kMaxFds + 1), false},
            {"bulk on a control message", makeHeader(MsgType::kRelease, 0, 12, 1, 0), false},
            {"fds on a control message", makeHeader(MsgType::kGrant, 0, 20, 0, 1), false},
            {"reserved word set", raw(kMagic, 2, 10, 0, 0, 1), false},
            {"a channel offer with its memfd", makeHeader(MsgType::kShmOffer, 0, 4, 0, 1), true},
            {"a channel offer without one", makeHeader(MsgType::kShmOffer, 0, 4, 0, 0), false},
            {"a channel offer with two", makeHeader(MsgType::kShmOffer, 0, 4, 0, 2), false},
            {"fds on a kick", makeHeader(MsgType::kKick, 0, 0, 0, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPlausibleHeader(c.header), c.plausible);
    }
}

TEST(WireTest, TransactionStacksRoundTripAndStayBounded) {
    // The fields are target, code, hold token, the stack of pid and call id pairs, this call's own
    // id and the caller's tid.
    TransactionHead in{10, 17, 0, {{100, 1}, {200, 2}, {300, 3}}, 0x0123456789abcdefu, 4242};
    Bytes head;
    encodeHead(in, &head);
    ByteReader r(head.data(), head.size());
    TransactionHead out;
    ASSERT_TRUE(decodeHead(r, &out));
    // The reader must stop exactly where the encoder did; a decoder that read too little would
    // still return true above.
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(out.target, 10u);
    EXPECT_EQ(out.code, 17u);
    EXPECT_EQ(out.stack, in.stack);
    EXPECT_EQ(out.callId, in.callId);
    EXPECT_EQ(out.callerTid, 4242);

    // A deeper chain keeps its innermost levels.
    TransactionHead deep{1, 2, 0, {}};
    // Pids run from 0 to 39 with the innermost level last. The encoder shortens the stack instead
    // of failing and drops levels from the front, so the survivors start at pid 40 -
    // kMaxStackDepth and end at 39.
    for (int i = 0; i < 40; ++i) deep.stack.push_back({i, static_cast<uint64_t>(i)});
    Bytes deepHead;
    encodeHead(deep, &deepHead);
    ByteReader rd(deepHead.data(), deepHead.size());
    ASSERT_TRUE(decodeHead(rd, &out));
    // out still held three levels from the first decode, so this size also shows that decoding
    // replaces the stack instead of appending to it.
    ASSERT_EQ(out.stack.size(), kMaxStackDepth);
    EXPECT_EQ(out.stack.front().pid, 40 - static_cast<int>(kMaxStackDepth));
    EXPECT_EQ(out.stack.back().pid, 39);

    // A peer announcing a deeper stack, or cutting it short, is refused.
    Bytes tooDeep = head;
    // The encoder cannot produce this count, since it trims the stack itself, so the depth byte is
    // overwritten in place.
    tooDeep[kTransactionDepthOffset] = static_cast<uint8_t>(kMaxStackDepth + 1);
    ByteReader r2(tooDeep.data(), tooDeep.size());
    EXPECT_FALSE(decodeHead(r2, &out));
    Bytes cut(head.begin(), head.end() - 1);
    ByteReader r3(cut.data(), cut.size());
    EXPECT_FALSE(decodeHead(r3, &out));
}

// Each decode is an ASSERT so that fields of a message that was refused are not compared. Values
// within a message differ from one another, which makes two swapped fields show up.
TEST(WireTest, EveryMessageRoundTrips) {
    HelloMsg hello;
    ASSERT_TRUE(decodes(encode(HelloMsg{HelloKind::kControl, "p12-abc"}), &hello));
    EXPECT_EQ(hello.kind, HelloKind::kControl);
    EXPECT_EQ(hello.name, "p12-abc");

    ClaimMsg claim;
    ASSERT_TRUE(decodes(encode(ClaimMsg{1, 2, 3, "p9-x"}), &claim));
    EXPECT_EQ(claim.id, 1u);
    EXPECT_EQ(claim.grantToken, 2u);
    EXPECT_EQ(claim.replyToken, 3u);
    EXPECT_EQ(claim.introducer, "p9-x");

    ClaimDoneMsg done;
    ASSERT_TRUE(decodes(encode(ClaimDoneMsg{77, true}), &done));
    EXPECT_EQ(done.replyToken, 77u);
    EXPECT_TRUE(done.found);

    ReleaseMsg release;
    // An id with all 64 bits set would expose a decoder that narrows it.
    ASSERT_TRUE(decodes(encode(ReleaseMsg{~uint64_t{0}, 9}), &release));
    EXPECT_EQ(release.id, ~uint64_t{0});
    EXPECT_EQ(release.count, 9u);

    HoldDoneMsg hold;
    ASSERT_TRUE(decodes(encode(HoldDoneMsg{5}), &hold));
    EXPECT_EQ(hold.token, 5u);

    GrantMsg grant;
    ASSERT_TRUE(decodes(encode(GrantMsg{4, 8, "hwservicemanager"}), &grant));
    EXPECT_EQ(grant.id, 4u);
    EXPECT_EQ(grant.token, 8u);
    EXPECT_EQ(grant.receiver, "hwservicemanager");

    OnewayDoneMsg oneway;
    ASSERT_TRUE(decodes(encode(OnewayDoneMsg{3, 4096}), &oneway));
    EXPECT_EQ(oneway.calls, 3u);
    EXPECT_EQ(oneway.bytes, 4096u);

    Bytes replyHead;
    // Heads are written and read through encodeHead and a ByteReader instead of encode and decode.
    // The size must equal kReplyHeadSize, and the negative status checks that the sign survives.
    encodeHead(ReplyHead{-32, 0x77, 4321}, &replyHead);
    ASSERT_EQ(replyHead.size(), kReplyHeadSize);
    ByteReader rr(replyHead.data(), replyHead.size());
    ReplyHead reply;
    ASSERT_TRUE(decodeHead(rr, &reply));
    EXPECT_TRUE(rr.atEnd());
    EXPECT_EQ(reply.status, -32);
    EXPECT_EQ(reply.holdToken, 0x77u);
    EXPECT_EQ(reply.serverTid, 4321);
}

TEST(WireTest, DecodersRefuseAnythingButOneWellFormedMessage) {
    const Bytes hello = encode(HelloMsg{HelloKind::kCall, "p1-a"});
    const Bytes claim = encode(ClaimMsg{1, 2, 3, "p9-x"});
    const Bytes grant = encode(GrantMsg{1, 2, "p3-y"});
    // These helpers take the message by value, so the shared originals stay intact for later
    // cases. The offset is not checked and must lie inside the message. In with(grant, 17, '/') it
    // skips two 8-byte numbers and the length byte, and so hits the first letter of the name.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto trailing = [](Bytes b) {
        b.push_back(0);
        return b;
    };
    // A cut hello still announces four letters but carries three. The input must not be empty, as
    // pop_back on an empty vector is undefined.
    auto cut = [](Bytes b) {
        b.pop_back();
        return b;
    };
    struct Case {
        const char* name;
        // Hides the message type, so one table can hold cases for all the decoders. The lambdas
        // run in the loop below and capture by reference, so the messages and outputs above must
        // outlive it.
        std::function<bool()> decodes;
    };
    HelloMsg h;
    ClaimMsg a;
    ClaimDoneMsg d;
    ReleaseMsg rel;
    HoldDoneMsg hd;
    GrantMsg g;
    OnewayDoneMsg od;
    const Case cases[] = {
            {"hello: empty", [&] { return decodes(Bytes{}, &h); }},
            {"hello: unknown kind", [&] { return decodes(with(hello, 0, 3), &h); }},
            {"hello: trailing byte", [&] { return decodes(trailing(hello), &h); }},
            {"hello: cut name", [&] { return decodes(cut(hello), &h); }},
            {"hello: empty name",
             [&] {
                 // A hello is a kind byte, a length byte and then the name; here the length is 0
                 // and nothing follows.
                 return decodes(Bytes{1, 0}, &h);
             }},
            {"hello: dot name",
             [&] {
                 return decodes(Bytes{1, 2, '.', '.'}, &h);
             }},
            {"hello: slash in name",
             [&] {
                 return decodes(Bytes{1, 3, 'a', '/', 'b'}, &h);
             }},
            {"hello: name too long",
             [&] {
                 // The braces make two bytes, kind 1 and length 65. The 65 letters that follow
                 // match that length, so nothing but the limit on names can refuse it.
                 Bytes b{1, 65};
                 b.insert(b.end(), 65, 'a');
                 return decodes(b, &h);
             }},
            {"claim: trailing byte", [&] { return decodes(trailing(claim), &a); }},
            {"claim: cut", [&] { return decodes(cut(claim), &a); }},
            {"claim done: found 2",
             [&] {
                 // The reply token takes bytes 0 to 7, so byte 8 is the found flag, and 2 is
                 // neither false nor true.
                 return decodes(with(encode(ClaimDoneMsg{1, true}), 8, 2), &d);
             }},
            {"claim done: cut",
             [&] {
                 return decodes(cut(encode(ClaimDoneMsg{1, true})), &d);
             }},
            {"release: trailing",
             [&] {
                 return decodes(trailing(encode(ReleaseMsg{1, 1})), &rel);
             }},
            {"hold done: cut", [&] { return decodes(cut(encode(HoldDoneMsg{1})), &hd); }},
            {"oneway done: cut",
             [&] {
                 return decodes(cut(encode(OnewayDoneMsg{1, 2})), &od);
             }},
            {"grant: bad name", [&] { return decodes(with(grant, 17, '/'), &g); }},
            {"grant: trailing", [&] { return decodes(trailing(grant), &g); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.decodes());
    }
}

TEST(WireTest, BinderEntriesRoundTripAndBadOnesAreRefused) {
    // One entry for each ownership kind. The third-party entry is the one with an owner name and a
    // grant token; the others must come back with both empty.
    const WireBinder entries[] = {
            {BinderKind::kNull, 0, "", 0},
            {BinderKind::kSenderOwned, 0x1234567890abcdefull, "", 0},
            {BinderKind::kReceiverOwned, 3, "", 0},
            {BinderKind::kThirdParty, 4, "p77-owner", 0xfeed},
    };
    for (const WireBinder& e : entries) {
        SCOPED_TRACE(static_cast<int>(e.kind));
        Bytes b;
        ByteWriter w(&b);
        encodeBinder(e, w);
        // encodedBinderSize has to predict exactly what encodeBinder writes, whatever the kind.
        EXPECT_EQ(b.size(), encodedBinderSize(e));
        ByteReader r(b.data(), b.size());
        WireBinder back;
        ASSERT_TRUE(decodeBinder(r, &back));
        EXPECT_TRUE(r.atEnd());
        EXPECT_EQ(back.kind, e.kind);
        EXPECT_EQ(back.id, e.id);
        EXPECT_EQ(back.owner, e.owner);
        EXPECT_EQ(back.grantToken, e.grantToken);
    }
    // A kind byte and a full eight-byte id: the entry has its proper length, so the kind is what
    // gets it refused.
    Bytes badKind{4, 0, 0, 0, 0, 0, 0, 0, 0};
    ByteReader r1(badKind.data(), badKind.size());
    WireBinder out;
    EXPECT_FALSE(decodeBinder(r1, &out)) << "unknown kind";
    Bytes noToken;
    ByteWriter w(&noToken);
    encodeBinder(WireBinder{BinderKind::kThirdParty, 4, "p1-a", 9}, w);
    // Drops the eight-byte grant token from the end and leaves kind, id and owner whole. The
    // reader is made after this, since it is given the pointer and size as they are then.
    noToken.resize(noToken.size() - 8);
    ByteReader r2(noToken.data(), noToken.size());
    EXPECT_FALSE(decodeBinder(r2, &out)) << "third party without its grant token";
}

}  // namespace
}  // namespace android::hardware::details
