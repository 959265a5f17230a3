// Seed corpus of shm_fuzzer: rings of well-formed records written with the
// channel's own writer (wrapping at the end, socket markers between
// messages), plus the shapes a hostile peer leaves: cursors apart by more
// than the ring, a length past the written bytes, a bad header.
// Regenerate: build-asan/bin/shm_fuzzer_seeds tests/fuzz/corpus/shm_fuzzer

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SeedTool.h"
#include "ShmChannel.h"
#include "ShmFuzzerInput.h"
#include "Wire.h"

namespace {

using namespace android::hardware::details;
using camres::fuzz::Seed;
using camres::fuzz::shm::Input;
using camres::fuzz::shm::serialize;

using Bytes = std::vector<uint8_t>;

// Appends a message record at in->head.
void put(Input* in, MsgType type, const Bytes& head, const Bytes& bulk) {
    const WireHeader h = makeHeader(type, 0, head.size(), bulk.size(), 0);
    const ShmPiece pieces[3] = {{&h, sizeof(h)}, {head.data(), head.size()}, {bulk.data(), bulk.size()}};
    (void)writeShmRecord(in->ring.data(), in->head, in->tail, ShmKind::kMessage, pieces, 3, &in->head);
}

void marker(Input* in) {
    (void)writeShmRecord(in->ring.data(), in->head, in->tail, ShmKind::kOnSocket, nullptr, 0, &in->head);
}

Bytes transaction() {
    Bytes head;
    encodeHead(TransactionHead{0x1122334455667788u, 17, 0, {{1234, 99}}}, &head);
    ByteWriter(&head).put(uint32_t{0});  // no objects
    return head;
}

Bytes reply() {
    Bytes head;
    encodeHead(ReplyHead{0, 0}, &head);
    ByteWriter(&head).put(uint32_t{0});
    return head;
}

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    {
        Input in;
        put(&in, MsgType::kTransaction, transaction(), Bytes(113, 0x5a));
        out.push_back({"one_transaction", serialize(in)});
    }
    {
        Input in;
        put(&in, MsgType::kForwarded, {}, {});
        put(&in, MsgType::kReply, reply(), Bytes(28, 0x11));
        marker(&in);
        put(&in, MsgType::kReply, reply(), {});
        out.push_back({"forwarded_reply_marker_reply", serialize(in)});
    }
    {
        Input in;
        in.tail = in.head = kShmRingBytes - 40;  // the record wraps
        put(&in, MsgType::kTransaction, transaction(), Bytes(300, 0x77));
        out.push_back({"wrapping_record", serialize(in)});
    }
    {
        Input in;
        put(&in, MsgType::kTransaction, transaction(), Bytes(kShmInlineMax - kHeaderSize - transaction().size(), 1));
        out.push_back({"largest_inline", serialize(in)});
    }
    {
        Input in;
        put(&in, MsgType::kReply, reply(), Bytes(64, 2));
        in.head = in.tail + kShmRingBytes + 8;  // claims more than the ring holds
        out.push_back({"head_past_the_ring", serialize(in)});
    }
    {
        Input in;
        put(&in, MsgType::kReply, reply(), Bytes(64, 2));
        in.head -= 8;  // the record's length runs past what was written
        out.push_back({"length_past_head", serialize(in)});
    }
    {
        Input in;
        put(&in, MsgType::kTransaction, transaction(), Bytes(16, 3));
        in.ring[kShmRecordHeader] ^= 0xff;  // bad magic
        out.push_back({"bad_magic", serialize(in)});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }
