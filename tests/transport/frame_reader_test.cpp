// The socket channel's framing, with both ends in this process over a
// socketpair: messages cut at every byte, descriptors that travel with a
// frame's first byte or elsewhere, large messages in uneven writes, and a
// Message reused from one receive to the next (its buffers kept, nothing of
// the message before left in it).

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/UniqueFd.h>

#include "ReceiveBudget.h"
#include "SocketChannel.h"

namespace android::hardware::details {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return v;
}

std::vector<uint8_t> bytesOf(const Parcel* p) {
    if (p == nullptr) return {};
    return {p->data(), p->data() + p->dataSize()};
}

// Bytes the socket holds for its reader.
size_t unread(int fd) {
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return SIZE_MAX;
    return static_cast<size_t>(n);
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

size_t openFds() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += isOpen(fd) ? 1 : 0;
    return n;
}

struct Shape {
    MsgType type;
    size_t head;
    size_t bulk;
    size_t fds;
};

// One frame as the wire has it, and the descriptors that go with its first byte.
struct Frame {
    Shape shape;
    std::vector<uint8_t> head;
    std::vector<uint8_t> bulk;
    std::vector<uint8_t> bytes;
};

Frame frameOf(const Shape& s, uint8_t seed) {
    Frame f{s, pattern(s.head, seed), pattern(s.bulk, static_cast<uint8_t>(seed + 1)), {}};
    const WireHeader h = makeHeader(s.type, 0, s.head, s.bulk, s.fds);
    f.bytes.resize(kHeaderSize);
    std::memcpy(f.bytes.data(), &h, kHeaderSize);
    f.bytes.insert(f.bytes.end(), f.head.begin(), f.head.end());
    f.bytes.insert(f.bytes.end(), f.bulk.begin(), f.bulk.end());
    return f;
}

struct Pair {
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        writer.reset(sv[0]);
        reader.reset(sv[1]);
    }
    UniqueFd writer;
    UniqueFd reader;
};

// Writes bytes [from, to) of the stream, with `fds` attached.
void writePiece(int fd, const uint8_t* p, size_t n, const std::vector<int>& fds) {
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{const_cast<uint8_t*>(p), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

// The frames' bytes in one stream, written in pieces that end at each of
// `cuts`; each frame's descriptors go with the piece that holds its first byte.
void writeCut(int fd, const std::vector<Frame>& frames, const std::vector<size_t>& cuts, int fdToSend) {
    std::vector<uint8_t> stream;
    std::vector<size_t> starts;
    for (const Frame& f : frames) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    }
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        if (end <= at) continue;
        std::vector<int> fds;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (starts[i] >= at && starts[i] < end) fds.insert(fds.end(), frames[i].shape.fds, fdToSend);
        }
        writePiece(fd, stream.data() + at, end - at, fds);
        at = end;
    }
}

// Reads every frame without blocking, as a connection on the loop does; the
// bulk of a Reply goes to `target`.
void expectFrames(FrameReader& reader, int fd, const std::vector<Frame>& frames, Parcel* target, Message* msg,
                  const std::string& where) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        reader.setReplyTarget(f.shape.type == MsgType::kReply ? target : nullptr);
        ASSERT_EQ(reader.receive(fd, false, msg), RecvResult::kMessage) << where << ", frame " << i;
        EXPECT_EQ(msg->type, f.shape.type) << where;
        EXPECT_EQ(msg->head, f.head) << where << ", frame " << i;
        EXPECT_EQ(msg->bulkSize, f.bulk.size()) << where;
        const bool intoTarget = f.shape.type == MsgType::kReply;
        EXPECT_EQ(msg->ownBulk == nullptr, intoTarget || f.bulk.empty()) << where;
        if (!f.bulk.empty()) {
            EXPECT_EQ(bytesOf(intoTarget ? target : msg->ownBulk.get()), f.bulk) << where;
        }
        ASSERT_EQ(msg->fds.fds.size(), f.shape.fds) << where << ", frame " << i;
        for (int got : msg->fds.fds) EXPECT_TRUE(isOpen(got)) << where;
    }
    EXPECT_EQ(reader.receive(fd, false, msg), RecvResult::kAgain) << where;
    EXPECT_FALSE(reader.hasBuffered()) << where;
}

