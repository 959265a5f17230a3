// One call connection with both of its ends in this process, over a
// socketpair: the order of what goes through the ring and over the socket,
// the limits of the wire, the waits of a read and the end of the stream, with
// the shared-memory ring agreed and without it; and what ends a sleeping
// ring wait (a record, a poke, the peer's death, the peer's close), with the
// peer's side of the mapping written by hand where it plays a hostile peer.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/UniqueFd.h>

#include "CallConnection.h"
#include "Peer.h"

namespace android::hardware::details {

void PrintTo(RecvResult r, std::ostream* os) {
    static const char* const kNames[] = {"kMessage", "kAgain", "kClosed", "kMalformed"};
    *os << kNames[static_cast<int>(r)];
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any machine: a wait that needs it has failed.
constexpr auto kPatience = 10s;

// What a caller's connection needs of its process: a peer that keeps its
// ring (addShm). Of the host only selfName is used: the peer's constructor
// queues the Hello of a control connection that is never opened here.
class FakeHost : public PeerHost {
  public:
    const std::string& runtimePath() const override { return path; }
    const std::string& selfName() const override { return name; }
    EventLoop& eventLoop() override { return loop; }
    void peerDied(const sp<Peer>&) override {}
    void retryLater(const sp<Peer>&) override {}
    status_t transact(Peer*, uint64_t, uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return INVALID_OPERATION;
    }

  private:
    const std::string path = "/nonexistent";
    const std::string name = "p1-connection-test";
    EventLoop loop;
};

enum class Channel { kRing, kSocket };

std::string channelName(const testing::TestParamInfo<Channel>& info) {
    return info.param == Channel::kRing ? "Ring" : "Socket";
}
void PrintTo(Channel c, std::ostream* os) { *os << (c == Channel::kRing ? "ring and socket" : "socket only"); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Bytes the socket holds for its reader.
size_t unread(int fd) {
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return SIZE_MAX;
    return static_cast<size_t>(n);
}

bool sameFile(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<uint8_t> bytesOf(const Parcel* p) {
    if (p == nullptr) return {};
    return {p->data(), p->data() + p->dataSize()};
}

// A caller's and a callee's end of one call connection. The caller has a
// peer, as every caller's connection has; the callee's stays null, which its
// side allows.
struct ConnectionPair {
    FakeHost host;
    sp<Peer> peer;
    std::unique_ptr<Connection> caller;
    std::unique_ptr<Connection> callee;

    // With kRing the caller offers the ring right away and the callee
    // answers inside receive, as after a Hello.
    testing::AssertionResult open(Channel channel) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return testing::AssertionFailure() << "socketpair: " << std::strerror(errno);
        }
        caller = std::make_unique<Connection>(UniqueFd(fds[0]), ConnRole::kCallOut);
        callee = std::make_unique<Connection>(UniqueFd(fds[1]), ConnRole::kCallIn);
        // As the transport has it, a serving connection's blocking reads end
        // after kLinger. The caller's end gives up after kPatience, so that a
        // message that never comes fails a test instead of hanging it.
        const timeval linger{0, static_cast<suseconds_t>(kLinger.count())};
        const timeval patience{static_cast<time_t>(std::chrono::seconds(kPatience).count()), 0};
        if (setsockopt(callee->socket(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof(linger)) != 0 ||
            setsockopt(caller->socket(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)) != 0) {
            return testing::AssertionFailure() << "SO_RCVTIMEO: " << std::strerror(errno);
        }
        peer = new Peer(host, "p2-connection-test", 1);
        caller->peer = peer;
        if (channel == Channel::kSocket) return testing::AssertionSuccess();

        std::future<bool> offered = std::async(std::launch::async, [this] {
            return caller->offerShm(std::chrono::steady_clock::time_point::max()) == ::android::OK;
        });
        const Clock::time_point deadline = Clock::now() + kPatience;
        while (offered.wait_for(0s) != std::future_status::ready && Clock::now() < deadline) {
            Message msg;
            const RecvResult got = callee->receive(CallWait::kLinger, &msg);
            if (got != RecvResult::kAgain) {
                return testing::AssertionFailure()
                       << "the callee read something besides the offer: " << static_cast<int>(got);
            }
        }
        if (offered.wait_for(0s) != std::future_status::ready) {
            return testing::AssertionFailure() << "the offer was not answered";
        }
        if (!offered.get()) return testing::AssertionFailure() << "offerShm failed";
        if (caller->shm == nullptr || callee->shm == nullptr) {
            return testing::AssertionFailure()
                   << "no ring agreed: caller " << (caller->shm != nullptr) << ", callee " << (callee->shm != nullptr);
        }
        return testing::AssertionSuccess();
    }
};

bool skipRing(Channel channel) { return channel == Channel::kRing && !shmChannelEnabled(); }
constexpr const char* kNoRing = "CAMRES_CHANNEL=socket: the callee declines every ring";

class CallConnectionTest : public testing::TestWithParam<Channel> {
  protected:
    void SetUp() override {
        if (skipRing(GetParam())) GTEST_SKIP() << kNoRing;
        ASSERT_TRUE(pair.open(GetParam()));
    }
    bool ring() const { return GetParam() == Channel::kRing; }

    ConnectionPair pair;
};

// One message of a sequence, and how it is sent.
struct Item {
    const char* what;
    MsgType type;
    uint16_t flags;
    size_t headSize;
    size_t bulkSize;
    bool withFd;
    bool plain;
};

bool fitsRing(const Item& m) { return m.plain && !m.withFd && kHeaderSize + m.headSize + m.bulkSize <= kShmInlineMax; }

// Sends `items` from `from` in order, checking each one's route by what the
// socket holds, then reads them at `to` and checks each one's bytes. Replies
// go into `to`'s reply target, as a caller's do.
void sendThenReceiveInOrder(Connection& from, Connection& to, bool ring, const std::vector<Item>& items) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);

    for (size_t i = 0; i < items.size(); ++i) {
        const Item& m = items[i];
        SCOPED_TRACE(testing::Message() << "sending #" << i << " (" << m.what << ")");
        const std::vector<uint8_t> head = pattern(m.headSize, static_cast<uint8_t>(i));
        const std::vector<uint8_t> bulk = pattern(m.bulkSize, static_cast<uint8_t>(100 + i));
        std::vector<int> fds;
        if (m.withFd) fds.push_back(pipeRead.get());
        const size_t before = unread(to.socket());
        ASSERT_EQ(from.send(m.type, m.flags, head, bulk.data(), bulk.size(), fds, m.plain), OK);
        const size_t frame = kHeaderSize + m.headSize + m.bulkSize;
        const bool viaRing = ring && fitsRing(m);
        EXPECT_EQ(unread(to.socket()) - before, viaRing ? 0 : frame)
                << (viaRing ? "belongs in the ring" : "belongs on the socket");
        if (ring) {
            EXPECT_TRUE(to.hasPending()) << "its ring record says something came";
        }
    }

    for (size_t i = 0; i < items.size(); ++i) {
        const Item& m = items[i];
        SCOPED_TRACE(testing::Message() << "receiving #" << i << " (" << m.what << ")");
        Parcel replyTarget;
        to.reader.setReplyTarget(&replyTarget);
        Message msg;
        ASSERT_EQ(to.receive(CallWait::kNow, &msg), RecvResult::kMessage);
        to.reader.setReplyTarget(nullptr);
        EXPECT_EQ(msg.type, m.type);
        EXPECT_EQ(msg.flags, m.flags);
        EXPECT_EQ(msg.head, pattern(m.headSize, static_cast<uint8_t>(i)));
        EXPECT_EQ(msg.bulkSize, m.bulkSize);
        const bool intoTarget = m.type == MsgType::kReply && m.bulkSize != 0;
        EXPECT_EQ(msg.ownBulk == nullptr, intoTarget || m.bulkSize == 0);
        EXPECT_EQ(bytesOf(intoTarget ? &replyTarget : msg.ownBulk.get()),
                  pattern(m.bulkSize, static_cast<uint8_t>(100 + i)));
        ASSERT_EQ(msg.fds.fds.size(), m.withFd ? 1u : 0u);
        if (m.withFd) {
            EXPECT_NE(msg.fds.fds[0], pipeRead.get()) << "a descriptor of its own";
            EXPECT_TRUE(sameFile(msg.fds.fds[0], pipeRead.get()));
        }
    }
    Message extra;
    EXPECT_EQ(to.receive(CallWait::kNow, &extra), RecvResult::kAgain) << "nothing but what was sent";
    EXPECT_FALSE(to.hasPending());
    EXPECT_EQ(unread(to.socket()), 0u);
    EXPECT_FALSE(from.isBroken()) << from.brokenReason();
    EXPECT_FALSE(to.isBroken()) << to.brokenReason();
}

// Plain messages that fit go through the ring, everything else on the
// socket; the reader puts them back in send order.
const std::vector<Item> kCalls = {
        {"small plain", MsgType::kTransaction, 0, 40, 200, false, true},
        {"with a descriptor", MsgType::kTransaction, kFlagHold, 40, 64, true, true},
        {"small plain, no bulk", MsgType::kTransaction, kFlagOneway, 12, 0, false, true},
        {"not plain", MsgType::kTransaction, 0, 60, 120, false, false},
        {"one byte past what the ring takes", MsgType::kTransaction, 0, 40, kShmInlineMax - kHeaderSize - 39, false,
         true},
        {"exactly what the ring takes", MsgType::kTransaction, 0, 8, kShmInlineMax - kHeaderSize - 8, false, true},
        {"much bigger than the ring", MsgType::kTransaction, 0, 16, 3 * kShmRingBytes, false, true},
        {"small plain after them", MsgType::kTransaction, 0, 16, 16, false, true},
};
const std::vector<Item> kReplies = {
        {"forwarded", MsgType::kForwarded, 0, 0, 0, false, true},
        {"small reply", MsgType::kReply, 0, kReplyHeadSize, 300, false, true},
        {"reply with a descriptor", MsgType::kReply, 0, kReplyHeadSize, 8, true, true},
        {"reply past what the ring takes", MsgType::kReply, 0, kReplyHeadSize, kShmInlineMax, false, true},
        {"failure reply, no bulk", MsgType::kReply, 0, kReplyHeadSize, 0, false, true},
        {"not plain reply", MsgType::kReply, 0, kReplyHeadSize, 50, false, false},
        {"small reply last", MsgType::kReply, 0, kReplyHeadSize, 4, false, true},
};

TEST_P(CallConnectionTest, MixedMessagesArriveInSendOrderWithTheirBytes) {
    {
        SCOPED_TRACE("calls, caller to callee");
        sendThenReceiveInOrder(*pair.caller, *pair.callee, ring(), kCalls);
    }
    {
        SCOPED_TRACE("replies, callee to caller");
        sendThenReceiveInOrder(*pair.callee, *pair.caller, ring(), kReplies);
    }
    // Round again: the cursors went on and wrap later; order still holds.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        sendThenReceiveInOrder(*pair.caller, *pair.callee, ring(), kCalls);
        sendThenReceiveInOrder(*pair.callee, *pair.caller, ring(), kReplies);
        if (HasFatalFailure()) return;
    }
}

TEST_P(CallConnectionTest, AMessageTooBigForTheWireFailsAndNothingOfItGoes) {
    struct Case {
        const char* what;
        size_t headSize;
        size_t bulkSize;
        size_t fdCount;
    };
    const Case cases[] = {
            {"head and bulk past the largest transaction", 16, kMaxTransactionSize - 15, 0},
            {"a head past the longest head", kMaxHeadSize + 1, 0, 0},
            {"more descriptors than one message carries", 8, 8, kMaxFds + 1},
    };
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> head = pattern(c.headSize, 1);
        const std::vector<uint8_t> bulk = pattern(c.bulkSize, 2);
        std::vector<UniqueFd> owned;
        std::vector<int> fds;
        for (size_t i = 0; i < c.fdCount; ++i) {
            owned.emplace_back(fcntl(pipeRead.get(), F_DUPFD_CLOEXEC, 0));
            ASSERT_TRUE(owned.back().isValid());
            fds.push_back(owned.back().get());
        }
        EXPECT_EQ(pair.caller->send(MsgType::kTransaction, 0, head, bulk.data(), bulk.size(), fds, true),
                  FAILED_TRANSACTION);
        EXPECT_EQ(unread(pair.callee->socket()), 0u) << "nothing on the socket";
        EXPECT_FALSE(pair.callee->hasPending()) << "no ring record";
        EXPECT_FALSE(pair.caller->isBroken()) << "refused before anything went: " << pair.caller->brokenReason();

        // The next message is the next one the callee reads.
        const std::vector<uint8_t> small = pattern(20, 3);
        ASSERT_EQ(pair.caller->send(MsgType::kTransaction, 0, small, small.data(), small.size(), {}, true), OK);
        Message msg;
        ASSERT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kMessage);
        EXPECT_EQ(msg.head, small);
        EXPECT_EQ(bytesOf(msg.ownBulk.get()), small);
        EXPECT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kAgain);
    }
}

TEST_P(CallConnectionTest, AnEmptyConnectionSaysAgainAtOnceOrAfterLingering) {
    Message msg;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kAgain);
    EXPECT_LT(Clock::now() - start, kPatience);

    for (int i = 0; i < 3; ++i) {
        const Clock::time_point from = Clock::now();
        EXPECT_EQ(pair.callee->receive(CallWait::kLinger, &msg), RecvResult::kAgain);
        const auto waited = Clock::now() - from;
        EXPECT_GE(waited, kLinger * 9 / 10) << "it waited for a call";
        EXPECT_LT(waited, kPatience);
    }
    EXPECT_FALSE(pair.callee->isBroken());

    // A message that comes during the wait ends it.
    std::thread sender([&] {
        const std::vector<uint8_t> head = pattern(8, 9);
        (void)pair.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, true);
    });
    RecvResult got = RecvResult::kAgain;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (got == RecvResult::kAgain && Clock::now() < deadline) got = pair.callee->receive(CallWait::kLinger, &msg);
    sender.join();
    ASSERT_EQ(got, RecvResult::kMessage);
    EXPECT_EQ(msg.head, pattern(8, 9));
}

TEST_P(CallConnectionTest, ThePeerClosingItsEndEndsTheStreamAfterWhatItSent) {
    struct Case {
        const char* what;
        bool calleeCloses;
        CallWait mode;
    };
    const Case cases[] = {
            {"callee reads now", false, CallWait::kNow}, {"callee lingers", false, CallWait::kLinger},
            {"callee blocks", false, CallWait::kBlock},  {"caller reads now", true, CallWait::kNow},
            {"caller blocks", true, CallWait::kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionPair fresh;
        ASSERT_TRUE(fresh.open(GetParam()));
        Connection& closer = c.calleeCloses ? *fresh.callee : *fresh.caller;
        Connection& reader = c.calleeCloses ? *fresh.caller : *fresh.callee;
        const MsgType type = c.calleeCloses ? MsgType::kReply : MsgType::kTransaction;
        const std::vector<uint8_t> first = pattern(16, 1), second = pattern(16, 2);
        ASSERT_EQ(closer.send(type, 0, first, first.data(), first.size(), {}, true), OK);
        ASSERT_EQ(closer.send(type, 0, second, second.data(), second.size(), {}, false), OK);
        closer.fd.reset();

        Message msg;
        ASSERT_EQ(reader.receive(c.mode, &msg), RecvResult::kMessage);
        EXPECT_EQ(msg.head, first);
        ASSERT_EQ(reader.receive(c.mode, &msg), RecvResult::kMessage);
        EXPECT_EQ(msg.head, second);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(reader.receive(c.mode, &msg), RecvResult::kClosed);
        EXPECT_LT(Clock::now() - start, kPatience);
    }
}

TEST_P(CallConnectionTest, SendingToAClosedEndFailsWhereTheSocketSaysSo) {
    struct Case {
        const char* what;
        bool plain;
        status_t ringResult;  // with the ring; without it the socket says DEAD_OBJECT
        const char* ringBroken;
    };
    // A plain message goes into the ring without a word on the socket: the
    // reply's wait sees the end. One with a record must follow on the
    // socket; when it cannot, the two ends are out of step for good.
    const Case cases[] = {
            {"plain", true, OK, nullptr},
            {"not plain", false, DEAD_OBJECT, "a message did not follow its ring record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionPair fresh;
        ASSERT_TRUE(fresh.open(GetParam()));
        fresh.callee->fd.reset();
        const std::vector<uint8_t> head = pattern(16, 4);
        EXPECT_EQ(fresh.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, c.plain),
                  ring() ? c.ringResult : DEAD_OBJECT);
        const char* broken = ring() ? c.ringBroken : nullptr;
        if (broken == nullptr) {
            EXPECT_FALSE(fresh.caller->isBroken()) << fresh.caller->brokenReason();
        } else {
            ASSERT_TRUE(fresh.caller->isBroken());
            EXPECT_STREQ(fresh.caller->brokenReason(), broken);
        }
    }
}

TEST_P(CallConnectionTest, ParkingSaysWhetherSomethingCameAndAKickIsNeverAMessage) {
    Message msg;
    EXPECT_TRUE(pair.callee->park()) << "nothing came";
    const std::vector<uint8_t> head = pattern(24, 5);
    ASSERT_EQ(pair.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, true), OK);
    // The reader waits in an epoll set now: with the ring the set must hear
    // of the record, so a Kick follows on the socket.
    EXPECT_EQ(unread(pair.callee->socket()), ring() ? kHeaderSize : kHeaderSize + head.size());
    ASSERT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kMessage);
    EXPECT_EQ(msg.type, MsgType::kTransaction);
    EXPECT_EQ(msg.head, head);
    EXPECT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kAgain) << "the Kick is taken silently";
    EXPECT_EQ(unread(pair.callee->socket()), 0u);

    // Something that came before the reader parks keeps it from parking
    // (with the ring; the socket's own event says so without it).
    ASSERT_EQ(pair.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, true), OK);
    EXPECT_EQ(pair.callee->park(), !ring());
    ASSERT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kMessage);
    EXPECT_EQ(msg.head, head);
    EXPECT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kAgain);
    EXPECT_EQ(unread(pair.callee->socket()), 0u) << "a reader that did not park gets no Kick";
    EXPECT_FALSE(pair.callee->isBroken());
}

