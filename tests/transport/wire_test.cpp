// The wire format, in process: every message type round-trips, and every
// decoder refuses payloads that are not exactly one well-formed message.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Wire.h"

namespace android::hardware::detail {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename M>
bool decodes(const Bytes& b, M* out) {
    return decode(b.data(), b.size(), out);
}

TEST(WireTest, HeaderLayoutIsFixed) {
    const WireHeader h = makeHeader(MsgType::kReply, kFlagHold, 0x01020304, 3);
    uint8_t raw[kHeaderSize];
    std::memcpy(raw, &h, sizeof(raw));
    const uint8_t expected[kHeaderSize] = {'C', 'R', 'T', '1', 3, 0, 2, 0, 4, 3, 2, 1, 3, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(raw, expected, sizeof(raw)));
}

TEST(WireTest, HeadersOutsideTheLimitsAreImplausible) {
    struct Case {
        const char* name;
        WireHeader header;
        bool plausible;
    };
    const Case cases[] = {
        {"good", makeHeader(MsgType::kTransaction, 0, 100, 2), true},
        {"largest", makeHeader(MsgType::kGrant, 0, kMaxTransactionSize, kMaxFds), true},
        {"bad magic", WireHeader{0x31545244, 2, 0, 10, 0}, false},
        {"type 0", WireHeader{kMagic, 0, 0, 10, 0}, false},
        {"type past the last", WireHeader{kMagic, 9, 0, 10, 0}, false},
        {"too big", makeHeader(MsgType::kTransaction, 0, kMaxTransactionSize + 1, 0), false},
        {"too many fds", makeHeader(MsgType::kTransaction, 0, 10, kMaxFds + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPlausibleHeader(c.header), c.plausible);
    }
}

TEST(WireTest, EveryMessageRoundTrips) {
    HelloMsg hello;
    ASSERT_TRUE(decodes(encode(HelloMsg{HelloKind::kControl, "p12-abc"}), &hello));
    EXPECT_EQ(hello.kind, HelloKind::kControl);
    EXPECT_EQ(hello.name, "p12-abc");

    AcquireMsg acquire;
    ASSERT_TRUE(decodes(encode(AcquireMsg{1, 2, 3, "p9-x"}), &acquire));
    EXPECT_EQ(acquire.id, 1u);
    EXPECT_EQ(acquire.grantToken, 2u);
    EXPECT_EQ(acquire.replyToken, 3u);
    EXPECT_EQ(acquire.introducer, "p9-x");

    AcquireDoneMsg done;
    ASSERT_TRUE(decodes(encode(AcquireDoneMsg{77, true}), &done));
    EXPECT_EQ(done.replyToken, 77u);
    EXPECT_TRUE(done.found);

    ReleaseMsg release;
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

    Bytes head;
    encodeHead(TransactionHead{10, 17, 0}, &head);
    ASSERT_EQ(head.size(), kTransactionHoldTokenOffset + 8);
    ByteReader r(head.data(), head.size());
    TransactionHead th;
    ASSERT_TRUE(decodeHead(r, &th));
    EXPECT_EQ(th.target, 10u);
    EXPECT_EQ(th.code, 17u);
    EXPECT_TRUE(r.atEnd());

    Bytes replyHead;
    encodeHead(ReplyHead{-32, 0}, &replyHead);
    ASSERT_EQ(replyHead.size(), kReplyHoldTokenOffset + 8);
}

TEST(WireTest, DecodersRefuseAnythingButOneWellFormedMessage) {
    const Bytes hello = encode(HelloMsg{HelloKind::kCall, "p1-a"});
    const Bytes acquire = encode(AcquireMsg{1, 2, 3, "p9-x"});
    const Bytes grant = encode(GrantMsg{1, 2, "p3-y"});
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto trailing = [](Bytes b) {
        b.push_back(0);
        return b;
    };
    auto cut = [](Bytes b) {
        b.pop_back();
        return b;
    };
    struct Case {
        const char* name;
        std::function<bool()> decodes;
    };
    HelloMsg h;
    AcquireMsg a;
    AcquireDoneMsg d;
    ReleaseMsg rel;
    HoldDoneMsg hd;
    GrantMsg g;
    const Case cases[] = {
        {"hello: empty", [&] { return decodes(Bytes{}, &h); }},
        {"hello: unknown kind", [&] { return decodes(with(hello, 0, 3), &h); }},
        {"hello: trailing byte", [&] { return decodes(trailing(hello), &h); }},
        {"hello: cut name", [&] { return decodes(cut(hello), &h); }},
        {"hello: empty name", [&] { return decodes(Bytes{1, 0}, &h); }},
        {"hello: dot name", [&] { return decodes(Bytes{1, 2, '.', '.'}, &h); }},
        {"hello: slash in name", [&] { return decodes(Bytes{1, 3, 'a', '/', 'b'}, &h); }},
        {"hello: name too long",
         [&] {
             Bytes b{1, 65};
             b.insert(b.end(), 65, 'a');
             return decodes(b, &h);
         }},
        {"acquire: trailing byte", [&] { return decodes(trailing(acquire), &a); }},
        {"acquire: cut", [&] { return decodes(cut(acquire), &a); }},
        {"acquire done: found 2", [&] { return decodes(with(encode(AcquireDoneMsg{1, true}), 8, 2), &d); }},
        {"acquire done: cut", [&] { return decodes(cut(encode(AcquireDoneMsg{1, true})), &d); }},
        {"release: trailing", [&] { return decodes(trailing(encode(ReleaseMsg{1, 1})), &rel); }},
        {"hold done: cut", [&] { return decodes(cut(encode(HoldDoneMsg{1})), &hd); }},
        {"grant: bad name", [&] { return decodes(with(grant, 17, '/'), &g); }},
        {"grant: trailing", [&] { return decodes(trailing(grant), &g); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.decodes());
    }
}

TEST(WireTest, BinderEntriesRoundTripAndBadOnesAreRefused) {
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
    Bytes badKind{4, 0, 0, 0, 0, 0, 0, 0, 0};
    ByteReader r1(badKind.data(), badKind.size());
    WireBinder out;
    EXPECT_FALSE(decodeBinder(r1, &out)) << "unknown kind";
    Bytes noToken;
    ByteWriter w(&noToken);
    encodeBinder(WireBinder{BinderKind::kThirdParty, 4, "p1-a", 9}, w);
    noToken.resize(noToken.size() - 8);
    ByteReader r2(noToken.data(), noToken.size());
    EXPECT_FALSE(decodeBinder(r2, &out)) << "third party without its grant token";
}

}  // namespace
}  // namespace android::hardware::detail