const std::vector<Shape> kSmallStream = {
        {MsgType::kTransaction, 40, 60, 0}, {MsgType::kReply, 12, 30, 0}, {MsgType::kKick, 0, 0, 0},
        {MsgType::kTransaction, 8, 0, 2},   {MsgType::kReply, 4, 0, 1},   {MsgType::kTransaction, 24, 17, 0},
};

std::vector<Frame> framesOf(const std::vector<Shape>& shapes) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < shapes.size(); ++i) frames.push_back(frameOf(shapes[i], static_cast<uint8_t>(i * 31)));
    return frames;
}

TEST(FrameReaderTest, AStreamCutAtAnyByteGivesTheSameMessagesAndDescriptors) {
    const std::vector<Frame> frames = framesOf(kSmallStream);
    size_t total = 0;
    for (const Frame& f : frames) total += f.bytes.size();
    size_t before = openFds();
    for (size_t cut = 1; cut < total; ++cut) {
        Pair p;
        FrameReader reader;
        Parcel target;
        Message msg;  // one Message for the whole stream, as a serving thread keeps
        writeCut(p.writer.get(), frames, {cut}, p.writer.get());
        expectFrames(reader, p.reader.get(), frames, &target, &msg, "cut at " + std::to_string(cut));
        if (testing::Test::HasFailure()) return;
    }
    // One byte a write: every frame's descriptors travel with its first byte
    // alone, and every other read stays inside one frame.
    EXPECT_EQ(openFds(), before);
    Pair p;
    before = openFds();
    FrameReader reader;
    Parcel target;
    Message msg;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < total; ++i) everyByte.push_back(i);
    // Hundreds of writes fill the socket's buffer: they go from a thread.
    std::thread writer([&] { writeCut(p.writer.get(), frames, everyByte, p.writer.get()); });
    for (const Frame& f : frames) {
        reader.setReplyTarget(f.shape.type == MsgType::kReply ? &target : nullptr);
        RecvResult r;
        while ((r = reader.receive(p.reader.get(), false, &msg)) == RecvResult::kAgain) {
        }
        if (r != RecvResult::kMessage) {
            ADD_FAILURE() << "the stream ended early";
            break;
        }
        EXPECT_EQ(msg.head, f.head);
        EXPECT_EQ(msg.fds.fds.size(), f.shape.fds);
    }
    writer.join();
    msg = Message{};
    EXPECT_EQ(openFds(), before) << "every descriptor received was closed with its message";
}

TEST(FrameReaderTest, DescriptorsAwayFromAFramesFirstByteNeverLeakAndNeverShortAMessage) {
    // Our senders attach descriptors to a frame's first bytes. Elsewhere they
    // may still come with a read that brings the frame's start (the kernel
    // joins them), else the read inside the frame drops them and the frame
    // lacks what its header declares: malformed.
    struct Case {
        size_t bulk;
        size_t fdAt;
        bool mustFail;
    };
    const Case cases[] = {
            {3000, 1, false}, {3000, kHeaderSize, false}, {3000, kHeaderSize + 64 + 100, false}, {100000, 50000, true}};
    const size_t before = openFds();
    for (const Case& c : cases) {
        const Frame f = frameOf({MsgType::kTransaction, 64, c.bulk, 1}, 9);
        Pair p;
        FrameReader reader;
        Message msg;
        writePiece(p.writer.get(), f.bytes.data(), c.fdAt, {});
        writePiece(p.writer.get(), f.bytes.data() + c.fdAt, f.bytes.size() - c.fdAt, {p.writer.get()});
        RecvResult r;
        while ((r = reader.receive(p.reader.get(), false, &msg)) == RecvResult::kAgain) {
        }
        if (c.mustFail) {
            EXPECT_EQ(r, RecvResult::kMalformed) << "descriptor at byte " << c.fdAt;
        }
        if (r == RecvResult::kMessage) {
            EXPECT_EQ(msg.fds.fds.size(), 1u);
            EXPECT_EQ(bytesOf(msg.ownBulk.get()), f.bulk);
            EXPECT_EQ(reader.receive(p.reader.get(), false, &msg), RecvResult::kAgain);
        } else {
            EXPECT_EQ(r, RecvResult::kMalformed) << "descriptor at byte " << c.fdAt;
            EXPECT_EQ(reader.receive(p.reader.get(), false, &msg), RecvResult::kMalformed);
        }
    }
    EXPECT_EQ(openFds(), before);
}

TEST(FrameReaderTest, LargeMessagesInUnevenWritesArriveWhole) {
    // Head and bulk past the scratch buffer, so that both are read straight
    // into their buffers; then small ones behind them.
    const std::vector<Shape> shapes = {{MsgType::kTransaction, 100 * 1024, 900 * 1024, 1},
                                       {MsgType::kReply, 300, 512 * 1024, 0},
                                       {MsgType::kTransaction, 20, 100, 0},
                                       {MsgType::kTransaction, 64 * 1024 + 3, 16 * 1024 - 1, 0}};
    const std::vector<Frame> frames = framesOf(shapes);
    for (const uint32_t seed : {1u, 2u, 3u}) {
        Pair p;
        std::thread writer([&] {
            std::mt19937 rng(seed);
            std::vector<uint8_t> stream;
            std::vector<size_t> starts;
            for (const Frame& f : frames) {
                starts.push_back(stream.size());
                stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
            }
            std::vector<size_t> cuts;
            for (size_t at = 0; at < stream.size();) {
                at += 1 + rng() % (seed == 1 ? 97 : 70000);
                if (at < stream.size()) cuts.push_back(at);
            }
            writeCut(p.writer.get(), frames, cuts, p.writer.get());
        });
        FrameReader reader;
        Parcel target;
        Message msg;
        for (const Frame& f : frames) {
            reader.setReplyTarget(f.shape.type == MsgType::kReply ? &target : nullptr);
            if (const RecvResult r = reader.receive(p.reader.get(), true, &msg); r != RecvResult::kMessage) {
                ADD_FAILURE() << "the stream ended early: " << static_cast<int>(r) << " at seed " << seed;
                break;
            }
            EXPECT_EQ(msg.head, f.head);
            EXPECT_EQ(bytesOf(f.shape.type == MsgType::kReply ? &target : msg.ownBulk.get()), f.bulk);
            EXPECT_EQ(msg.fds.fds.size(), f.shape.fds);
        }
        writer.join();
    }
}

TEST(FrameReaderTest, AReusedMessageKeepsItsBuffersAndNothingOfTheMessageBefore) {
    Pair p;
    FrameReader reader;
    Message msg;
    // Bigger, smaller, bigger again: each message is exactly itself.
    const std::vector<Shape> shapes = {{MsgType::kTransaction, 3000, 40000, 2},
                                       {MsgType::kTransaction, 10, 5, 0},
                                       {MsgType::kTransaction, 0, 0, 0},
                                       {MsgType::kTransaction, 5000, 70000, 1},
                                       {MsgType::kReply, 7, 0, 0},
                                       {MsgType::kTransaction, 100, 9, 0}};
    int keptFd = -1;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Frame f = frameOf(shapes[i], static_cast<uint8_t>(i));
        writeCut(p.writer.get(), {f}, {}, p.writer.get());
        ASSERT_EQ(reader.receive(p.reader.get(), false, &msg), RecvResult::kMessage) << i;
        EXPECT_EQ(msg.head, f.head) << i;
        EXPECT_EQ(msg.bulkSize, f.bulk.size()) << i;
        EXPECT_EQ(bytesOf(msg.ownBulk.get()), f.bulk) << i;
        EXPECT_EQ(msg.ownBulk == nullptr, f.bulk.empty()) << i;
        EXPECT_EQ(msg.fds.fds.size(), shapes[i].fds) << i;
        if (keptFd >= 0) {
            EXPECT_FALSE(isOpen(keptFd)) << "the descriptors of the message before are closed";
        }
        keptFd = msg.fds.fds.empty() ? -1 : msg.fds.fds[0];
        // What a caller left in the parcel goes before the parcel takes the
        // next bulk.
        if (msg.ownBulk != nullptr) {
            ASSERT_EQ(msg.ownBulk->ipcSetObjects({}, {dup(p.writer.get())}), OK);
        }
    }

    // Warm: the same sizes again find their buffers: the head stays in the
    // Message's buffer, the bulk in the Message's parcel.
    std::vector<const uint8_t*> heads;
    const Parcel* parcel = msg.ownBulk.get();
    ASSERT_NE(parcel, nullptr);
    const uint8_t* bulkData = nullptr;
    for (int round = 0; round < 40; ++round) {
        const Frame f = frameOf({MsgType::kTransaction, size_t(40 + round % 3 * 50), size_t(60000 - round * 7), 0},
                                static_cast<uint8_t>(round));
        writeCut(p.writer.get(), {f}, {}, -1);
        ASSERT_EQ(reader.receive(p.reader.get(), true, &msg), RecvResult::kMessage);
        ASSERT_EQ(msg.head, f.head);
        ASSERT_EQ(bytesOf(msg.ownBulk.get()), f.bulk);
        EXPECT_TRUE(msg.ownBulk->fds().empty());
        EXPECT_EQ(msg.ownBulk.get(), parcel);
        if (round > 0) {
            EXPECT_EQ(msg.ownBulk->data(), bulkData) << "the parcel's memory stays";
        }
        bulkData = msg.ownBulk->data();
        if (std::find(heads.begin(), heads.end(), msg.head.data()) == heads.end()) heads.push_back(msg.head.data());
    }
    EXPECT_EQ(heads.size(), 1u) << "the Message's head buffer stays";
}

TEST(FrameReaderTest, AConnectionKeepsOnlyASmallHeadBufferAfterALargeMessage) {
    Pair p;
    FrameReader reader;
    const Frame large = frameOf({MsgType::kTransaction, 400 * 1024, 0, 0}, 1);
    const Frame small = frameOf({MsgType::kTransaction, 30, 0, 0}, 2);
    std::thread writer([&] { writeCut(p.writer.get(), {large, small}, {}, -1); });
    Message msg;
    EXPECT_EQ(reader.receive(p.reader.get(), true, &msg), RecvResult::kMessage);
    EXPECT_EQ(msg.head, large.head);
    EXPECT_EQ(reader.receive(p.reader.get(), true, &msg), RecvResult::kMessage);
    writer.join();
    ASSERT_EQ(msg.head, small.head);
    // The caller keeps its large buffer; the connection a scratch read's worth
    // at most for its head and its spill each.
    EXPECT_GE(msg.head.capacity(), 400u * 1024);
    EXPECT_LE(reader.heldBytes(), 2 * kReaderAllowance);
}

TEST(FrameReaderTest, AReusedLargeHeadBufferCountsOnlyWhatArrivedAgainstTheQuota) {
    // 64 KiB beyond the allowance for a message not yet whole.
    constexpr size_t kBudget = 64 * 1024;
    ReceiveLimits limits;
    limits.peerPartialBytes = kBudget;
    limits.processPartialBytes = kBudget;
    const auto budget = std::make_shared<ReceiveBudget>(limits);
    Pair p;
    FrameReader reader;
    reader.setQuota(budget->admitConnection(getpid()));
    // The Message comes with the large head buffer of an earlier message; the
    // reader takes it with the first message and must not count it for the
    // partial one behind.
    Message msg;
    msg.head.resize(300 * 1024);
    const Frame small = frameOf({MsgType::kTransaction, 30, 0, 0}, 3);
    const Frame partial = frameOf({MsgType::kTransaction, 200 * 1024, 0, 0}, 4);
    constexpr size_t kFirst = 60 * 1024;
    writeCut(p.writer.get(), {small}, {}, -1);
    writePiece(p.writer.get(), partial.bytes.data(), kFirst, {});
    ASSERT_EQ(reader.receive(p.reader.get(), false, &msg), RecvResult::kMessage);
    EXPECT_EQ(msg.head, small.head);
    // All of it is read: counted is what came, not the buffer it came into.
    // (The reader may stop at once after, for the room of its next read.)
    const RecvResult first = reader.receive(p.reader.get(), false, &msg);
    EXPECT_TRUE(first == RecvResult::kAgain || first == RecvResult::kThrottled) << static_cast<int>(first);
    EXPECT_EQ(unread(p.reader.get()), 0u) << "60 KiB fit the allowance and the budget";
    // Beyond allowance and budget the quota refuses: nothing more is read.
    writePiece(p.writer.get(), partial.bytes.data() + kFirst, 40 * 1024, {});
    EXPECT_EQ(reader.receive(p.reader.get(), false, &msg), RecvResult::kThrottled);
    EXPECT_EQ(unread(p.reader.get()), 40u * 1024);
    EXPECT_LE(reader.heldBytes(), kReaderAllowance + kBudget + kReaderAllowance);
}

}  // namespace
}  // namespace android::hardware::details
