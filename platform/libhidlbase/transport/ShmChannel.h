#pragma once

// The shared-memory channel of one call connection. The caller's side makes
// a memfd, seals its size (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) and
// hands it to the callee over the connection's socket (SCM_RIGHTS), so only
// the two ends of that socket ever map it. The mapping holds one ring per
// direction; each ring has one producer (the thread writing the connection
// right now) and one consumer (the thread reading it).
//
// Only plain bytes go through a ring: a message with descriptors or binder
// objects, or one too big for the ring, goes over the socket, and a record
// in the ring says so, so that the receiver reads both in send order.
//
// Trust: the peer may write anything into the mapping at any time. Our own
// cursors live in our memory; every value read from the mapping is copied
// out once, then checked (cursor distance, record kind and length, the
// message header); a bad one makes the channel unusable (the connection
// closes) and is never used to index anything.
//
// Wake-ups: each ring has a futex word (the doorbell) that the producer bumps
// after a record for a consumer that is not running, and that local threads
// bump to interrupt a waiter (a call handed to it, the peer's death). A
// waiting consumer spins for a time learned from its recent waits (capped,
// with a CPU pause, yielding now and then) while the peer's thread is awake
// on the connection and the spin budget has room (half the cores, shared
// with the peer's process, less after spins that ran out), then sleeps on the doorbell
// until one of these rings it or its deadline passes: it never wakes just to
// look. So every way the other side can end must ring it:
//   - the peer process dies: its control connection ends on our loop, which
//     marks the peer's links dead (markDead); a ring's first blocking wait
//     makes sure the peer has one (Connection::receive);
//   - the peer closes just this connection: its link, going, marks its
//     direction closed in the mapping and rings (~ShmLink);
//   - our process gives the connection up: the same, towards the peer.
// The socket's end is looked at once before each sleep, for a peer that
// closed it in another way. The peer can write the closed mark too: at worst
// we see the connection closed, as if it had closed it.
// A consumer that gives its connection back to the epoll set says so
// (parked): a producer that finds it parked also writes an empty message
// (Kick) to the socket, so that the set sees the record.

#include <atomic>
#include <climits>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <hwbinder/Parcel.h>
#include <utils/UniqueFd.h>

#include "SocketChannel.h"
#include "Wire.h"

namespace android::hardware::details {

// Bytes of each ring; a power of two (cursors are free-running u32 counters).
constexpr uint32_t kShmRingBytes = 16 * 1024;
// The largest message (wire header, head, bulk) that goes through a ring:
// a page of data with its header and head (so a 4 KiB request does not fall
// back to the socket), and under half the ring, so that the few records that
// may wait unread at once (a Forwarded and a Reply, say) always fit.
constexpr uint32_t kShmInlineMax = 4096 + 1024;
constexpr uint32_t kShmRecordHeader = 8;  // u32 kind, u32 length

enum class ShmKind : uint32_t {
    kMessage = 1,   // a whole message: wire header, head, bulk
    kOnSocket = 2,  // the next message is on the socket (length 0)
};

// What the consumer says about itself, read by the producer.
enum ShmState : uint32_t { kShmRunning = 0, kShmSleeping = 1, kShmParked = 2 };

struct ShmDirection {
    alignas(64) std::atomic<uint32_t> head;      // bytes published, written by the producer
    alignas(64) std::atomic<uint32_t> tail;      // bytes taken, written by the consumer
    alignas(64) std::atomic<uint32_t> doorbell;  // futex word
    std::atomic<uint32_t> state;                 // ShmState of the consumer
    std::atomic<uint32_t> closed;                // non-zero: the producer's side is gone
    // How many other threads of the consumer's process spun when it last
    // began or ended a spin: the producer's process counts them against its
    // own spin budget, as both share the cores. Advisory: a lie costs only
    // spins.
    std::atomic<uint32_t> spinners;
    alignas(64) uint8_t ring[kShmRingBytes];
};
struct ShmLayout {
    ShmDirection toCallee;  // the connection's caller produces
    ShmDirection toCaller;  // the callee produces
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constexpr size_t kShmMapBytes = (sizeof(ShmLayout) + 4095) & ~size_t{4095};

// ---- records (pure: fed arbitrary bytes by the fuzzer) ----------------------

enum class ShmRead { kEmpty, kMessage, kOnSocket, kCorrupt };

// Reads the record at `tail` of `ring` (kShmRingBytes) whose producer says it
// wrote up to `head`. A kMessage fills `out` (its bulk into `replyTarget`
// for a Reply when not null, else a parcel of its own); both kMessage and
// kOnSocket set *next to the start of the following record. kCorrupt for
// anything that is not a well-formed record of a message allowed in a ring.
[[nodiscard]] ShmRead readShmRecord(const uint8_t* ring, uint32_t tail, uint32_t head, Parcel* replyTarget,
                                    Message* out, uint32_t* next);

struct ShmPiece {
    const void* data;
    size_t size;
};
// Writes one record at `head` when it fits before `tail` comes round; the new
// head in *next. False when it does not fit or `tail` is not a cursor a
// consumer could have (the caller tells them apart by `tail`).
[[nodiscard]] bool writeShmRecord(uint8_t* ring, uint32_t head, uint32_t tail, ShmKind kind, const ShmPiece* pieces,
                                  size_t count, uint32_t* next);

// ---- one channel ------------------------------------------------------------

class ShmLink {
  public:
    using Clock = std::chrono::steady_clock;

    // The caller's side: a new sealed memfd, mapped; its descriptor in *fd
    // (to be sent). Null when it cannot be made (the connection goes on
    // socket only).
    [[nodiscard]] static std::unique_ptr<ShmLink> create(UniqueFd* fd);
    // The callee's side: maps what the peer sent, if it is a memfd of the
    // right size sealed against resizing. Null otherwise.
    [[nodiscard]] static std::unique_ptr<ShmLink> adopt(int fd);
    // Marks our direction closed and rings it: the peer's wait ends at once.
    ~ShmLink();
    ShmLink(const ShmLink&) = delete;
    ShmLink& operator=(const ShmLink&) = delete;

    // ---- the producer: whoever writes the connection right now ----
    enum class Post { kDone, kKick, kBroken };
    // kKick: published, and the consumer is parked (or says what no
    // consumer says): a Kick must follow on the socket. kBroken: no room or
    // a cursor the peer spoilt: the channel is done.
    [[nodiscard]] Post post(ShmKind kind, const ShmPiece* pieces, size_t count);
    // The same for one whole message: `header`, then its head and bulk of
    // the sizes it says.
    [[nodiscard]] Post postMessage(const WireHeader& header, const uint8_t* head, const uint8_t* bulk);

    // ---- the consumer ----
    // seq_cst where the load must follow our own state's store (see post).
    bool hasRecord(std::memory_order order = std::memory_order_acquire) const { return in->head.load(order) != inTail; }
    // Inline up to the record: a waiting reader looks often and mostly
    // finds none.
    [[nodiscard]] ShmRead take(Parcel* replyTarget, Message* out) {
        if (broken) [[unlikely]]
            return ShmRead::kCorrupt;
        const uint32_t head = in->head.load(std::memory_order_acquire);
        if (head == inTail) return ShmRead::kEmpty;
        return takeFrom(head, replyTarget, out);
    }
    enum class Wait { kReady, kPoked, kTimeout, kDead };
    // Until a record is there, poke() or markDead() was called, the peer
    // marked its side closed, `deadline` passes, or `socket` shows the peer's
    // end before a sleep. kDead for the peer's end, once what it sent is taken.
    [[nodiscard]] Wait wait(int socket, Clock::time_point deadline);
    // Says the consumer now waits in the epoll set. False when a record came
    // meanwhile (the consumer is running again and must take it).
    [[nodiscard]] bool park();
    // A marker was taken and its message is not read from the socket yet.
    bool socketPending = false;

    // ---- any thread ----
    // Ends the current or next wait with kPoked.
    void poke();
    // Every wait from now on ends with kDead.
    void markDead();
    bool isDead() const { return dead.load(std::memory_order_acquire); }

  private:
    ShmLink(void* map, bool caller);
    // Takes the record at our cursor; `head` is the producer's cursor, just
    // loaded and past ours.
    ShmRead takeFrom(uint32_t head, Parcel* replyTarget, Message* out);
    // Publishes our records up to `next` and says what the consumer needs.
    Post published(uint32_t next);
    void ring(ShmDirection* d, int waiters = INT_MAX);
    int64_t spinBudgetNs() const;
    void learn(int64_t waitedNs);

    void* map;
    ShmDirection* in;
    ShmDirection* out;
    uint32_t inTail = 0;   // ours: what we took
    uint32_t outHead = 0;  // ours: what we published
    bool broken = false;
    int64_t averageWaitNs = 0;
    std::atomic<bool> poked{false};
    std::atomic<bool> dead{false};
};

// The channel setting (CAMRES_CHANNEL): "shm" (the default) or "socket".
bool shmChannelEnabled();

}  // namespace android::hardware::details
