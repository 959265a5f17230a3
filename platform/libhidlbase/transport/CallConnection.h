#pragma once

// The connections of a process's transport, and the call connection's
// ordered stream over a socket plus an optional shared-memory ring.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <utils/Errors.h>
#include <utils/StrongPointer.h>
#include <utils/UniqueFd.h>

#include "SocketChannel.h"
#include "ShmChannel.h"
#include "Wire.h"

namespace android::hardware::details {

class Peer;

// A pool thread that served a call waits this long for the next one on the
// same connection before it gives the connection back to the set.
constexpr std::chrono::microseconds kLinger{10000};

enum class ConnRole {
    kCallOut,     // one of our call connections to a peer
    kControlOut,  // our control connection to a peer
    kIncoming,    // accepted, no Hello yet (on the loop)
    kCallIn,      // a peer's call connection to us (on the pool)
    kControlIn,   // a peer's control connection to us (on the loop)
};

// How long a read of a call connection waits.
enum class CallWait {
    kNow,     // what is there now, else kAgain
    kLinger,  // up to kLinger, then kAgain
    kBlock,   // until a message or the end; kAgain when a call was handed to this thread
};

// Milliseconds left until `until`, rounded up, for poll: 0 once it passed.
inline int pollMsUntil(std::chrono::steady_clock::time_point until) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// One connection between two processes. A call connection is one ordered
// stream of messages over its socket and, when both sides agreed to one, its
// shared-memory channel (ShmChannel.h): plain messages go through the ring,
// everything else on the socket announced by a ring record, and the reader
// puts the two back into send order.
struct Connection {
    Connection(UniqueFd fd, ConnRole role) : fd(std::move(fd)), role(role) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int socket() const { return fd.get(); }

    // ---- writing (its writer's thread) ----
    // Sends one message: through the ring when there is one and the message
    // is plain bytes (`plain`: no binder objects) that fit, else on the
    // socket with a record in the ring saying so. OK, DEAD_OBJECT when the
    // peer is gone, FAILED_TRANSACTION when it is too big for the wire or the
    // connection broke.
    [[nodiscard]] status_t send(MsgType type, uint16_t flags, const std::vector<uint8_t>& head, const uint8_t* bulk,
                                size_t bulkSize, const std::vector<int>& fds, bool plain);
    // The caller's side, right after Hello: offers a shared-memory channel
    // (or none, when ours cannot be made) and takes the answer, waiting for
    // it until `deadline` (a call's). OK; TIMED_OUT; DEAD_OBJECT when the
    // connection broke.
    [[nodiscard]] status_t offerShm(std::chrono::steady_clock::time_point deadline);

    // ---- reading (its reader's thread) ----
    // The next Transaction, Reply or Forwarded, from the ring or the socket in
    // send order. Channel offers and kicks are handled here. A kBlock read
    // also ends with kAgain at `until` (a call's deadline; none by default).
    [[nodiscard]] RecvResult receive(
            CallWait mode, Message* msg,
            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // Before the connection goes back to the epoll set: false when something
    // came meanwhile and must be read first.
    [[nodiscard]] bool park() { return shm == nullptr || shm->park(); }
    bool hasPending() const {
        return reader.hasBuffered() || (shm != nullptr && (shm->socketPending || shm->hasRecord()));
    }

    // ---- failure ----
    // The one way a connection fails: its framing or contents were wrong, it
    // broke, or a message did not follow its ring record. It is closed when
    // its holder is done with it; `why` stays for diagnostics.
    void markBroken(const char* why) {
        if (brokenBecause == nullptr) brokenBecause = why;
    }
    bool isBroken() const { return brokenBecause != nullptr; }
    const char* brokenReason() const { return brokenBecause; }

    UniqueFd fd;
    ConnRole role;
    // Read by one thread at a time: the caller that owns a kCallOut, the
    // pool thread holding a kCallIn's watch (or the thread a call
    // on it was handed to), the loop for everything else.
    FrameReader reader;
    // Written by one thread at a time, with blocking writes: the thread that
    // owns the call on it right now (the caller, the thread serving the call,
    // the thread of a nested call back). A reply handed over by another
    // thread waits for the serving thread, which sends it.
    sp<Peer> peer;
    pid_t pid = 0;  // the other end's credentials, from SO_PEERCRED
    uid_t uid = 0;
    std::chrono::steady_clock::time_point since;  // kIncoming: when it was accepted
    // A call connection's shared-memory channel, agreed right after Hello;
    // null: socket only. Set before the connection carries a call.
    std::unique_ptr<ShmLink> shm;
    // kCallOut: the thread token of its last caller. A thread takes back the
    // connection it used last when it is free, so that calls that keep coming
    // from one thread find the server thread that lingers on it.
    uint64_t lastCaller = 0;
    // Its reader's thread only: a socket message read before the ring
    // records that come ahead of it (receive).
    std::optional<Message> early;
    // Its reader's thread only: a blocking ring wait asked for a control
    // connection to the peer, whose end is what tells such a wait of the
    // peer's death.
    bool deathWatched = false;

  private:
    // On the callee's side: maps the channel offered, or says no.
    bool answerOffer(Message& msg);
    // receive() past its steady state: the socket, kicks, offers, waits.
    RecvResult receiveSlowly(CallWait mode, Message* msg, std::chrono::steady_clock::time_point until);
    // A socket read that waits at most until `until` (kAgain then).
    RecvResult readSocketUntil(Message* msg, std::chrono::steady_clock::time_point until);

    const char* brokenBecause = nullptr;  // null while it is sound
};

}  // namespace android::hardware::details
