// Seed corpus of wire_fuzzer: streams of well-formed messages, built with
// the transport's own encoders, plus the hostile shapes a connection meets.
// Regenerate: build-asan/bin/wire_fuzzer_seeds tests/fuzz/corpus/wire_fuzzer

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SeedTool.h"
#include "Wire.h"
#include "WireFuzzerInput.h"

namespace {

using namespace android::hardware::details;
using camres::fuzz::Seed;
using namespace camres::fuzz::wire;

using Bytes = std::vector<uint8_t>;

// Appends one message to out, so repeated calls build up a stream. The sizes in the header are
// taken from head and bulk themselves, which keeps the framing consistent whatever the caller
// passes.
void frame(Bytes* out, MsgType type, uint16_t flags, const Bytes& head, const Bytes& bulk = {}) {
    const WireHeader h = makeHeader(type, flags, head.size(), bulk.size(), 0);
    // The header goes out as its in-memory bytes, ahead of the head and bulk it measures.
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    out->insert(out->end(), p, p + sizeof(h));
    out->insert(out->end(), head.begin(), head.end());
    out->insert(out->end(), bulk.begin(), bulk.end());
}

// Writes the count and then the entries, the layout that decodeObjects in the fuzzer reads back.
// An empty list still yields its zero count, without which the head would not decode.
Bytes objects(const std::vector<WireBinder>& binders) {
    Bytes out;
    ByteWriter w(&out);
    w.put(static_cast<uint32_t>(binders.size()));
    for (const WireBinder& b : binders) encodeBinder(b, w);
    return out;
}

Bytes transaction(uint32_t code, const std::vector<StackEntry>& stack, const std::vector<WireBinder>& binders) {
    Bytes head;
    encodeHead(TransactionHead{0x1122334455667788u, code, 0, stack}, &head);
    // The objects follow the encoded head with no length in between: the fuzzer goes on reading
    // them with the same ByteReader that decodeHead used.
    const Bytes o = objects(binders);
    head.insert(head.end(), o.begin(), o.end());
    return head;
}

Bytes reply(int32_t status, const std::vector<WireBinder>& binders) {
    Bytes head;
    encodeHead(ReplyHead{status, 0}, &head);
    // A failed reply ends right after its ReplyHead, because checkHead gives up on a bad status
    // with bytes behind it. Binders passed along with such a status are dropped.
    if (status == android::OK) {
        const Bytes o = objects(binders);
        head.insert(head.end(), o.begin(), o.end());
    }
    return head;
}

Seed seed(const char* name, uint8_t options, uint8_t chunk, const Bytes& stream) {
    // The fuzzer takes the second byte plus one as its chunk size, so 0 means one byte per write
    // and 255 means 256.
    Bytes bytes{options, chunk};
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return {name, bytes};
}

std::vector<Seed> seeds() {
    const Bytes parcelData(120, 0x5a);
    const std::vector<WireBinder> binders = {
            {BinderKind::kNull, 0, {}, 0},
            {BinderKind::kSenderOwned, 0xa1, {}, 0},
            {BinderKind::kReceiverOwned, 0xb2, {}, 0},
            {BinderKind::kThirdParty, 0xc3, "p4242-0001", 0xd4},
    };

    Bytes call;  // what a call connection carries: Hello, a call, a one-way
    frame(&call, MsgType::kHello, 0, encode(HelloMsg{HelloKind::kCall, "p100-0a0b"}));
    frame(&call, MsgType::kTransaction, 0, transaction(7, {{100, 0x10}}, binders), parcelData);
    frame(&call, MsgType::kTransaction, kFlagOneway, transaction(8, {}, {}), parcelData);

    Bytes replies;  // towards a caller: a chain passed on, replies good and bad
    frame(&replies, MsgType::kForwarded, 0, {});
    frame(&replies, MsgType::kReply, kFlagHold, reply(android::OK, binders), parcelData);
    frame(&replies, MsgType::kReply, 0, reply(android::DEAD_OBJECT, {}));

    Bytes control;  // the control connection's reference traffic
    frame(&control, MsgType::kHello, 0, encode(HelloMsg{HelloKind::kControl, "p200-0c0d"}));
    frame(&control, MsgType::kClaim, 0, encode(ClaimMsg{0xa1, 0xd4, 0xe5, "p300-0e0f"}));
    frame(&control, MsgType::kClaimDone, 0, encode(ClaimDoneMsg{0xe5, true}));
    frame(&control, MsgType::kRelease, 0, encode(ReleaseMsg{0xa1, 3}));
    frame(&control, MsgType::kHoldDone, 0, encode(HoldDoneMsg{0x77}));
    frame(&control, MsgType::kGrant, 0, encode(GrantMsg{0xa1, 0xd4, "p300-0e0f"}));
    frame(&control, MsgType::kOnewayDone, 0, encode(OnewayDoneMsg{2, 4096}));

    Bytes deepChain;  // a stack at its limit
    std::vector<StackEntry> stack;
    // The entries differ, starting {1, 0}, {2, 16}, {3, 32}, so a lost or swapped one changes the
    // bytes.
    for (size_t i = 0; i < kMaxStackDepth; ++i) stack.push_back({static_cast<int32_t>(i + 1), i * 16});
    frame(&deepChain, MsgType::kTransaction, 0, transaction(9, stack, {}), parcelData);

    Bytes announcesMore;  // a header declaring a megabyte, and nothing after it
    const WireHeader big = makeHeader(MsgType::kTransaction, 0, 0, kMaxTransactionSize, 0);
    const auto* p = reinterpret_cast<const uint8_t*>(&big);
    // Only the header enters the stream. The fuzzer bounds the held bytes by four times the bytes
    // sent plus 256 KiB, so a reader that set aside the announced bulk at once would fail that
    // check.
    announcesMore.assign(p, p + sizeof(big));

    Bytes notHello;  // a call before the Hello
    frame(&notHello, MsgType::kTransaction, 0, transaction(1, {}, {}), parcelData);

    // The chunk byte decides where messages are torn: 30 gives pieces of 31 bytes, which spreads
    // the 120-byte bulk of a reply over several reads into the caller's parcel.
    return {
            seed("call_connection", kReplyTarget, 255, call),
            seed("call_connection_byte_by_byte", kHelloFirst, 0, call),
            seed("replies_into_the_callers_parcel", kReplyTarget, 30, replies),
            seed("control_connection", kHelloFirst, 17, control),
            seed("deepest_stack", 0, 100, deepChain),
            seed("header_announcing_a_megabyte", 0, 7, announcesMore),
            seed("transaction_before_hello", kHelloFirst, 255, notHello),
    };
}

}  // namespace

int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }
