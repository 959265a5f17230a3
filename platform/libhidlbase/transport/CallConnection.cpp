#include "CallConnection.h"

#include <poll.h>

#include <cerrno>
#include <utility>

#include "Peer.h"

namespace android::hardware::details {

Connection::~Connection() {
    if (shm != nullptr && peer != nullptr) peer->forgetShm(shm.get());
}

status_t Connection::send(MsgType type, uint16_t flags, const std::vector<uint8_t>& head, const uint8_t* bulk,
                          size_t bulkSize, const std::vector<int>& fds, bool plain) {
    ShmLink* link = shm.get();
    if (link == nullptr) return sendFrame(socket(), type, flags, head, bulk, bulkSize, fds);
    const WireHeader h = makeHeader(type, flags, head.size(), bulkSize, fds.size());
    if (plain && fds.empty() && kHeaderSize + head.size() + bulkSize <= kShmInlineMax) [[likely]] {
        const ShmLink::Post posted = link->postMessage(h, head.data(), bulk);
        if (posted == ShmLink::Post::kBroken) {
            markBroken("the shared-memory ring refused a record");
            return FAILED_TRANSACTION;
        }
        // The receiver waits in its epoll set: the socket must say so. Should
        // it fail, the peer is gone, which the reply's wait sees.
        if (posted == ShmLink::Post::kKick) (void)sendFrame(socket(), MsgType::kKick, 0, {}, nullptr, 0, {});
        return OK;
    }
    // Too big for the wire: nothing goes, as without the ring.
    if (!isPlausibleHeader(h)) return FAILED_TRANSACTION;
    if (link->post(ShmKind::kOnSocket, nullptr, 0) == ShmLink::Post::kBroken) {
        markBroken("the shared-memory ring refused a record");
        return FAILED_TRANSACTION;
    }
    const status_t sent = sendFrame(socket(), type, flags, head, bulk, bulkSize, fds);
    // The record is out: a message that did not follow it leaves the
    // connection out of step.
    if (sent != OK) markBroken("a message did not follow its ring record");
    return sent;
}

status_t Connection::offerShm(std::chrono::steady_clock::time_point deadline) {
    UniqueFd fd;
    std::unique_ptr<ShmLink> link = ShmLink::create(&fd);
    if (link == nullptr) return OK;  // ours alone (memory, descriptors): socket only
    if (sendFrame(socket(), MsgType::kShmOffer, 0, encode(ShmOfferMsg{static_cast<uint32_t>(kShmMapBytes)}), nullptr, 0,
                  {fd.get()}) != OK) {
        return DEAD_OBJECT;
    }
    Message answer;
    ShmAnswerMsg m;
    const RecvResult got = deadline == std::chrono::steady_clock::time_point::max()
                                   ? reader.receive(socket(), true, &answer)
                                   : readSocketUntil(&answer, deadline);
    if (got == RecvResult::kAgain) return TIMED_OUT;
    if (got != RecvResult::kMessage || answer.type != MsgType::kShmAnswer ||
        !decode(answer.head.data(), answer.head.size(), &m)) {
        return DEAD_OBJECT;
    }
    if (m.accepted) {
        shm = std::move(link);
        peer->addShm(shm.get());
    }
    return OK;
}

bool Connection::answerOffer(Message& msg) {
    ShmOfferMsg offer;
    if (shm != nullptr || role != ConnRole::kCallIn || msg.fds.fds.size() != 1 ||
        !decode(msg.head.data(), msg.head.size(), &offer) || offer.mapBytes != kShmMapBytes) {
        return false;
    }
    std::unique_ptr<ShmLink> link;
    if (shmChannelEnabled()) link = ShmLink::adopt(msg.fds.fds[0]);
    msg.fds.reset();  // the mapping keeps what it needs
    const bool accepted = link != nullptr;
    if (sendFrame(socket(), MsgType::kShmAnswer, 0, encode(ShmAnswerMsg{accepted}), nullptr, 0, {}) != OK) {
        return false;
    }
    if (accepted) {
        shm = std::move(link);
        if (peer != nullptr) peer->addShm(shm.get());
    }
    return true;
}

RecvResult Connection::readSocketUntil(Message* msg, std::chrono::steady_clock::time_point until) {
    // Non-blocking reads between polls: a message that arrives in parts
    // waits no longer than the deadline either.
    for (;;) {
        const RecvResult got = reader.receive(socket(), false, msg);
        if (got != RecvResult::kAgain) return got;
        pollfd p{socket(), POLLIN, 0};
        const int n = poll(&p, 1, pollMsUntil(until));
        if (n == 0) return RecvResult::kAgain;
        if (n < 0 && errno != EINTR) return RecvResult::kClosed;
    }
}

RecvResult Connection::receive(CallWait mode, Message* msg, std::chrono::steady_clock::time_point until) {
    // The steady state: the next message is in the ring and nothing waits on
    // the socket ahead of it. Anything else (an empty ring too) takes the
    // whole road below, which looks at the ring again.
    if (ShmLink* link = shm.get(); link != nullptr && !link->socketPending) [[likely]] {
        const ShmRead got = link->take(reader.currentReplyTarget(), msg);
        if (got == ShmRead::kMessage) return RecvResult::kMessage;
        if (got == ShmRead::kCorrupt) return RecvResult::kMalformed;
        if (got == ShmRead::kOnSocket) link->socketPending = true;
    }
    return receiveSlowly(mode, msg, until);
}

RecvResult Connection::receiveSlowly(CallWait mode, Message* msg, std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = mode == CallWait::kBlock && until != Clock::time_point::max();
    // Only a ring wait needs the clock (a socket read lingers by its
    // timeout): read at the first wait. A call's deadline is its own.
    Clock::time_point deadline = mode == CallWait::kBlock ? until : Clock::time_point::max();
    if (mode == CallWait::kBlock && shm != nullptr && peer != nullptr && !deathWatched) {
        // A ring wait sleeps until something rings it, and only our loop
        // rings it for the peer's death, on the end of a control connection.
        // Most peers have one already; opening one that fails locally is
        // retried on the loop's tick, and one to a peer that is gone kills
        // its links at once. Its outcome is no concern of this read.
        deathWatched = true;
        (void)peer->ensureControl();
    }
    for (;;) {
        ShmLink* link = shm.get();
        if (link != nullptr && link->socketPending && early.has_value()) {
            *msg = std::move(*early);
            early.reset();
            link->socketPending = false;
            return RecvResult::kMessage;
        }
        if (link == nullptr || link->socketPending) {
            // A serving connection reads with a timeout (kLinger): kAgain
            // when the time ran out.
            const RecvResult got =
                    bounded ? readSocketUntil(msg, until) : reader.receive(socket(), mode != CallWait::kNow, msg);
            if (got != RecvResult::kMessage) return got;
            if (msg->type == MsgType::kShmOffer) {
                if (!answerOffer(*msg)) return RecvResult::kMalformed;
                continue;
            }
            if (msg->type == MsgType::kKick) {
                if (link == nullptr) return RecvResult::kMalformed;
                continue;
            }
            if (link != nullptr) link->socketPending = false;
            return got;
        }
        switch (link->take(reader.currentReplyTarget(), msg)) {
            case ShmRead::kMessage: return RecvResult::kMessage;
            case ShmRead::kOnSocket: link->socketPending = true; continue;
            case ShmRead::kCorrupt: return RecvResult::kMalformed;
            case ShmRead::kEmpty: break;
        }
        if (mode == CallWait::kNow || reader.hasBuffered()) {
            // Only kicks (or the end) may come on the socket unannounced. The
            // reader hands back a message without bulk without a parcel: the
            // caller's one is kept aside for the record after a Kick.
            std::unique_ptr<Parcel> kept = std::move(msg->ownBulk);
            const RecvResult got = reader.receive(socket(), false, msg);
            if (got != RecvResult::kMessage || msg->type == MsgType::kKick) msg->ownBulk = std::move(kept);
            if (got == RecvResult::kAgain) {
                if (link->hasRecord()) continue;
                if (mode == CallWait::kNow) return got;
            } else if (got != RecvResult::kMessage) {
                return got;
            } else if (msg->type == MsgType::kKick) {
                continue;
            } else {
                // The sender writes a message's record before the message, so
                // the record is there now: we looked at the ring just before
                // the message arrived. Records ahead of it go first.
                Message ahead;
                switch (link->take(reader.currentReplyTarget(), &ahead)) {
                    case ShmRead::kOnSocket: return RecvResult::kMessage;
                    case ShmRead::kMessage:
                        early = std::move(*msg);
                        *msg = std::move(ahead);
                        return RecvResult::kMessage;
                    case ShmRead::kEmpty:
                    case ShmRead::kCorrupt: return RecvResult::kMalformed;
                }
            }
        }
        if (mode == CallWait::kLinger && deadline == Clock::time_point::max()) deadline = Clock::now() + kLinger;
        switch (link->wait(socket(), deadline)) {
            case ShmLink::Wait::kReady: continue;
            case ShmLink::Wait::kPoked:
            case ShmLink::Wait::kTimeout: return RecvResult::kAgain;
            case ShmLink::Wait::kDead: return RecvResult::kClosed;
        }
    }
}

}  // namespace android::hardware::details
