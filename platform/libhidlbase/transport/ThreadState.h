#pragma once

// What the transport keeps per thread for call chains: the transactions a
// thread serves right now (innermost last), whether it waits for a reply, and
// the inbox through which a call of its chain that came on another connection
// is handed to it while it waits, as a binder driver hands a call to the
// thread that waits in its chain.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/UniqueFd.h>

#include "SocketChannel.h"
#include "EventLoop.h"
#include "ObjectTables.h"
#include "ShmChannel.h"
#include "Wire.h"

namespace android::hardware::details {

struct Connection;
class Peer;

// What a thread needs to send the one reply of a transaction it serves.
struct ReplyState {
    std::mutex lock;
    bool sent = false;
    bool closed = false;
    // A reply handed over by another thread while the handler still runs:
    // sent by the serving thread when the handler returns, never by the
    // other thread, which could otherwise write into the connection while
    // the serving thread uses it for a nested call.
    std::unique_ptr<Parcel> deferred;
};

// A two-way transaction this thread serves right now. Calls back into the
// caller's process go over its connection while no reply has gone out.
struct Frame {
    Connection* conn;
    Peer* peer;
    std::shared_ptr<ReplyState> reply;
    std::vector<StackEntry> stack;  // the waiting threads, this call's caller last
    // The caller was told that its call goes on to a third process.
    bool forwarded = false;
};

// A call handed to a thread that waits in the chain it belongs to.
struct Handoff {
    Watch* watch;
    Message message;
};

// What the transport keeps per thread. The thread token names the thread in
// transaction stacks, with the secret of the call it waits in; the wake-up
// descriptor lets another thread hand it a call while it waits for a reply.
struct ThreadState {
    ThreadState();
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    // Opens the wake-up descriptor if needed; OK or the local error.
    [[nodiscard]] status_t prepareToWait();

    const uint64_t token;
    UniqueFd wakeFd;
    std::vector<Frame> frames;
    // Peers (by serial) to which this thread holds a call connection right
    // now, once per connection: a nested call that needs another one never
    // waits for a free one. Rarely more than one or two entries.
    std::vector<uint64_t> held;

    std::mutex lock;
    int waiting = 0;  // nesting depth of replies awaited
    // The secret of each reply awaited now, innermost last: a call is handed
    // to this thread only with one of them.
    std::vector<uint64_t> secrets;
    std::deque<Handoff> inbox;
    // The channel whose ring the thread waits on for its reply: a call
    // handed to it pokes that wait.
    ShmLink* shmWait = nullptr;
};

// This thread's state, made on its first use.
inline ThreadState& threadState() {
    // Initial-exec: read on every call, and libhidlbase is loaded with the
    // program (never by dlopen), so the static TLS block has room for it.
    __attribute__((tls_model("initial-exec"))) thread_local ThreadState state;
    return state;
}

// A fresh secret for one awaited reply: unguessable (the kernel's random
// bytes, drawn a batch at a time), never 0.
uint64_t callSecret();

// Hands `msg`, read from `w`, to the thread named `token` when it waits for a
// reply right now in the call of `secret`: into its inbox, waking its wait.
// False when it does not wait there (or is gone, or the secret is not one of
// its calls now): the caller serves the call elsewhere, `w` still its own.
[[nodiscard]] bool handToWaitingThread(uint64_t token, uint64_t secret, Watch* w, Message& msg);

// The calling thread waits for a reply from before its call goes out until
// the reply is in: the chain may come back into this process before the
// thread reaches its wait, and a call handed to it meanwhile waits in its
// inbox. What is still there at the end of the outermost wait goes to the pool.
// The wait's secret goes into the call's stack entry for this thread.
class [[nodiscard]] ReplyWait {
  public:
    ReplyWait(ThreadState& ts, ShmLink* link) : ts(ts), callSecret(details::callSecret()) {
        std::lock_guard<std::mutex> guard(ts.lock);
        ++ts.waiting;
        ts.secrets.push_back(callSecret);
        outer = std::exchange(ts.shmWait, link);
    }
    ~ReplyWait() {
        std::vector<Handoff> leftover;
        {
            std::lock_guard<std::mutex> guard(ts.lock);
            ts.secrets.pop_back();
            ts.shmWait = outer;
            if (--ts.waiting == 0) {
                for (Handoff& h : ts.inbox) leftover.push_back(std::move(h));
                ts.inbox.clear();
            }
        }
        for (Handoff& h : leftover) pool().postCall(h.watch, std::move(h.message));
    }
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

    uint64_t secret() const { return callSecret; }

  private:
    ThreadState& ts;
    const uint64_t callSecret;
    ShmLink* outer = nullptr;
};

}  // namespace android::hardware::details