// Calls and replies back and forth between two threads, with every shape of
// message, while the reader waits in each of the ways it can.
TEST_P(CallConnectionTest, CallsAndRepliesAcrossThreadsKeepTheirOrder) {
    // A call is two ring messages around one on the socket: the reader may
    // find the socket's message before the ring record ahead of it.
    constexpr int kRounds = 300;
    const CallWait modes[] = {CallWait::kNow, CallWait::kLinger, CallWait::kBlock};
    std::atomic<bool> stop{false};
    auto receiveWithin = [&](Connection& c, CallWait mode, Message* msg) {
        const Clock::time_point deadline = Clock::now() + kPatience;
        RecvResult got;
        while ((got = c.receive(mode, msg)) == RecvResult::kAgain && Clock::now() < deadline) {
        }
        return got;
    };
    auto headOf = [](int round, int part) {
        std::vector<uint8_t> h(8);
        h[0] = static_cast<uint8_t>(round);
        h[1] = static_cast<uint8_t>(round >> 8);
        h[2] = static_cast<uint8_t>(part);
        return h;
    };

    std::thread callee([&] {
        for (int round = 0; round < kRounds && !stop; ++round) {
            const CallWait mode = modes[round % 3];
            for (int part = 0; part < 3; ++part) {
                Message msg;
                if (receiveWithin(*pair.callee, mode, &msg) != RecvResult::kMessage ||
                    msg.head != headOf(round, part)) {
                    ADD_FAILURE() << "round " << round << " part " << part << ": not the call sent";
                    stop = true;
                    return;
                }
            }
            const std::vector<uint8_t> bulk = pattern(static_cast<size_t>(round % 7) * 1000, 6);
            if (pair.callee->send(MsgType::kReply, 0, headOf(round, 9), bulk.data(), bulk.size(), {}, true) != OK) {
                ADD_FAILURE() << "round " << round << ": reply not sent";
                stop = true;
                return;
            }
        }
    });
    {
        // However the caller's side ends, the callee's thread is told and joined.
        struct Joiner {
            std::thread& thread;
            std::atomic<bool>& stop;
            ~Joiner() {
                stop = true;
                thread.join();
            }
        } joiner{callee, stop};
        for (int round = 0; round < kRounds && !stop; ++round) {
            const std::vector<uint8_t> big = pattern(kShmInlineMax + static_cast<size_t>(round), 7);
            ASSERT_EQ(pair.caller->send(MsgType::kTransaction, 0, headOf(round, 0), nullptr, 0, {}, true), OK);
            ASSERT_EQ(pair.caller->send(MsgType::kTransaction, 0, headOf(round, 1), big.data(), big.size(), {}, true),
                      OK);
            ASSERT_EQ(pair.caller->send(MsgType::kTransaction, 0, headOf(round, 2), nullptr, 0, {}, true), OK);
            Message reply;
            ASSERT_EQ(receiveWithin(*pair.caller, modes[(round + 1) % 3], &reply), RecvResult::kMessage);
            ASSERT_EQ(reply.type, MsgType::kReply);
            ASSERT_EQ(reply.head, headOf(round, 9));
            ASSERT_EQ(bytesOf(reply.ownBulk.get()), pattern(static_cast<size_t>(round % 7) * 1000, 6));
        }
    }
    EXPECT_FALSE(pair.caller->isBroken());
    EXPECT_FALSE(pair.callee->isBroken());
}

// A reader that looks at the socket while the writer is between a ring
// message and the next one's record may find the socket's message first:
// it must still hand out the ring's message ahead of it. Only a race gets
// there, so the writer sends in small bursts while the reader polls.
TEST_P(CallConnectionTest, APollingReaderKeepsSendOrderWhileTheWriterSends) {
    // As many bursts as fit in the time, up to kBursts: enough to meet the
    // race on a machine with cores to spare, and a bounded run on a busy one.
    constexpr int kBursts = 30000;
    constexpr auto kBudget = 2s;
    constexpr int kPerBurst = 3;  // ring, socket, ring: a few records, far from filling the ring
    std::atomic<int> taken{0};
    std::atomic<int> sent{-1};  // the total, once the writer is done
    std::atomic<bool> stop{false};
    auto headOf = [](int n) {
        return std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n >> 16)};
    };
    std::thread reader([&] {
        const Clock::time_point deadline = Clock::now() + kBudget + kPatience;
        for (int n = 0; !stop;) {
            Message msg;
            const RecvResult got = pair.callee->receive(CallWait::kNow, &msg);
            if (got == RecvResult::kAgain) {
                if (sent.load() == n) return;
                if (Clock::now() < deadline) continue;
            }
            if (got != RecvResult::kMessage || msg.head != headOf(n)) {
                ADD_FAILURE() << "message " << n << ": " << static_cast<int>(got) << ", not the one sent next";
                stop = true;
                return;
            }
            taken.store(++n, std::memory_order_release);
        }
    });
    const std::vector<uint8_t> bulk = pattern(64, 12);
    const Clock::time_point budgetEnd = Clock::now() + kBudget;
    int n = 0;
    for (int burst = 0; burst < kBursts && !stop && Clock::now() < budgetEnd; ++burst) {
        for (int i = 0; i < kPerBurst; ++i, ++n) {
            // The middle one of each burst is not plain: the socket's, with a record.
            if (pair.caller->send(MsgType::kTransaction, 0, headOf(n), bulk.data(), bulk.size(), {}, i != 1) != OK) {
                ADD_FAILURE() << "message " << n << " not sent";
                stop = true;
            }
        }
        // Then wait for the reader to catch up, so that the ring never fills.
        const Clock::time_point deadline = Clock::now() + kPatience;
        while (!stop && taken.load(std::memory_order_acquire) < n && Clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    sent = n;
    reader.join();
    EXPECT_EQ(taken.load(), n);
    EXPECT_GT(n, 0);
    EXPECT_FALSE(pair.callee->isBroken());
}

INSTANTIATE_TEST_SUITE_P(BothChannels, CallConnectionTest, testing::Values(Channel::kRing, Channel::kSocket),
                         channelName);

// ---- the ring's own ---------------------------------------------------------

class CallConnectionRingTest : public testing::Test {
  protected:
    void SetUp() override {
        if (skipRing(Channel::kRing)) GTEST_SKIP() << kNoRing;
        ASSERT_TRUE(pair.open(Channel::kRing));
    }
    ConnectionPair pair;
};

TEST_F(CallConnectionRingTest, APokeEndsABlockingReadWithAgain) {
    std::future<RecvResult> read = std::async(std::launch::async, [this] {
        Message msg;
        return pair.callee->receive(CallWait::kBlock, &msg);
    });
    // Before or during the wait: either way it ends it.
    pair.callee->shm->poke();
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), RecvResult::kAgain);
    EXPECT_FALSE(pair.callee->isBroken());
}

TEST_F(CallConnectionRingTest, AMessageOnTheSocketWithoutItsRecordIsMalformed) {
    // Past the ring, as a peer that does not keep to it would write.
    const std::vector<uint8_t> head = pattern(12, 13);
    ASSERT_EQ(sendFrame(pair.caller->socket(), MsgType::kTransaction, 0, head, nullptr, 0, {}), OK);
    Message msg;
    EXPECT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kMalformed);
}

TEST_F(CallConnectionRingTest, ThePeersDeathEndsTheCallersWaitOnTheRing) {
    // The ring was registered with the caller's peer when it was agreed.
    std::future<RecvResult> read = std::async(std::launch::async, [this] {
        Message msg;
        return pair.caller->receive(CallWait::kBlock, &msg);
    });
    pair.peer->killShm();
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), RecvResult::kClosed);
}

// This process's thread `tid` sleeps in the kernel right now.
bool asleep(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

// Waits until `tid` sleeps, within kPatience.
testing::AssertionResult fallsAsleep(const std::atomic<pid_t>& tid) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (tid != 0 && asleep(tid)) return testing::AssertionSuccess();
        std::this_thread::sleep_for(1ms);
    }
    return testing::AssertionFailure() << "the waiting thread never went to sleep";
}

TEST(CallConnectionCloseTest, ThePeerClosingTheConnectionEndsTheSleepingWaitAfterWhatItSent) {
    if (skipRing(Channel::kRing)) GTEST_SKIP() << kNoRing;
    struct Case {
        const char* what;
        bool keepSocket;  // the socket stays open (a descriptor of it elsewhere): only the ring tells
        bool replyFirst;  // a reply is in the ring when the connection goes
    };
    const Case cases[] = {
            {"its socket left open elsewhere", true, false},
            {"its socket closed with it", false, false},
            {"after a reply that is still to be read", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionPair pair;
        ASSERT_TRUE(pair.open(Channel::kRing));
        std::atomic<pid_t> tid{0};
        std::promise<void> replyTaken;
        std::future<void> taken = replyTaken.get_future();
        std::future<RecvResult> read = std::async(std::launch::async, [&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            Message msg;
            if (c.replyFirst) {
                EXPECT_EQ(pair.caller->receive(CallWait::kBlock, &msg), RecvResult::kMessage);
                EXPECT_EQ(msg.type, MsgType::kReply);
                replyTaken.set_value();
            }
            return pair.caller->receive(CallWait::kBlock, &msg);
        });
        UniqueFd kept;
        if (c.keepSocket) kept.reset(dup(pair.callee->socket()));
        if (c.replyFirst) {
            ASSERT_EQ(pair.callee->send(MsgType::kReply, 0, pattern(kReplyHeadSize, 3), nullptr, 0, {}, true), OK);
            ASSERT_EQ(taken.wait_for(kPatience), std::future_status::ready);
        }
        // The waiter sleeps on the ring's doorbell before its peer goes.
        ASSERT_TRUE(fallsAsleep(tid));
        pair.callee.reset();
        const bool woken = read.wait_for(kPatience) == std::future_status::ready;
        if (!woken) pair.caller->shm->markDead();  // so that the thread ends
        ASSERT_TRUE(woken) << "the close did not wake the waiter";
        EXPECT_EQ(read.get(), RecvResult::kClosed);
    }
}

// A hostile peer writes our side of the mapping by hand: whatever it writes
// wakes us, or makes the connection look closed, or spoils a record that is
// then refused; nothing else.
TEST(CallConnectionCloseTest, HostileWritesToTheWakeUpWordsAtWorstWakeTheWaitOrCloseIt) {
    if (skipRing(Channel::kRing)) GTEST_SKIP() << kNoRing;
    auto wake = [](std::atomic<uint32_t>* word) {
        (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    };
    struct Case {
        const char* what;
        std::function<void(ShmDirection&)> write;
        bool bounded;  // the wait has a deadline, which is what ends it
        ShmLink::Wait expected;
        ShmRead takeAfter;  // what a take finds then
    };
    const Case cases[] = {
            {"the doorbell rung over and over",
             [&](ShmDirection& d) {
                 for (int i = 0; i < 1000; ++i) {
                     d.doorbell.fetch_add(1);
                     wake(&d.doorbell);
                 }
             },
             true, ShmLink::Wait::kTimeout, ShmRead::kEmpty},
            {"the consumer's state overwritten",
             [&](ShmDirection& d) {
                 d.state.store(0xdeadbeef);
                 wake(&d.doorbell);
             },
             true, ShmLink::Wait::kTimeout, ShmRead::kEmpty},
            {"the closed mark",
             [&](ShmDirection& d) {
                 d.closed.store(0x5a5a5a5a);
                 d.doorbell.fetch_add(1);
                 wake(&d.doorbell);
             },
             false, ShmLink::Wait::kDead, ShmRead::kEmpty},
            {"a head far past the tail",
             [&](ShmDirection& d) {
                 d.head.store(0x7fffff08);
                 d.doorbell.fetch_add(1);
                 wake(&d.doorbell);
             },
             false, ShmLink::Wait::kReady, ShmRead::kCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd fd;
        std::unique_ptr<ShmLink> link = ShmLink::create(&fd);
        ASSERT_NE(link, nullptr);
        void* map = mmap(nullptr, kShmMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        ASSERT_NE(map, MAP_FAILED);
        ShmDirection& toUs = static_cast<ShmLayout*>(map)->toCaller;  // the link is the caller's side
        std::atomic<pid_t> tid{0};
        std::future<ShmLink::Wait> waited = std::async(std::launch::async, [&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            return link->wait(-1, c.bounded ? Clock::now() + 300ms : Clock::time_point::max());
        });
        ASSERT_TRUE(fallsAsleep(tid));
        c.write(toUs);
        const bool woken = waited.wait_for(kPatience) == std::future_status::ready;
        if (!woken) link->markDead();  // so that the thread ends
        ASSERT_TRUE(woken) << "the write did not end the wait";
        EXPECT_EQ(static_cast<int>(waited.get()), static_cast<int>(c.expected));
        Message msg;
        EXPECT_EQ(static_cast<int>(link->take(nullptr, &msg)), static_cast<int>(c.takeAfter));
        munmap(map, kShmMapBytes);
    }
}

// A waiter spins only while the peer's state word says its thread is awake,
// and within a budget less the spinners the peer reports: a peer that flips
// those words at will costs the waiter at most its spins, never its deadline
// or a record.
TEST(CallConnectionCloseTest, APeerFlippingItsWaitingWordsNeitherHoldsAWaitPastItsDeadlineNorHidesARecord) {
    if (skipRing(Channel::kRing)) GTEST_SKIP() << kNoRing;
    UniqueFd fd;
    std::unique_ptr<ShmLink> link = ShmLink::create(&fd);
    ASSERT_NE(link, nullptr);
    std::unique_ptr<ShmLink> peer = ShmLink::adopt(fd.get());
    ASSERT_NE(peer, nullptr);
    void* map = mmap(nullptr, kShmMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    // The word the caller's side reads for the peer: the state of the
    // consumer of its own direction.
    std::atomic<uint32_t>& peerState = static_cast<ShmLayout*>(map)->toCallee.state;
    std::atomic<uint32_t>& peerSpinners = static_cast<ShmLayout*>(map)->toCallee.spinners;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const uint32_t values[] = {kShmRunning, kShmSleeping, kShmParked, 0xdeadbeef, kShmRunning};
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            peerState.store(values[i % 5]);
            peerSpinners.store(i % 3 == 0 ? 0xffffffffu : i % 3);
        }
    });
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const Clock::time_point begun = Clock::now();
        ASSERT_EQ(static_cast<int>(link->wait(-1, begun + 2ms)), static_cast<int>(ShmLink::Wait::kTimeout));
        EXPECT_LT(Clock::now() - begun, kPatience);
        std::future<ShmLink::Wait> waited =
                std::async(std::launch::async, [&] { return link->wait(-1, Clock::time_point::max()); });
        ASSERT_NE(peer->post(ShmKind::kOnSocket, nullptr, 0), ShmLink::Post::kBroken);
        const bool ended = waited.wait_for(kPatience) == std::future_status::ready;
        if (!ended) link->markDead();  // so that the thread ends
        ASSERT_TRUE(ended) << "the record did not end the wait";
        EXPECT_EQ(static_cast<int>(waited.get()), static_cast<int>(ShmLink::Wait::kReady));
        Message msg;
        EXPECT_EQ(static_cast<int>(link->take(nullptr, &msg)), static_cast<int>(ShmRead::kOnSocket));
    }
    stop = true;
    flipper.join();
    munmap(map, kShmMapBytes);
}

// Whatever moment a record, a poke, the peer's death or its close comes at
// (while the waiter spins, while it goes to sleep, once it sleeps), the wait
// ends with it: a lost wake-up would leave it sleeping until its deadline.
TEST(CallConnectionCloseTest, EveryWakeUpReachesAWaiterWhicheverMomentItComesAt) {
    if (skipRing(Channel::kRing)) GTEST_SKIP() << kNoRing;
    enum class Event { kRecord, kPoke, kDeath, kClose };
    struct Case {
        const char* what;
        Event event;
        int rounds;
        ShmLink::Wait expected;
    };
    // The spin lasts up to 50 us: delays up to 200 us meet every phase.
    const Case cases[] = {
            {"a record", Event::kRecord, 3000, ShmLink::Wait::kReady},
            {"a poke", Event::kPoke, 3000, ShmLink::Wait::kPoked},
            {"the peer's death", Event::kDeath, 300, ShmLink::Wait::kDead},
            {"the peer's close", Event::kClose, 300, ShmLink::Wait::kDead},
    };
    std::mt19937 random(7);
    const WireHeader h = makeHeader(MsgType::kReply, 0, 8, 0, 0);
    const std::vector<uint8_t> head(8, 1);
    const ShmPiece pieces[2] = {{&h, kHeaderSize}, {head.data(), head.size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A record and a poke leave the pair as it was: one pair for all
        // rounds. Death and close are final: a pair each.
        const bool oneShot = c.event == Event::kDeath || c.event == Event::kClose;
        UniqueFd fd;
        std::unique_ptr<ShmLink> waiter, other;
        int failures = 0;
        for (int round = 0; round < c.rounds && failures < 3; ++round) {
            if (waiter == nullptr || oneShot) {
                other.reset();
                waiter = ShmLink::create(&fd);
                ASSERT_NE(waiter, nullptr);
                other = ShmLink::adopt(fd.get());
                ASSERT_NE(other, nullptr);
            }
            const auto delay = std::chrono::nanoseconds(random() % 200'000);
            std::thread fire([&] {
                const Clock::time_point at = Clock::now() + delay;
                while (Clock::now() < at) {
                }
                switch (c.event) {
                    case Event::kRecord:
                        EXPECT_EQ(other->post(ShmKind::kMessage, pieces, 2), ShmLink::Post::kDone);
                        break;
                    case Event::kPoke: waiter->poke(); break;
                    case Event::kDeath: waiter->markDead(); break;
                    case Event::kClose: other.reset(); break;
                }
            });
            const ShmLink::Wait got = waiter->wait(-1, Clock::now() + kPatience);
            fire.join();
            if (got != c.expected) {
                ++failures;
                ADD_FAILURE() << "round " << round << " after " << delay.count() << " ns: wait ended with "
                              << static_cast<int>(got);
            }
            if (c.event == Event::kRecord) {
                Message msg;
                EXPECT_EQ(waiter->take(nullptr, &msg), ShmRead::kMessage);
            }
        }
    }
}

TEST_F(CallConnectionRingTest, ARingWithNoRoomBreaksTheConnectionAndWhatFitArrives) {
    // Nobody reads: records pile up until one does not fit.
    const std::vector<uint8_t> head = pattern(100, 8);
    int sent = 0;
    status_t err = OK;
    while (sent <= static_cast<int>(kShmRingBytes) &&
           (err = pair.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, true)) == OK) {
        ++sent;
    }
    EXPECT_EQ(err, FAILED_TRANSACTION);
    EXPECT_GT(sent, 0);
    EXPECT_LT(static_cast<size_t>(sent), kShmRingBytes / (kHeaderSize + head.size()) + 1);
    ASSERT_TRUE(pair.caller->isBroken());
    EXPECT_STREQ(pair.caller->brokenReason(), "the shared-memory ring refused a record");
    // Done for good, on either route; the first reason stays.
    EXPECT_EQ(pair.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, false), FAILED_TRANSACTION);
    pair.caller->markBroken("later");
    EXPECT_STREQ(pair.caller->brokenReason(), "the shared-memory ring refused a record");
    EXPECT_EQ(unread(pair.callee->socket()), 0u) << "no message without its record";

    for (int i = 0; i < sent; ++i) {
        Message msg;
        ASSERT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kMessage) << i;
        EXPECT_EQ(msg.head, head);
    }
    Message msg;
    EXPECT_EQ(pair.callee->receive(CallWait::kNow, &msg), RecvResult::kAgain);
}

TEST_F(CallConnectionRingTest, ARecordCutByTheRingsEndAnywhereArrivesWithItsBytes) {
    // A record in one piece is written and read with fixed-size stores and
    // loads, one cut by the ring's end piece by piece. Fillers put the next
    // record's start at each 8-byte step before the end, so that the cut
    // falls in the message's header, its head, its bulk and its padding in
    // turn, for a request and for a reply into its target.
    constexpr size_t kHead = 44, kBulk = 100;
    constexpr uint32_t kRecord = kShmRecordHeader + ((kHeaderSize + kHead + kBulk + 7) & ~size_t{7});
    uint32_t at = 0;  // where the next record starts, the same in both directions
    // One filler record of `bytes` each way, read at once: the ring is empty
    // again, so any that is within the inline limit fits.
    auto advance = [&](uint32_t bytes) {
        const std::vector<uint8_t> filler(bytes - kShmRecordHeader - kHeaderSize, 0xee);
        for (Connection* from : {pair.caller.get(), pair.callee.get()}) {
            Connection* to = from == pair.caller.get() ? pair.callee.get() : pair.caller.get();
            ASSERT_EQ(from->send(MsgType::kTransaction, 0, filler, nullptr, 0, {}, true), OK);
            Message msg;
            ASSERT_EQ(to->receive(CallWait::kNow, &msg), RecvResult::kMessage);
            ASSERT_EQ(msg.head, filler);
        }
        at += bytes;
    };
    for (uint32_t cut = 8; cut <= kRecord; cut += 8) {
        SCOPED_TRACE(testing::Message() << "the record starts " << cut << " bytes before the end");
        for (;;) {
            const uint32_t gap = (kShmRingBytes - cut - at) & (kShmRingBytes - 1);
            if (gap == 0) break;
            const bool oneFiller = gap >= kShmRecordHeader + kHeaderSize && gap <= kShmRecordHeader + kShmInlineMax;
            advance(oneFiller ? gap : 2048);
            if (HasFatalFailure()) return;
        }
        const std::vector<uint8_t> head = pattern(kHead, static_cast<uint8_t>(cut));
        const std::vector<uint8_t> bulk = pattern(kBulk, static_cast<uint8_t>(cut + 1));
        struct Direction {
            Connection* from;
            Connection* to;
            MsgType type;
        };
        for (const Direction& d : {Direction{pair.caller.get(), pair.callee.get(), MsgType::kTransaction},
                                   Direction{pair.callee.get(), pair.caller.get(), MsgType::kReply}}) {
            SCOPED_TRACE(d.type == MsgType::kReply ? "a reply" : "a request");
            ASSERT_EQ(d.from->send(d.type, kFlagHold, head, bulk.data(), bulk.size(), {}, true), OK);
            EXPECT_EQ(unread(d.to->socket()), 0u) << "it went through the ring";
            Parcel target;
            d.to->reader.setReplyTarget(&target);
            Message msg;
            ASSERT_EQ(d.to->receive(CallWait::kNow, &msg), RecvResult::kMessage);
            d.to->reader.setReplyTarget(nullptr);
            EXPECT_EQ(msg.type, d.type);
            EXPECT_EQ(msg.flags, kFlagHold);
            EXPECT_EQ(msg.head, head);
            ASSERT_EQ(msg.bulkSize, kBulk);
            EXPECT_EQ(bytesOf(d.type == MsgType::kReply ? &target : msg.ownBulk.get()), bulk);
        }
        at += kRecord;
    }
    EXPECT_FALSE(pair.caller->isBroken()) << pair.caller->brokenReason();
    EXPECT_FALSE(pair.callee->isBroken()) << pair.callee->brokenReason();
}

