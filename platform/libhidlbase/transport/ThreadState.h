#pragma once

// What the transport keeps per thread for call chains: the transactions a
// thread serves right now (innermost last), whether it waits for a reply, and
// the inbox through which a call of its chain that came on another connection
// is handed to it while it waits, as a binder driver hands a call to the
// thread that waits in its chain.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/UniqueFd.h>

#include "SocketChannel.h"
#include "EventLoop.h"
#include "ObjectTables.h"
#include "ShmChannel.h"
#include "Wire.h"
#include "stats/CallStats.h"

namespace android::hardware::details {

struct Connection;
class Peer;

class Transport;

// What a thread needs to send the one reply of a transaction it serves.
// Reused call after call, and never freed: a handler may keep its reply
// callback and call it late, from any thread, when the state serves another
// call or none; the generation in `word` tells it that its call is over.
struct ReplyState {
    // `word`: the generation (one per call) above the phase of its reply.
    static constexpr uint64_t kOpen = 0;      // nothing sent yet
    static constexpr uint64_t kSent = 1;      // the serving thread sent it
    static constexpr uint64_t kCopying = 2;   // another thread puts its reply in `deferred`
    static constexpr uint64_t kDeferred = 3;  // `deferred` holds the reply
    static constexpr uint64_t phaseOf(uint64_t word) { return word & 3; }
    static constexpr uint64_t generationOf(uint64_t word) { return word >> 2; }
    static constexpr uint64_t wordOf(uint64_t generation, uint64_t phase) { return generation << 2 | phase; }

    // A state of the pool (made when the pool has none).
    static ReplyState* take();
    // Back into the pool: its owner ends.
    static void giveBack(ReplyState* state);

    std::atomic<uint64_t> word{0};
    // The thread it belongs to, which alone sends the reply.
    std::atomic<std::thread::id> owner{};
    // Held by another thread from before it claims the reply until its copy
    // is in `deferred`: the serving thread that finds it copying waits here.
    std::mutex lock;
    // A reply handed over by another thread while the handler still runs:
    // sent by the serving thread when the handler returns, never by the
    // other thread, which could otherwise write into the connection while
    // the serving thread uses it for a nested call.
    std::unique_ptr<Parcel> deferred;
    // The serving thread's only.
    Transport* transport = nullptr;
    Connection* conn = nullptr;
    // The count of the call being served, ended right before its reply goes.
    stats::ServedCall* served = nullptr;
};

// A two-way transaction this thread serves right now. Calls back into the
// caller's process go over its connection while no reply has gone out.
struct Frame {
    Connection* conn = nullptr;
    Peer* peer = nullptr;
    ReplyState* reply = nullptr;  // the slot's own, for the call of `generation`
    uint64_t generation = 0;
    std::vector<StackEntry> stack;  // the waiting threads, this call's caller last
    // The caller was told that its call goes on to a third process.
    bool forwarded = false;
    // The handler's reply parcel, emptied after each call and its memory kept
    // (dropped after a large one, as the scratch is).
    std::unique_ptr<Parcel> replyParcel;

    // No reply went out yet (the serving thread's view).
    bool replyPending() const {
        return ReplyState::phaseOf(reply->word.load(std::memory_order_relaxed)) != ReplyState::kSent;
    }
};

// A call handed to a thread that waits in the chain it belongs to.
struct Handoff {
    Watch* watch;
    Message message;
};

// CAMRES_CALL_TIMEOUT_MS in nanoseconds, 0 when unset (no bound); read once,
// when the first thread's state is made, a bad value warned about once and
// taken as unset.
int64_t processCallTimeoutNs();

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

    // ---- the transactions served now, innermost last ----
    // Each depth keeps its slot (its stack's memory, its reply state) from
    // one call to the next.
    bool serving() const { return depth != 0; }
    Frame& innermost() { return *frameSlots[depth - 1]; }
    // The slot of the next depth, ready to be filled and then entered.
    Frame& nextFrame();
    void enterFrame() { ++depth; }
    void leaveFrame() { --depth; }

    // ---- scratch of this thread's calls ----
    // A message to read into, with the memory of its head and bulk kept
    // from its last use; given back by ScratchMessage.
    // Inline, with fixed room for the spares: every call takes and gives
    // back a few.
    // Plain pointers, owned by the thread's spares or by the one Scratch
    // that took them: taking and giving back moves no owner around.
    Message* takeMessage() { return spareMessages.take(); }
    void giveBack(Message* msg);
    // Bytes to encode a head into, likewise (ScratchBytes).
    std::vector<uint8_t>* takeBytes() { return spareBytes.take(); }
    void giveBack(std::vector<uint8_t>* bytes) {
        if (bytes->capacity() > kKeptScratchBytes) {
            delete bytes;
            return;
        }
        bytes->clear();
        spareBytes.keep(bytes);
    }

    // Peers (by serial) to which this thread holds a call connection right
    // now, once per connection: a nested call that needs another one never
    // waits for a free one. Rarely more than one or two entries.
    std::vector<uint64_t> held;

    // The secrets of the replies awaited now, innermost last: a call is
    // handed to this thread only with one of them. The waiting thread writes
    // them without a lock (a call pays for no mutex); a hand-off reads them
    // inside `handing` (see ReplyWait).
    static constexpr size_t kSecretSlots = 16;
    std::atomic<int> waiting{0};  // nesting depth of replies awaited; the thread's own
    std::array<std::atomic<uint64_t>, kSecretSlots> secretSlots{};
    // Hand-offs between reading this thread's secrets and done with it: a
    // wait that ends waits for them, as they may poke its ring.
    std::atomic<int> handing{0};
    // The channel whose ring the thread waits on for its reply: a call
    // handed to it pokes that wait.
    std::atomic<ShmLink*> shmWait{nullptr};

    // Guards the inbox and the secrets of waits deeper than the slots.
    std::mutex lock;
    std::vector<uint64_t> deeperSecrets;
    std::deque<Handoff> inbox;
    // `inbox` is not empty; written under `lock`. Read without it by the
    // waiting thread, which sees the calls handed to it on every pass of its
    // wait (a hand-off pokes that wait after setting this).
    std::atomic<bool> inboxed{false};

    // The bound of this thread's calls in nanoseconds, 0 for none: the
    // process's setting, or that of the innermost ScopedCallDeadline
    // (hidl/CallDeadline.h). A field, so that a call reads one word.
    int64_t callTimeoutNs;

    // A head, bulk or reply beyond this is not kept: a rare large message
    // must not pin its memory to the thread.
    static constexpr size_t kKeptScratchBytes = 4096;

  private:
    std::vector<std::unique_ptr<Frame>> frameSlots;
    size_t depth = 0;
    // Scratch kept per thread, in fixed room: enough for the nesting a thread
    // sees; one given back beyond it is dropped.
    template <typename T>
    struct Spares {
        static constexpr size_t kRoom = 8;
        Spares() = default;
        Spares(const Spares&) = delete;
        Spares& operator=(const Spares&) = delete;
        ~Spares() {
            for (size_t i = 0; i < count; ++i) delete items[i];
        }
        T* take() { return count == 0 ? new T() : items[--count]; }
        void keep(T* item) {
            if (count < kRoom) {
                items[count++] = item;
            } else {
                delete item;
            }
        }
        bool full() const { return count == kRoom; }
        std::array<T*, kRoom> items{};
        size_t count = 0;
    };
    Spares<Message> spareMessages;
    Spares<std::vector<uint8_t>> spareBytes;
};

// A piece of the thread's scratch (a message for one read, an empty byte
// buffer), given back when it goes.
template <typename T>
class Scratch {
  public:
    explicit Scratch(ThreadState& ts) : ts(ts), item(take(ts)) {}
    ~Scratch() { ts.giveBack(item); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T& operator*() { return *item; }
    T* operator->() { return item; }
    T* get() { return item; }

  private:
    static T* take(ThreadState& ts) {
        if constexpr (std::is_same_v<T, Message>) {
            return ts.takeMessage();
        } else {
            return ts.takeBytes();
        }
    }
    ThreadState& ts;
    T* const item;
};
using ScratchMessage = Scratch<Message>;
using ScratchBytes = Scratch<std::vector<uint8_t>>;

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
    ReplyWait(ThreadState& ts, ShmLink* link)
        : ts(ts), callSecret(details::callSecret()), depth(ts.waiting.load(std::memory_order_relaxed)) {
        // The ring before the secret: a hand-off that finds the secret pokes
        // this wait's ring.
        outer = ts.shmWait.exchange(link, std::memory_order_seq_cst);
        if (depth < ThreadState::kSecretSlots) {
            ts.secretSlots[depth].store(callSecret, std::memory_order_seq_cst);
        } else {
            std::lock_guard<std::mutex> guard(ts.lock);
            ts.deeperSecrets.push_back(callSecret);
        }
        ts.waiting.store(static_cast<int>(depth) + 1, std::memory_order_relaxed);
    }
    ~ReplyWait() { end(); }
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

    uint64_t secret() const { return callSecret; }

  private:
    void end();

    ThreadState& ts;
    const uint64_t callSecret;
    const size_t depth;
    ShmLink* outer = nullptr;
};

}  // namespace android::hardware::details
