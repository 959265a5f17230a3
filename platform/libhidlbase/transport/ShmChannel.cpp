#define LOG_TAG "HwBinderShm"

#include "ShmChannel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <log/log.h>
#include <utils/Settings.h>

#include "Wire.h"

namespace android::hardware::details {

static_assert((kShmRingBytes & (kShmRingBytes - 1)) == 0, "cursors wrap at the ring's size");
static_assert(kShmInlineMax + kShmRecordHeader <= kShmRingBytes / 2);

namespace {

constexpr uint32_t kMask = kShmRingBytes - 1;
constexpr uint32_t padded(uint32_t n) { return (n + 7u) & ~7u; }

// Copies `n` bytes at cursor `at` out of the ring (wrapping at its end).
void copyOut(const uint8_t* ring, uint32_t at, void* to, size_t n) {
    if (n == 0) return;
    const uint32_t start = at & kMask;
    const size_t first = std::min<size_t>(n, kShmRingBytes - start);
    std::memcpy(to, ring + start, first);
    if (first < n) std::memcpy(static_cast<uint8_t*>(to) + first, ring, n - first);
}

void copyIn(uint8_t* ring, uint32_t at, const void* from, size_t n) {
    if (n == 0) return;
    const uint32_t start = at & kMask;
    const size_t first = std::min<size_t>(n, kShmRingBytes - start);
    std::memcpy(ring + start, from, first);
    if (first < n) std::memcpy(ring, static_cast<const uint8_t*>(from) + first, n - first);
}

long futexCall(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The peer closed its end (or the socket broke): nothing more will come.
bool peerHungUp(int socket) {
    if (socket < 0) return false;
    pollfd p{socket, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The spin of a wait: four times the recent waits (a moving average), within
// these bounds. When that is past the cap, the wait sleeps after the shortest
// spin: a slow handler costs no CPU while it runs, and a futex wake-up is
// small next to it.
constexpr int64_t kMinSpinNs = 5'000;
constexpr int64_t kMaxSpinNs = 50'000;

}  // namespace

namespace {

// The record at `tail`, read once out of the ring and checked; the message's
// head and bulk copied where they go. Inline into take(): the steady state
// of a small call is one record that does not wrap, read with fixed-size
// loads and one copy each for the head and the bulk.
[[gnu::always_inline]] inline ShmRead readRecord(const uint8_t* ring, uint32_t tail, uint32_t head, Parcel* replyTarget,
                                                 Message* out, uint32_t* next) {
    const uint32_t available = head - tail;
    if (available == 0) return ShmRead::kEmpty;
    if (available > kShmRingBytes || available < kShmRecordHeader || (available & 7u) != 0) return ShmRead::kCorrupt;
    const uint32_t start = tail & kMask;
    // A record starts 8-aligned where the cursors are ours, so its own header
    // never wraps; the fuzzer's cursors may be anything.
    uint32_t record[2];
    if (start + kShmRecordHeader <= kShmRingBytes) [[likely]] {
        std::memcpy(record, ring + start, sizeof(record));
    } else {
        copyOut(ring, tail, record, sizeof(record));
    }
    const uint32_t kind = record[0];
    const uint32_t length = record[1];
    if (length > kShmInlineMax || kShmRecordHeader + padded(length) > available) return ShmRead::kCorrupt;
    const uint32_t after = tail + kShmRecordHeader + padded(length);
    if (kind == static_cast<uint32_t>(ShmKind::kMessage)) [[likely]] {
        // Past the record's own header: the message, whose length (checked
        // against the header's sizes below) bounds every copy.
        const uint32_t at = start + kShmRecordHeader;
        const bool whole = at + length <= kShmRingBytes;
        WireHeader h;
        if (whole && length >= kHeaderSize) [[likely]] {
            std::memcpy(&h, ring + at, sizeof(h));
        } else {
            // Reads within the ring whatever `length` says; a record too
            // short for a header fails the check's length sum.
            copyOut(ring, tail + kShmRecordHeader, &h, sizeof(h));
        }
        if (!isPlausibleRingHeader(h, length)) return ShmRead::kCorrupt;
        // Filled in place: a message read into again and again keeps the
        // memory of its head and of its own parcel.
        const auto type = static_cast<MsgType>(h.type);
        const uint32_t headAt = tail + kShmRecordHeader + kHeaderSize;
        if (h.bulkSize != 0) {
            Parcel* to = replyTarget;
            if (type != MsgType::kReply || to == nullptr) {
                if (out->ownBulk == nullptr) out->ownBulk = std::make_unique<Parcel>();
                to = out->ownBulk.get();
            }
            if (to->ipcResize(h.bulkSize) != OK) return ShmRead::kCorrupt;
            if (whole) {
                std::memcpy(to->ipcData(), ring + at + kHeaderSize + h.headSize, h.bulkSize);
            } else {
                copyOut(ring, headAt + h.headSize, to->ipcData(), h.bulkSize);
            }
        }
        out->type = type;
        out->flags = h.flags;
        if (whole || (headAt & kMask) + h.headSize <= kShmRingBytes) {
            // In one piece: copied straight in, without zeroing it first.
            const uint8_t* from = ring + (headAt & kMask);
            assignBytes(out->head, from, h.headSize);
        } else {
            out->head.resize(h.headSize);
            copyOut(ring, headAt, out->head.data(), h.headSize);
        }
        out->bulkSize = h.bulkSize;
        out->fds.reset();
        out->oneway.reset();
        *next = after;
        return ShmRead::kMessage;
    }
    if (kind != static_cast<uint32_t>(ShmKind::kOnSocket) || length != 0) return ShmRead::kCorrupt;
    *next = after;
    return ShmRead::kOnSocket;
}

// A record that fits before the ring's end, at `to`: the padding's word is
// zeroed first and the record's header written over it; its bytes go at the
// pointer returned.
[[gnu::always_inline]] inline uint8_t* beginWholeRecord(uint8_t* to, uint32_t total, ShmKind kind, uint32_t length) {
    const uint64_t zero = 0;
    std::memcpy(to + total - sizeof(zero), &zero, sizeof(zero));
    const uint32_t record[2] = {static_cast<uint32_t>(kind), length};
    std::memcpy(to, record, sizeof(record));
    return to + kShmRecordHeader;
}

// Writes one record of `count` pieces at `head` when it fits before `tail`
// comes round. Inline into post(), where a message's pieces are three.
[[gnu::always_inline]] inline bool writeRecord(uint8_t* ring, uint32_t head, uint32_t tail, ShmKind kind,
                                               const ShmPiece* pieces, size_t count, uint32_t* next) {
    const uint32_t used = head - tail;
    if (used > kShmRingBytes) return false;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += pieces[i].size;
    if (length > kShmInlineMax) return false;
    const uint32_t total = kShmRecordHeader + padded(static_cast<uint32_t>(length));
    if (total > kShmRingBytes - used) return false;
    if ((head & kMask) + total <= kShmRingBytes) [[likely]] {
        // In one piece, as most records are.
        uint8_t* to = beginWholeRecord(ring + (head & kMask), total, kind, static_cast<uint32_t>(length));
        for (size_t i = 0; i < count; ++i) {
            if (pieces[i].size != 0) std::memcpy(to, pieces[i].data, pieces[i].size);
            to += pieces[i].size;
        }
        *next = head + total;
        return true;
    }
    const uint32_t record[2] = {static_cast<uint32_t>(kind), static_cast<uint32_t>(length)};
    copyIn(ring, head, record, sizeof(record));
    uint32_t at = head + kShmRecordHeader;
    for (size_t i = 0; i < count; ++i) {
        copyIn(ring, at, pieces[i].data, pieces[i].size);
        at += static_cast<uint32_t>(pieces[i].size);
    }
    // Padding as zeros: nothing of ours but the message reaches the peer.
    static const uint8_t kZeros[8] = {};
    copyIn(ring, at, kZeros, head + total - at);
    *next = head + total;
    return true;
}

}  // namespace

ShmRead readShmRecord(const uint8_t* ring, uint32_t tail, uint32_t head, Parcel* replyTarget, Message* out,
                      uint32_t* next) {
    return readRecord(ring, tail, head, replyTarget, out, next);
}

bool writeShmRecord(uint8_t* ring, uint32_t head, uint32_t tail, ShmKind kind, const ShmPiece* pieces, size_t count,
                    uint32_t* next) {
    return writeRecord(ring, head, tail, kind, pieces, count, next);
}

// ---- ShmLink ----------------------------------------------------------------

ShmLink::ShmLink(void* map, bool caller) : map(map) {
    auto* layout = static_cast<ShmLayout*>(map);
    in = caller ? &layout->toCaller : &layout->toCallee;
    out = caller ? &layout->toCallee : &layout->toCaller;
}

ShmLink::~ShmLink() {
    // A peer waiting for our next record hears now that none will come.
    out->closed.store(1, std::memory_order_seq_cst);
    ring(out);
    munmap(map, kShmMapBytes);
}

std::unique_ptr<ShmLink> ShmLink::create(UniqueFd* fd) {
    UniqueFd made(static_cast<int>(syscall(SYS_memfd_create, "camres-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!made.isValid()) return nullptr;
    if (ftruncate(made.get(), kShmMapBytes) != 0 ||
        fcntl(made.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return nullptr;
    }
    void* p = mmap(nullptr, kShmMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, made.get(), 0);
    if (p == MAP_FAILED) return nullptr;
    // A fresh memfd reads as zeros: both rings empty, both consumers running.
    *fd = std::move(made);
    return std::unique_ptr<ShmLink>(new ShmLink(p, true));
}

std::unique_ptr<ShmLink> ShmLink::adopt(int fd) {
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const int seals = fcntl(fd, F_GET_SEALS);
    struct stat st {};
    // Without the size sealed, the peer could shrink the file under our
    // mapping and make every access past its end fault.
    if (seals < 0 || (seals & kNeeded) != kNeeded || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) != kShmMapBytes) {
        return nullptr;
    }
    void* p = mmap(nullptr, kShmMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    // Our cursors start at 0 whatever the mapping says: the peer's are
    // checked against them on every record.
    return std::unique_ptr<ShmLink>(new ShmLink(p, false));
}

void ShmLink::ring(ShmDirection* d, int waiters) {
    d->doorbell.fetch_add(1, std::memory_order_seq_cst);
    (void)futexCall(&d->doorbell, FUTEX_WAKE, waiters, nullptr);
}

inline ShmLink::Post ShmLink::published(uint32_t next) {
    outHead = next;
    // The head before the state, as the consumer stores its state before it
    // looks at the head: one of the two sees the other. A running consumer
    // finds the record by itself, so the doorbell (the other side's cache
    // line, and a system call) is left alone.
    out->head.store(next, std::memory_order_seq_cst);
    const uint32_t state = out->state.load(std::memory_order_seq_cst);
    if (state == kShmRunning) [[likely]]
        return Post::kDone;
    if (state == kShmParked) return Post::kKick;
    // Sleeping, or a word that is none of the three (spoilt in the mapping):
    // the consumer may sleep, and no periodic look would find the record.
    ring(out, 1);
    return state == kShmSleeping ? Post::kDone : Post::kKick;
}

ShmLink::Post ShmLink::post(ShmKind kind, const ShmPiece* pieces, size_t count) {
    if (broken) return Post::kBroken;
    const uint32_t tail = out->tail.load(std::memory_order_acquire);
    uint32_t next = 0;
    if (!writeRecord(out->ring, outHead, tail, kind, pieces, count, &next)) {
        broken = true;
        return Post::kBroken;
    }
    return published(next);
}

ShmLink::Post ShmLink::postMessage(const WireHeader& header, const uint8_t* head, const uint8_t* bulk) {
    if (broken) return Post::kBroken;
    const uint32_t tail = out->tail.load(std::memory_order_acquire);
    // In 64 bits: the sizes are the caller's, bounded only here.
    const uint64_t bytes = uint64_t{kHeaderSize} + header.headSize + header.bulkSize;
    const uint32_t length = bytes <= kShmInlineMax ? static_cast<uint32_t>(bytes) : kShmRingBytes;
    const uint32_t total = kShmRecordHeader + padded(length);
    const uint32_t used = outHead - tail;
    const uint32_t at = outHead & kMask;
    if (used <= kShmRingBytes && bytes <= kShmInlineMax && total <= kShmRingBytes - used && at + total <= kShmRingBytes)
            [[likely]] {
        // In one piece, as most records are: the message's header as one
        // fixed-size store, the head and the bulk one copy each.
        uint8_t* to = beginWholeRecord(out->ring + at, total, ShmKind::kMessage, length);
        std::memcpy(to, &header, kHeaderSize);
        to += kHeaderSize;
        if (header.headSize != 0) std::memcpy(to, head, header.headSize);
        if (header.bulkSize != 0) std::memcpy(to + header.headSize, bulk, header.bulkSize);
        return published(outHead + total);
    }
    const ShmPiece pieces[3] = {{&header, kHeaderSize}, {head, header.headSize}, {bulk, header.bulkSize}};
    uint32_t next = 0;
    if (!writeRecord(out->ring, outHead, tail, ShmKind::kMessage, pieces, 3, &next)) {
        broken = true;
        return Post::kBroken;
    }
    return published(next);
}

ShmRead ShmLink::takeFrom(uint32_t head, Parcel* replyTarget, Message* msg) {
    uint32_t next = 0;
    const ShmRead got = readRecord(in->ring, inTail, head, replyTarget, msg, &next);
    if (got == ShmRead::kCorrupt) [[unlikely]] {
        broken = true;
        return got;
    }
    inTail = next;
    in->tail.store(next, std::memory_order_release);
    if (in->state.load(std::memory_order_relaxed) != kShmRunning)
        in->state.store(kShmRunning, std::memory_order_seq_cst);
    return got;
}

int64_t ShmLink::spinBudgetNs() const {
    const int64_t spin = 4 * averageWaitNs;
    if (spin > kMaxSpinNs) return kMinSpinNs;
    return std::max(spin, kMinSpinNs);
}

void ShmLink::learn(int64_t waitedNs) { averageWaitNs += (waitedNs - averageWaitNs) / 8; }

namespace {

// The cores this process may run on.
int cores() {
    static const int n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
    }();
    return n;
}

// The process's spin budget: how many of its threads may spin at once. A
// spinner holds a core and waits for a thread (ours or the peer's) that needs
// one too, so it is at most half the cores (at least one), and it is learned:
// a spin that runs out while the peer says it is working means that thread
// did not get a core in time, and the budget drops by one; each spin that
// finds its record wins an eighth back. In eighths; relaxed throughout: it
// only tunes how long waiters spin, and no memory is published through it.
constexpr int kBudgetUnit = 8;
int maxBudget() {
    static const int most = std::max(1, cores() / 2) * kBudgetUnit;
    return most;
}
std::atomic<int>& budgetWord() {
    static std::atomic<int> word{maxBudget()};
    return word;
}
std::atomic<int> gSpinning{0};

void spinFound() {
    std::atomic<int>& word = budgetWord();
    int b = word.load(std::memory_order_relaxed);
    // The steady state: a load, no write.
    while (b < maxBudget() && !word.compare_exchange_weak(b, b + 1, std::memory_order_relaxed)) {
    }
}

void spinRanOut() {
    std::atomic<int>& word = budgetWord();
    int b = word.load(std::memory_order_relaxed);
    while (b > kBudgetUnit &&
           !word.compare_exchange_weak(b, std::max(kBudgetUnit, b - kBudgetUnit), std::memory_order_relaxed)) {
    }
}

// One place in the budget, held for one spin; none when the budget's
// threads spin already (the waiter sleeps at once). The budget is shared
// with the peer's process, whose spinners its ring says (`peerSpinners`);
// ours, less this one, go into our ring (`ours`) for the peer likewise,
// written only when the figure changes so that a lone spinner leaves the
// line alone.
class SpinSlot {
  public:
    SpinSlot(uint32_t peerSpinners, std::atomic<uint32_t>* ours) : ours(ours) {
        const int peer = static_cast<int>(std::min<uint32_t>(peerSpinners, INT_MAX / 2));
        const int slots = std::max(1, budgetWord().load(std::memory_order_relaxed) / kBudgetUnit - peer);
        int n = gSpinning.load(std::memory_order_relaxed);
        while (n < slots) {
            if (gSpinning.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                held = true;
                say(static_cast<uint32_t>(n));
                return;
            }
        }
    }
    ~SpinSlot() {
        if (!held) return;
        const int left = gSpinning.fetch_sub(1, std::memory_order_relaxed) - 1;
        say(static_cast<uint32_t>(std::max(0, left)));
    }
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;
    explicit operator bool() const { return held; }

  private:
    void say(uint32_t others) {
        if (ours->load(std::memory_order_relaxed) != others) ours->store(others, std::memory_order_relaxed);
    }
    std::atomic<uint32_t>* ours;
    bool held = false;
};

}  // namespace

ShmLink::Wait ShmLink::wait(int socket, Clock::time_point deadline) {
    const Clock::time_point start = Clock::now();
    auto settled = [&](std::memory_order order = std::memory_order_acquire) -> std::optional<Wait> {
        if (hasRecord(order)) {
            learn(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            return Wait::kReady;
        }
        if (dead.load(std::memory_order_acquire)) return Wait::kDead;
        // A plain load first: the exchange takes the line for itself.
        if (poked.load(std::memory_order_relaxed) && poked.exchange(false, std::memory_order_acq_rel)) {
            return Wait::kPoked;
        }
        return std::nullopt;
    };
    if (in->state.load(std::memory_order_relaxed) != kShmRunning)
        in->state.store(kShmRunning, std::memory_order_seq_cst);
    // A spin pays only while the peer's thread is on the connection and
    // awake (working on what we wait for, or spinning for our record): one
    // that has parked the connection in its epoll set answers after that
    // set's wake-up and a dispatch, and one that went to sleep after it was
    // seen awake is not at work for us; either way the core is better left
    // to the threads that are. A sleeping peer we have not seen awake may
    // just have been rung by our own record: it gets the shortest spin to
    // show it is up. A word that is none of the three (spoilt) reads as not
    // running. Read relaxed: it only decides whether to spin, every wake-up
    // still comes through the doorbell below.
    const uint32_t peer = out->state.load(std::memory_order_relaxed);
    if (peer == kShmRunning || peer == kShmSleeping) {
        SpinSlot slot(out->spinners.load(std::memory_order_relaxed), &in->spinners);
        if (slot) {
            bool peerSeenAwake = peer == kShmRunning;
            const Clock::time_point spinUntil = std::min(deadline, start + std::chrono::nanoseconds(spinBudgetNs()));
            const Clock::time_point wakeUntil = start + std::chrono::nanoseconds(kMinSpinNs);
            for (unsigned i = 0;; ++i) {
                if (auto w = settled()) {
                    if (*w == Wait::kReady) spinFound();
                    return *w;
                }
                if ((i & 31u) == 31u) {
                    const uint32_t now = out->state.load(std::memory_order_relaxed);
                    if (now == kShmRunning) {
                        peerSeenAwake = true;
                    } else if (now != kShmSleeping || peerSeenAwake) {
                        break;
                    }
                    const Clock::time_point t = Clock::now();
                    if (!peerSeenAwake && t >= wakeUntil) break;
                    // Past the shortest spin, now and then the core goes to
                    // a thread queued on it, which may be the one we wait
                    // for: a woken thread would otherwise wait out our
                    // whole spin. (A short call's reply comes before.)
                    if ((i & 63u) == 63u && t - start >= std::chrono::nanoseconds(kMinSpinNs)) sched_yield();
                    if (t >= spinUntil) {
                        // The peer said it was working all along and its
                        // calls are short, yet no record: its thread may
                        // lack a core.
                        if (spinUntil != deadline && 4 * averageWaitNs <= kMaxSpinNs) spinRanOut();
                        break;
                    }
                }
                cpuPause();
            }
        }
    }
    for (;;) {
        // The doorbell's value first, then every condition: whatever comes
        // after this load changes the word, so the futex does not sleep
        // through it (each waker bumps the word after its own store).
        const uint32_t seen = in->doorbell.load(std::memory_order_seq_cst);
        in->state.store(kShmSleeping, std::memory_order_seq_cst);
        // A record whose producer saw us running is seen here (see post).
        std::optional<Wait> w = settled(std::memory_order_seq_cst);
        // Closed by the peer: nothing comes after what is in the ring, which
        // is taken first (its records were published before the mark).
        if (!w && in->closed.load(std::memory_order_seq_cst) != 0) w = hasRecord() ? Wait::kReady : Wait::kDead;
        if (!w && peerHungUp(socket)) w = hasRecord() ? Wait::kReady : Wait::kDead;
        if (w) {
            in->state.store(kShmRunning, std::memory_order_relaxed);
            return *w;
        }
        const timespec* timeout = nullptr;
        timespec ts{};
        if (deadline != Clock::time_point::max()) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                in->state.store(kShmRunning, std::memory_order_relaxed);
                // Whatever the peer did, the time is up: say so.
                return Wait::kTimeout;
            }
            const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
            ts = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            timeout = &ts;
        }
        (void)futexCall(&in->doorbell, FUTEX_WAIT, seen, timeout);
        in->state.store(kShmRunning, std::memory_order_relaxed);
    }
}

bool ShmLink::park() {
    in->state.store(kShmParked, std::memory_order_seq_cst);
    if (!hasRecord(std::memory_order_seq_cst)) return true;
    in->state.store(kShmRunning, std::memory_order_seq_cst);
    return false;
}

void ShmLink::poke() {
    poked.store(true, std::memory_order_release);
    ring(in);
}

void ShmLink::markDead() {
    dead.store(true, std::memory_order_release);
    ring(in);
}

bool shmChannelEnabled() {
    static const bool enabled = [] {
        static constexpr SettingWord kChannels[] = {{"shm", 1}, {"socket", 0}};
        return readSetting(WordSetting{"CAMRES_CHANNEL", 1, kChannels}) == 1;
    }();
    return enabled;
}

}  // namespace android::hardware::details
