// libFuzzer target for the message decoder of the shared-memory channel:
// the records of one ring (readShmRecord), read as the consumer does, from
// a ring and cursors a hostile peer may have written. Input layout in
// ShmFuzzerInput.h, seeds from shm_fuzzer_seeds.cpp. Checked for every input:
//   - no read outside the ring, whatever the cursors and lengths say
//     (the sanitizers watch the copies);
//   - a record is taken only within what the producer claims to have
//     written, and only a message allowed in a ring comes out: no
//     descriptors, within the inline limit;
//   - every message taken, written back into a fresh ring, reads back the
//     same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <hwbinder/Parcel.h>

#include "SocketChannel.h"
#include "FuzzCheck.h"
#include "ShmChannel.h"
#include "ShmFuzzerInput.h"
#include "Wire.h"

namespace {

using namespace android::hardware::details;
using android::hardware::Parcel;
using camres::fuzz::check;

std::vector<uint8_t> bulkOf(const Message& m, const Parcel* target) {
    const Parcel* p = m.ownBulk != nullptr ? m.ownBulk.get() : target;
    if (m.bulkSize == 0 || p == nullptr) return {};
    return {p->data(), p->data() + m.bulkSize};
}

void checkRoundTrip(const Message& m, const std::vector<uint8_t>& bulk) {
    std::vector<uint8_t> ring(kShmRingBytes);
    const WireHeader h = makeHeader(m.type, m.flags, m.head.size(), bulk.size(), 0);
    const ShmPiece pieces[3] = {{&h, sizeof(h)}, {m.head.data(), m.head.size()}, {bulk.data(), bulk.size()}};
    // Start near the end, so that the copy wraps.
    const uint32_t start = kShmRingBytes - 16;
    uint32_t head = 0;
    check(writeShmRecord(ring.data(), start, start, ShmKind::kMessage, pieces, 3, &head), "a taken message fits again");
    Message again;
    uint32_t next = 0;
    check(readShmRecord(ring.data(), start, head, nullptr, &again, &next) == ShmRead::kMessage, "reads back");
    check(next == head, "one record");
    check(again.type == m.type && again.flags == m.flags && again.head == m.head, "same fields");
    check(bulkOf(again, nullptr) == bulk, "same bulk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const camres::fuzz::shm::Input in = camres::fuzz::shm::parse(data, size);
    // The ring lives in its own allocation of exactly its size, so that any
    // read past it is caught.
    std::vector<uint8_t> ring(in.ring);
    Parcel replyTarget;
    uint32_t tail = in.tail;
    for (int records = 0; records < 4096; ++records) {
        Message m;
        uint32_t next = 0;
        const bool toTarget = (records & 1) != 0;
        const ShmRead got = readShmRecord(ring.data(), tail, in.head, toTarget ? &replyTarget : nullptr, &m, &next);
        if (got == ShmRead::kEmpty || got == ShmRead::kCorrupt) break;
        const uint32_t taken = next - tail;
        check(taken >= kShmRecordHeader && taken <= in.head - tail && (taken & 7u) == 0, "within what was written");
        tail = next;
        if (got == ShmRead::kOnSocket) continue;
        check(m.type == MsgType::kTransaction || m.type == MsgType::kReply || m.type == MsgType::kForwarded,
              "only call messages in a ring");
        check(m.fds.fds.empty(), "no descriptors from a ring");
        check(kHeaderSize + m.head.size() + m.bulkSize <= kShmInlineMax, "within the inline limit");
        checkRoundTrip(m, bulkOf(m, toTarget && m.type == MsgType::kReply ? &replyTarget : nullptr));
    }
    return 0;
}