// ---- the offer --------------------------------------------------------------

TEST(CallConnectionOfferTest, OffersTheCalleeCannotTakeAreMalformedOrDeclined) {
    if (skipRing(Channel::kRing)) GTEST_SKIP() << kNoRing;
    struct Case {
        const char* what;
        ConnRole calleeRole;
        bool memfd;  // else a pipe
        uint32_t mapBytes;
        bool agreedBefore;
        RecvResult expected;  // kAgain: answered, declined
    };
    const Case cases[] = {
            {"to a connection that is not a callee's", ConnRole::kCallOut, true, kShmMapBytes, false,
             RecvResult::kMalformed},
            {"of another mapping size", ConnRole::kCallIn, true, kShmMapBytes + 4096, false, RecvResult::kMalformed},
            {"after a ring was agreed", ConnRole::kCallIn, true, kShmMapBytes, true, RecvResult::kMalformed},
            {"of what is not a sealed memfd", ConnRole::kCallIn, false, kShmMapBytes, false, RecvResult::kAgain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionPair fresh;
        ASSERT_TRUE(fresh.open(c.agreedBefore ? Channel::kRing : Channel::kSocket));
        fresh.callee->role = c.calleeRole;
        UniqueFd offered;
        std::unique_ptr<ShmLink> mine;
        if (c.memfd) {
            mine = ShmLink::create(&offered);
            ASSERT_NE(mine, nullptr);
        } else {
            int pipeFds[2];
            ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
            offered.reset(pipeFds[0]);
            close(pipeFds[1]);
        }
        ASSERT_EQ(sendFrame(fresh.caller->socket(), MsgType::kShmOffer, 0, encode(ShmOfferMsg{c.mapBytes}), nullptr, 0,
                            {offered.get()}),
                  OK);
        Message msg;
        EXPECT_EQ(fresh.callee->receive(CallWait::kNow, &msg), c.expected);
        if (c.expected != RecvResult::kAgain) continue;
        // Declined: the caller hears so, and the connection goes on over the socket.
        EXPECT_EQ(fresh.callee->shm, nullptr);
        Message answer;
        ASSERT_EQ(fresh.caller->reader.receive(fresh.caller->socket(), true, &answer), RecvResult::kMessage);
        ASSERT_EQ(answer.type, MsgType::kShmAnswer);
        ShmAnswerMsg m;
        ASSERT_TRUE(decode(answer.head.data(), answer.head.size(), &m));
        EXPECT_FALSE(m.accepted);
        const std::vector<uint8_t> head = pattern(10, 11);
        ASSERT_EQ(fresh.caller->send(MsgType::kTransaction, 0, head, nullptr, 0, {}, true), OK);
        ASSERT_EQ(fresh.callee->receive(CallWait::kNow, &msg), RecvResult::kMessage);
        EXPECT_EQ(msg.head, head);
    }
}

// ---- failure ----------------------------------------------------------------

TEST(CallConnectionBrokenTest, TheFirstReasonStays) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Connection conn(UniqueFd(fds[0]), ConnRole::kCallIn);
    const UniqueFd other(fds[1]);
    EXPECT_FALSE(conn.isBroken());
    EXPECT_EQ(conn.brokenReason(), nullptr);
    static const char kFirst[] = "first";
    conn.markBroken(kFirst);
    conn.markBroken("second");
    EXPECT_TRUE(conn.isBroken());
    EXPECT_EQ(conn.brokenReason(), kFirst);
    EXPECT_EQ(conn.socket(), fds[0]) << "closed by its holder, not by markBroken";
}

}  // namespace
}  // namespace android::hardware::details
