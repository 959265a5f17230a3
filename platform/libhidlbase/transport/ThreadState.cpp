/*
 * Keeps each thread's call state and lets one thread pass an incoming call to another that is
 * waiting for a reply in the same chain. A thread registers under its random token and publishes a
 * secret for each reply it awaits; a hand-off must match both before it queues the call in the
 * inbox and wakes the wait. When the outermost wait ends, calls still queued go to the pool. Locks
 * nest in one order: the registry's first, then the thread's own.
 */
#include "ThreadState.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include <hidl/CallDeadline.h>
#include <log/log.h>
#include <utils/Settings.h>

#include "runtime/FreeList.h"

namespace android::hardware::details {

namespace {

// Borrowed pointers, each valid from its thread's constructor to its destructor. Whoever uses one
// must keep holding the lock, since the destructor needs it to remove the entry.
struct ThreadRegistry {
    std::mutex lock;
    std::unordered_map<uint64_t, ThreadState*> threads;
};

ThreadRegistry& threadRegistry() {
    static auto* registry = new ThreadRegistry();  // leaked: threads leave it at exit
    return *registry;
}

// A day: beyond it a bound is no bound, and its nanoseconds stay far from
// overflowing a clock's time point.
constexpr int64_t kMaxCallTimeoutMs = 24 * 60 * 60 * 1000;

// The word "none" yields 0 although numbers start at 1, so no bound is a valid choice. A setting
// of 250 becomes 250,000,000 ns.
int64_t readCallTimeoutNs() {
    static constexpr SettingWord kWords[] = {{"none", 0}};
    const int64_t ms = readSetting(IntegerSetting{.name = "CAMRES_CALL_TIMEOUT_MS",
                                                  .fallback = 0,
                                                  .min = 1,
                                                  .max = kMaxCallTimeoutMs,
                                                  .unit = "ms",
                                                  .words = kWords});
    if (ms > 0) {
        ALOGD("CAMRES_CALL_TIMEOUT_MS=%lld: a call that has no reply within it fails with TIMED_OUT",
              static_cast<long long>(ms));
    }
    return ms * 1'000'000;
}

}  // namespace

int64_t processCallTimeoutNs() {
    static const int64_t value = readCallTimeoutNs();
    return value;
}

ScopedCallDeadline::ScopedCallDeadline(std::chrono::milliseconds timeout) : outerNs(threadState().callTimeoutNs) {
    // Clamped before multiplying, so a huge timeout cannot overflow. 1500 ms becomes 1,500,000,000
    // ns, while zero or a negative timeout lifts the bound, even one set by an outer scope.
    const int64_t ms = std::min<int64_t>(timeout.count(), kMaxCallTimeoutMs);
    threadState().callTimeoutNs = ms <= 0 ? 0 : ms * 1'000'000;
}

// Puts back the saved value as it was, so nested scopes must end in reverse order and on the
// thread that opened them.
ScopedCallDeadline::~ScopedCallDeadline() { threadState().callTimeoutNs = outerNs; }

std::chrono::milliseconds callTimeout() { return std::chrono::milliseconds(threadState().callTimeoutNs / 1'000'000); }

ThreadState::ThreadState() : token(randomId()), callTimeoutNs(processCallTimeoutNs()) {
    ThreadRegistry& r = threadRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.threads[token] = this;
}

ThreadState::~ThreadState() {
    {
        // Leaves the registry first: a hand-off in progress holds this lock, so it finishes before
        // the members go, and later ones no longer find the token.
        ThreadRegistry& r = threadRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.threads.erase(token);
    }
    for (const std::unique_ptr<Frame>& f : frameSlots) ReplyState::giveBack(f->reply);
}

Frame& ThreadState::nextFrame() {
    // Slots are only added, one per new depth. Each Frame has its own allocation, so references to
    // outer frames survive growth of the vector. The depth stays as it is until enterFrame, and
    // the stack and generation still hold the last call's values until the caller fills them.
    if (depth == frameSlots.size()) {
        auto slot = std::make_unique<Frame>();
        slot->reply = ReplyState::take();
        slot->reply->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        frameSlots.push_back(std::move(slot));
    }
    Frame& f = *frameSlots[depth];
    f.forwarded = false;
    return f;
}

void ThreadState::giveBack(Message* msg) {
    if (spareMessages.full() || msg->head.capacity() > kKeptScratchBytes) {
        delete msg;
        return;
    }
    // What it carried goes now (descriptors, objects, a one-way charge);
    // only the memory stays. The head keeps its size too: every read
    // overwrites it, and one of no more bytes then needs no growing.
    msg->type = MsgType::kHello;
    msg->flags = 0;
    msg->bulkSize = 0;
    // An oversized bulk parcel is dropped whole; a smaller one is only emptied below, so its
    // object can be reused.
    if (msg->ownBulk != nullptr && msg->ownBulk->dataSize() > kKeptScratchBytes) msg->ownBulk.reset();
    if (msg->ownBulk != nullptr) msg->ownBulk->freeData();
    if (!msg->fds.fds.empty()) msg->fds.reset();
    msg->oneway.reset();
    spareMessages.keep(msg);
}

ReplyState* ReplyState::take() { return FreeList<ReplyState>::take(); }

void ReplyState::giveBack(ReplyState* state) {
    // Cleared before the state enters the pool, because from then on another thread may take it
    // and store its own id.
    state->owner.store(std::thread::id(), std::memory_order_relaxed);
    FreeList<ReplyState>::giveBack(state);
}

// Must succeed before a ReplyWait publishes its secret, as a hand-off refuses a thread without a
// descriptor. Later calls reuse the one already open.
status_t ThreadState::prepareToWait() {
    if (wakeFd.isValid()) return OK;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno == ENOMEM ? NO_MEMORY : -errno;
    wakeFd.reset(fd);
    return OK;
}

uint64_t callSecret() {
    // One getrandom per batch keeps a call's cost at a few nanoseconds.
    constexpr size_t kBatch = 32;
    thread_local uint64_t batch[kBatch];
    thread_local size_t left = 0;
    for (;;) {
        if (left == 0) {
            if (getrandom(batch, sizeof(batch), 0) != static_cast<ssize_t>(sizeof(batch))) {
                for (uint64_t& v : batch) v = randomId();
            }
            left = kBatch;
        }
        // Zero marks an empty secret slot, so a drawn zero is skipped.
        const uint64_t v = batch[--left];
        if (v != 0) return v;
    }
}

void ReplyWait::end() {
    ts.shmWait.store(outer, std::memory_order_seq_cst);
    if (depth < ThreadState::kSecretSlots) {
        ts.secretSlots[depth].store(0, std::memory_order_seq_cst);
    } else {
        // Depths 0 to 15 use the slots, and depth 16 is the first kept here. Popping the last
        // entry relies on waits ending innermost first.
        std::lock_guard<std::mutex> guard(ts.lock);
        ts.deeperSecrets.pop_back();
    }
    ts.waiting.store(static_cast<int>(depth), std::memory_order_relaxed);
    // Against the hand-off's count and then read of the secret: either it
    // counted itself before this looks (and this waits for it under the
    // lock), or it reads the secret gone.
    const bool handed = ts.handing.load(std::memory_order_seq_cst) != 0;
    // A nested wait leaves queued calls for the outer wait, which still runs on this thread. It
    // takes the lock below only to let a counted hand-off finish.
    if (!handed && (depth != 0 || !ts.inboxed.load(std::memory_order_acquire))) return;
    std::vector<Handoff> leftover;
    {
        std::lock_guard<std::mutex> guard(ts.lock);
        if (depth == 0 && !ts.inbox.empty()) {
            for (Handoff& h : ts.inbox) leftover.push_back(std::move(h));
            ts.inbox.clear();
            ts.inboxed.store(false, std::memory_order_relaxed);
        }
    }
    // Posted after the lock is released, so the pool is never entered with it held.
    for (Handoff& h : leftover) pool().postCall(h.watch, std::move(h.message));
}

bool handToWaitingThread(uint64_t token, uint64_t secret, Watch* w, Message& msg) {
    if (secret == 0) return false;
    ThreadRegistry& registry = threadRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.threads.find(token);
    if (found == registry.threads.end()) return false;
    ThreadState* target = found->second;
    std::lock_guard<std::mutex> targetGuard(target->lock);
    // Counted before the secrets are read (see ReplyWait::end).
    target->handing.fetch_add(1, std::memory_order_seq_cst);
    // Declared after the lock guard and so destroyed before it: the count drops while the lock is
    // still held, on every return path.
    struct Uncount {
        ThreadState* target;
        ~Uncount() { target->handing.fetch_sub(1, std::memory_order_seq_cst); }
    } uncount{target};
    bool waits = std::find(target->deeperSecrets.begin(), target->deeperSecrets.end(), secret) !=
                 target->deeperSecrets.end();
    for (size_t i = 0; i < ThreadState::kSecretSlots && !waits; ++i) {
        waits = target->secretSlots[i].load(std::memory_order_seq_cst) == secret;
    }
    // The secret was stored after the thread opened its wake-up descriptor.
    if (!waits || !target->wakeFd.isValid()) return false;
    // Past the last refusal: a false return leaves both the watch and the message untouched for
    // the caller.
    w->release();
    target->inbox.push_back(Handoff{w, std::move(msg)});
    target->inboxed.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(target->wakeFd.get(), &one, sizeof(one));
    if (ShmLink* link = target->shmWait.load(std::memory_order_seq_cst); link != nullptr) link->poke();
    return true;
}

}  // namespace android::hardware::details
