// libFuzzer target for the transport's receiving side: the stream of a
// connection, reassembled into messages (FrameReader) and each message's
// head decoded as the transport does. Input layout in WireFuzzerInput.h,
// seeds from wire_fuzzer_seeds.cpp. Checked for every input:
//   - the messages and the end (closed / malformed) do not depend on how
//     the bytes were split across reads;
//   - what the reader holds follows what arrived, never what a header
//     announced;
//   - every head that decodes encodes back to the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <hwbinder/Parcel.h>

#include "SocketChannel.h"
#include "FuzzCheck.h"
#include "Wire.h"
#include "WireFuzzerInput.h"

namespace {

using namespace android::hardware::details;
using android::hardware::Parcel;
using camres::fuzz::check;
using namespace camres::fuzz::wire;

// A Transaction's or Reply's objects: count, entries, then nothing.
bool decodeObjects(ByteReader& r, std::vector<WireBinder>* out) {
    uint32_t count = 0;
    if (!r.get(&count) || count > Parcel::kMaxObjects) return false;
    for (uint32_t i = 0; i < count; ++i) {
        WireBinder b;
        if (!decodeBinder(r, &b)) return false;
        out->push_back(std::move(b));
    }
    return r.atEnd();
}

void encodeObjects(const std::vector<WireBinder>& binders, std::vector<uint8_t>* out) {
    ByteWriter w(out);
    w.put(static_cast<uint32_t>(binders.size()));
    for (const WireBinder& b : binders) encodeBinder(b, w);
}

template <typename Msg>
void roundTrip(const std::vector<uint8_t>& head) {
    Msg m;
    if (decode(head.data(), head.size(), &m)) check(encode(m) == head, "head encodes back to its bytes");
}

void checkHead(const Message& msg) {
    const std::vector<uint8_t>& head = msg.head;
    switch (msg.type) {
        case MsgType::kHello: return roundTrip<HelloMsg>(head);
        case MsgType::kClaim: return roundTrip<ClaimMsg>(head);
        case MsgType::kClaimDone: return roundTrip<ClaimDoneMsg>(head);
        case MsgType::kRelease: return roundTrip<ReleaseMsg>(head);
        case MsgType::kHoldDone: return roundTrip<HoldDoneMsg>(head);
        case MsgType::kGrant: return roundTrip<GrantMsg>(head);
        case MsgType::kOnewayDone: return roundTrip<OnewayDoneMsg>(head);
        case MsgType::kForwarded: return;
        case MsgType::kShmOffer: return roundTrip<ShmOfferMsg>(head);
        case MsgType::kShmAnswer: return roundTrip<ShmAnswerMsg>(head);
        case MsgType::kKick: return;
        case MsgType::kTransaction: {
            ByteReader r(head.data(), head.size());
            TransactionHead h;
            std::vector<WireBinder> binders;
            if (!decodeHead(r, &h) || !decodeObjects(r, &binders)) return;
            std::vector<uint8_t> again;
            encodeHead(h, &again);
            encodeObjects(binders, &again);
            check(again == head, "transaction head encodes back to its bytes");
            return;
        }
        case MsgType::kReply: {
            ByteReader r(head.data(), head.size());
            ReplyHead h;
            std::vector<WireBinder> binders;
            if (!decodeHead(r, &h)) return;
            // Objects only come with a good status.
            if (h.status == android::OK ? !decodeObjects(r, &binders) : !r.atEnd()) return;
            std::vector<uint8_t> again;
            encodeHead(h, &again);
            if (h.status == android::OK) encodeObjects(binders, &again);
            check(again == head, "reply head encodes back to its bytes");
            return;
        }
    }
    check(false, "a message of a type the header check lets through");
}

struct Received {
    MsgType type;
    uint16_t flags;
    std::vector<uint8_t> head;
    std::vector<uint8_t> bulk;
    bool operator==(const Received&) const = default;
};

struct Outcome {
    std::vector<Received> messages;
    RecvResult end = RecvResult::kClosed;
};

class Reading {
  public:
    explicit Reading(uint8_t options) : options(options) {
        check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
        reader.setHelloOnly((options & kHelloFirst) != 0);
        aimReplies();
    }
    ~Reading() {
        close(fds[0]);
        close(fds[1]);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    void write(const uint8_t* p, size_t n) {
        if (n == 0) return;
        check(::write(fds[1], p, n) == static_cast<ssize_t>(n), "the stream fits the socket");
        sent += n;
    }
    void endOfStream() { check(shutdown(fds[1], SHUT_WR) == 0, "shutdown"); }

    // Takes messages until the reader wants more bytes (kAgain) or ends;
    // true while the stream goes on.
    bool take(bool blocking) {
        for (;;) {
            Message m;
            const RecvResult r = reader.receive(fds[0], blocking, &m);
            check(reader.heldBytes() <= 4 * sent + 256 * 1024, "held bytes follow the bytes that came");
            if (r == RecvResult::kAgain) return true;
            if (r != RecvResult::kMessage) {
                outcome.end = r;
                return false;
            }
            check(isKnownType(static_cast<uint16_t>(m.type)), "known type");
            const Parcel* bulk = m.ownBulk != nullptr ? m.ownBulk.get() : replies.get();
            check(m.bulkSize == 0 || bulk->dataSize() == m.bulkSize, "the bulk is all in its parcel");
            check(m.fds.fds.empty(), "no descriptors were sent");
            Received got{m.type, m.flags, m.head, {}};
            if (m.bulkSize != 0) got.bulk.assign(bulk->data(), bulk->data() + m.bulkSize);
            checkHead(m);
            outcome.messages.push_back(std::move(got));
            // A peer that said who it is may say anything else.
            if (m.type == MsgType::kHello) reader.setHelloOnly(false);
            if (m.type == MsgType::kReply) aimReplies();
        }
    }

    Outcome outcome;

  private:
    // A waiting caller's parcel takes the bulk of its reply, however many
    // reads that takes; the next reply gets a fresh one.
    void aimReplies() {
        replies = std::make_unique<Parcel>();
        reader.setReplyTarget((options & kReplyTarget) != 0 ? replies.get() : nullptr);
    }

    const uint8_t options;
    int fds[2] = {-1, -1};
    FrameReader reader;
    std::unique_ptr<Parcel> replies;
    size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix) return 0;
    const uint8_t options = data[0];
    const size_t chunk = size_t{data[1]} + 1;
    const uint8_t* stream = data + kPrefix;
    const size_t length = std::min(size - kPrefix, kMaxStream);

    // All at once, read blocking.
    Reading whole(options);
    whole.write(stream, length);
    whole.endOfStream();
    while (whole.take(true)) {
    }

    // In chunks, read without waiting after each.
    Reading pieces(options);
    bool going = true;
    for (size_t at = 0; going && at < length; at += chunk) {
        pieces.write(stream + at, std::min(chunk, length - at));
        going = pieces.take(false);
    }
    if (going) {
        pieces.endOfStream();
        while (pieces.take(false)) {
        }
    }

    check(whole.outcome.messages == pieces.outcome.messages, "same messages however the bytes were split");
    check(whole.outcome.end == pieces.outcome.end, "same end however the bytes were split");
    return 0;
}
