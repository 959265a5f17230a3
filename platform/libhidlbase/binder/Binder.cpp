#include <hwbinder/Binder.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <hwbinder/Parcel.h>

#include "observe/CallEvents.h"
#include "observe/CallObservers.h"
#include "runtime/FreeList.h"
#include "stats/CallStats.h"

namespace android::hardware {

using details::CallEvent;
using details::CallPhase;
using details::CallSide;

// ==== IBinder defaults =======================================================

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

status_t IBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t IBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

bool IBinder::checkSubclass(const void*) const { return false; }

void IBinder::attachObject(const void*, void*, void*, object_cleanup_func) {}
void* IBinder::findObject(const void*) const { return nullptr; }
void IBinder::detachObject(const void*) {}

BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

// ==== BinderObjectTable ======================================================

BinderObjectTable::~BinderObjectTable() {
    // Cleanups run without the lock: a cleanup may well look at other
    // objects, and nobody else can reach a table that is being destroyed.
    std::map<const void*, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        entries.swap(mEntries);
    }
    for (const auto& [id, e] : entries) {
        if (e.func != nullptr) e.func(id, e.object, e.cookie);
    }
}

// An id that is already attached keeps its first object: silently replacing
// it would run nobody's cleanup for the old one while its owner still relies
// on finding it.
void BinderObjectTable::attach(const void* id, void* object, void* cookie, IBinder::object_cleanup_func func) {
    std::lock_guard<std::mutex> lock(mLock);
    mEntries.emplace(id, Entry{object, cookie, func});
}

void* BinderObjectTable::find(const void* id) const {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mEntries.find(id);
    return it == mEntries.end() ? nullptr : it->second.object;
}

void BinderObjectTable::detach(const void* id) {
    std::lock_guard<std::mutex> lock(mLock);
    mEntries.erase(id);
}

// ==== BHwBinder ==============================================================

namespace {

// The reply of one dispatch: handed to the caller's callback at most once.
// Gates are reused dispatch after dispatch and never freed, so that a handler
// that keeps its callback and calls it late reaches a gate whose generation
// says that its dispatch is over, instead of a dead stack frame; and the
// handler's callback (a gate and a generation) fits in the std::function,
// with no allocation.
struct ReplyGate {
    // `word`: the generation (one per dispatch) above the phase.
    static constexpr uint64_t kOpen = 0;       // no reply yet
    static constexpr uint64_t kRunning = 1;    // a thread runs the caller's callback
    static constexpr uint64_t kDone = 2;       // the reply went
    static constexpr uint64_t kAbandoned = 3;  // the dispatch ended while it ran: the runner gives the gate back
    static constexpr uint64_t wordOf(uint64_t generation, uint64_t phase) { return generation << 2 | phase; }

    std::atomic<uint64_t> word{0};
    IBinder::TransactCallback callback;  // the caller's; null for one-way
};

ReplyGate* takeGate() { return details::FreeList<ReplyGate>::take(); }
void giveBackGate(ReplyGate* gate) { details::FreeList<ReplyGate>::giveBack(gate); }

// A thread's gates, one per depth of the dispatches it runs nested. Trivially
// destructible, so that it stays usable after the thread's destructors ran.
constexpr size_t kKeptGates = 16;
struct ThreadGates {
    ReplyGate* gates[kKeptGates];
    size_t depth;
    bool closed;  // the thread is ending: gates come from the pool and go back
};
thread_local ThreadGates threadGates = {{}, 0, false};

struct ThreadGatesRelease {
    ~ThreadGatesRelease() {
        for (ReplyGate*& gate : threadGates.gates) {
            if (gate != nullptr) giveBackGate(std::exchange(gate, nullptr));
        }
        threadGates.closed = true;
    }
};
thread_local ThreadGatesRelease threadGatesRelease;

// Hands `r` to the caller's callback when the dispatch of `generation` has
// not replied yet.
void replyOnce(ReplyGate& gate, uint64_t generation, Parcel& r) {
    uint64_t expected = ReplyGate::wordOf(generation, ReplyGate::kOpen);
    if (!gate.word.compare_exchange_strong(expected, ReplyGate::wordOf(generation, ReplyGate::kRunning),
                                           std::memory_order_acq_rel)) {
        return;
    }
    if (gate.callback) gate.callback(r);
    expected = ReplyGate::wordOf(generation, ReplyGate::kRunning);
    if (gate.word.compare_exchange_strong(expected, ReplyGate::wordOf(generation, ReplyGate::kDone),
                                          std::memory_order_acq_rel)) {
        return;
    }
    // The dispatch ended meanwhile and left the gate to this thread.
    gate.callback = nullptr;
    gate.word.store(ReplyGate::wordOf(generation + 1, ReplyGate::kOpen), std::memory_order_release);
    giveBackGate(&gate);
}

// What the handler gets to reply with.
struct GateCallback {
    ReplyGate* gate;
    uint64_t generation;
    void operator()(Parcel& r) const { replyOnce(*gate, generation, r); }
};
static_assert(sizeof(GateCallback) <= 16 && std::is_trivially_copyable_v<GateCallback>,
              "kept inside the std::function, with no allocation");

// The gate of one unobserved dispatch, from its start to its end.
class DispatchGate {
  public:
    explicit DispatchGate(IBinder::TransactCallback callback) {
        ThreadGates& mine = threadGates;
        if (!mine.closed && mine.depth < kKeptGates) {
            slot = mine.depth++;
            if (mine.gates[slot] == nullptr) {
                (void)&threadGatesRelease;  // registers the thread-exit release
                mine.gates[slot] = takeGate();
            }
            gate = mine.gates[slot];
        } else {
            gate = takeGate();
        }
        generation = gate->word.load(std::memory_order_acquire) >> 2;
        gate->callback = std::move(callback);
    }
    DispatchGate(const DispatchGate&) = delete;
    DispatchGate& operator=(const DispatchGate&) = delete;

    GateCallback handlerCallback() const { return GateCallback{gate, generation}; }
    void reply(Parcel& r) { replyOnce(*gate, generation, r); }

    // Later replies are dropped. A thread still running the caller's callback
    // gets the gate to give back.
    ~DispatchGate() {
        const uint64_t next = ReplyGate::wordOf(generation + 1, ReplyGate::kOpen);
        uint64_t word = gate->word.load(std::memory_order_acquire);
        for (;;) {
            const uint64_t phase = word & 3;
            const uint64_t to =
                    phase == ReplyGate::kRunning ? ReplyGate::wordOf(generation, ReplyGate::kAbandoned) : next;
            if (gate->word.compare_exchange_weak(word, to, std::memory_order_acq_rel)) {
                if (phase == ReplyGate::kRunning) {
                    if (slot != kNoSlot) threadGates.gates[slot] = nullptr;
                } else {
                    gate->callback = nullptr;
                    if (slot == kNoSlot) giveBackGate(gate);
                }
                break;
            }
        }
        if (slot != kNoSlot) --threadGates.depth;
    }

  private:
    static constexpr size_t kNoSlot = ~size_t{0};
    ReplyGate* gate = nullptr;
    uint64_t generation = 0;
    size_t slot = kNoSlot;
};

// ---- Observed dispatch (observe/CallObservers.h) ----

struct ServerCount;

// One observed dispatch, shared with the reply callback the handler gets, as
// the gate above is. The kEnd fields are written by whoever claims the reply,
// once.
struct ObservedDispatch {
    // Both kStart events, as the two sides see the call (the client's is not
    // told for a call a transport handed over). Fields are stored one by one:
    // a copy of a freshly built event costs more than building it twice.
    ObservedDispatch(bool isOneway, bool isFromHere, IBinder::TransactCallback cb, const details::IncomingCall& in,
                     uint64_t callId, uint32_t code, uint32_t flags, const Parcel* request, details::CallStart&& start)
        : oneway(isOneway), fromHere(isFromHere), callback(std::move(cb)), observers(std::move(start.observers)) {
        const pid_t callingPid = fromHere ? start.pid : in.callingPid;
        const pid_t callingTid = fromHere ? start.tid : in.callingTid;
        for (CallSide side : {CallSide::kServer, CallSide::kClient}) {
            CallEvent* e = side == CallSide::kServer ? &server : &client;
            details::fillStartOfCall(e, side, callId, code, flags, request, start, callingPid, callingTid);
            e->servingPid = start.pid;
            e->servingTid = start.tid;
        }
    }

    bool claim() { return !done.exchange(true, std::memory_order_acq_rel); }

    // One call as both sides of this process see it: an injected action on
    // either side's event changed it for both.
    void noteInjected(const details::Verdict& verdict) {
        if (!verdict.injected) return;
        server.injected = true;
        client.injected = true;
    }

    const bool oneway;
    // No transport handed the call over: the caller is a thread of this
    // process and its side is told here too.
    const bool fromHere;
    const IBinder::TransactCallback callback;  // the caller's; null for one-way
    std::atomic<bool> done{false};
    const details::ObserverSnapshot observers;
    CallEvent server;
    CallEvent client;
    // What the caller gets instead of a reply that an observer replaced at
    // kEnd; OK when none was.
    std::atomic<status_t> replaced{OK};
    // The server's count, used by the serving thread only (the counts are
    // its own), while the dispatch runs.
    pthread_t serving{};
    const ServerCount* count = nullptr;
    bool counted = false;
};

// Tells the caller's kEnd, when it is one of this process, and returns what
// the caller gets.
status_t endClient(ObservedDispatch& d, status_t status, const Parcel* reply, int64_t nowNs) {
    if (!d.fromHere) return status;
    d.client.phase = CallPhase::kEnd;
    d.client.status = status;
    d.client.reply = status == OK ? reply : nullptr;
    d.client.endNs = nowNs;
    const details::Verdict verdict = details::notifyObservers(d.observers, d.client);
    return verdict.replacement != OK ? verdict.replacement : status;
}

// The reply (null for one-way) or the failure goes now: tells the server's
// kEnd and then, with what the server's observers left of it, the caller's.
// Within one process the reply is back with the caller the moment it goes,
// so the two share the time unless an observer made it wait.
status_t endDispatch(ObservedDispatch& d, status_t status, const Parcel* reply) {
    const int64_t endNs = details::monotonicNowNs();
    d.server.phase = CallPhase::kEnd;
    d.server.status = status;
    d.server.reply = status == OK ? reply : nullptr;
    d.server.endNs = endNs;
    const details::Verdict verdict = details::notifyObservers(d.observers, d.server);
    d.noteInjected(verdict);
    if (verdict.replacement != OK) status = verdict.replacement;
    return endClient(d, status, reply, verdict.waited ? details::monotonicNowNs() : endNs);
}

// The server side's count of one dispatch, told when the caller's outcome
// is known.
struct ServerCount {
    const details::stats::CallMark mark;
    const Parcel& request;
    const Parcel* const reply;  // null for one-way
    const pid_t callingPid;

    status_t ended(status_t status, bool injected) const {
        details::stats::callEnded(mark, status, request, status == OK ? reply : nullptr, injected, callingPid);
        return status;
    }
};

// Passes a claimed reply on to the caller. One the serving thread passes is
// counted right before it goes, as the caller may ask for the count once it
// has it; one from another thread is counted when the dispatch ends, which
// is still before a transport sends it.
void passReply(ObservedDispatch& d, Parcel& r) {
    if (pthread_equal(pthread_self(), d.serving)) {
        d.count->ended(OK, d.client.injected);
        d.counted = true;
    }
    d.callback(r);
}

// BHwBinder::transact while observers are installed: the same reply rule,
// with the server's events around the handler and, for a call from within
// this process, the client's around them. Kept out of line so that the
// unobserved path stays as small as it was.
template <typename Dispatch>
__attribute__((noinline)) status_t transactObserved(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                                    IBinder::TransactCallback callback, Dispatch dispatch) {
    const details::IncomingCall in = details::takeIncomingCall();
    data.setDataPosition(0);
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    // A transport tells of every call it hands over.
    const bool fromHere = in.callId == 0;
    Parcel localReply;
    Parcel* out = reply != nullptr ? reply : &localReply;

    const uint64_t callId = fromHere ? details::newCallId() : in.callId;
    const details::stats::CallMark counted = details::stats::callStarted(data, code, CallSide::kServer, true);
    details::CallStart start = details::beginObservedCall(data);
    const ServerCount count{counted, data, oneway ? nullptr : out, fromHere ? start.pid : in.callingPid};
    auto d = std::make_shared<ObservedDispatch>(oneway, fromHere, oneway ? nullptr : std::move(callback), in, callId,
                                                code, flags, &data, std::move(start));
    if (fromHere) {
        const details::Verdict verdict = details::notifyObservers(d->observers, d->client);
        d->noteInjected(verdict);
        if (verdict.replacement != OK) {
            // Not sent: nothing reaches the object.
            return count.ended(endClient(*d, verdict.replacement, nullptr, details::monotonicNowNs()),
                               d->client.injected);
        }
        if (verdict.waited) d->server.startNs = details::monotonicNowNs();
    }
    const details::Verdict serverStart = details::notifyObservers(d->observers, d->server);
    d->noteInjected(serverStart);
    if (serverStart.replacement != OK) {
        // The handler does not run; the failure is the reply.
        return count.ended(endDispatch(*d, serverStart.replacement, nullptr), d->client.injected);
    }

    d->serving = pthread_self();
    d->count = &count;
    IBinder::TransactCallback handlerCallback = [d](Parcel& r) {
        if (d->oneway || !d->claim()) return;
        const status_t status = endDispatch(*d, OK, &r);
        // A replaced reply is not passed on: transact returns the replacing
        // status, which a transport sends in its place.
        if (status != OK) {
            d->replaced.store(status, std::memory_order_release);
            return;
        }
        if (d->callback) passReply(*d, r);
    };
    status_t status = dispatch(code, data, out, flags, std::move(handlerCallback));

    if (oneway) {
        status = endDispatch(*d, status, nullptr);
    } else if (d->claim()) {
        // The handler did not reply: its reply goes as it stands, or its
        // failure does.
        status = endDispatch(*d, status, out);
        if (status == OK && d->callback) passReply(*d, *out);
    } else if (const status_t replaced = d->replaced.load(std::memory_order_acquire); replaced != OK) {
        status = replaced;
    }
    return d->counted ? status : count.ended(status, d->client.injected);
}

}  // namespace

BHwBinder::BHwBinder() = default;
BHwBinder::~BHwBinder() = default;

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
    if (details::callsObserved()) {
        return transactObserved(code, data, reply, flags, std::move(callback),
                                [this](uint32_t c, const Parcel& d, Parcel* r, uint32_t f, TransactCallback&& cb) {
                                    return onTransact(c, d, r, f, std::move(cb));
                                });
    }
    // A call from within this process has no incoming call: its caller is
    // this process.
    const details::IncomingCall in = details::takeIncomingCall();
    const details::stats::CallMark counted = details::stats::callStarted(data, code, CallSide::kServer);
    data.setDataPosition(0);
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    // A one-way caller has no reply; the handler still gets a parcel to write.
    Parcel localReply;
    Parcel* out = reply != nullptr ? reply : &localReply;

    DispatchGate gate(oneway ? nullptr : std::move(callback));
    status_t status = onTransact(code, data, out, flags, gate.handlerCallback());

    // Exactly one reply for a two-way caller: a handler that succeeded without
    // replying gets its reply sent as it stands. After a failure the status
    // goes back instead and any late reply is dropped.
    if (status == OK) gate.reply(*out);
    const ServerCount count{counted, data, oneway ? nullptr : out,
                            in.callId != 0 ? in.callingPid : details::currentPid()};
    return count.ended(status, false);
}

namespace details {

status_t transactIncoming(IBinder* target, const IncomingCall& from, uint32_t code, const Parcel& data, Parcel* reply,
                          IBinder::TransactCallback&& callback) {
    // Nested dispatches on this thread are named their own by the transport.
    stats::ServedCall* const served = std::exchange(stats::tServed, nullptr);
    BHwBinder* local = target->localBinder();
    if (local == nullptr || callsObserved()) {
        // What the dispatch did not take of `from` goes with it, so that no
        // later dispatch on this thread mistakes it for its own.
        setIncomingCall(from);
        const status_t status = target->transact(code, data, reply, 0, std::move(callback));
        (void)takeIncomingCall();
        return status;
    }
    // BHwBinder::transact's unobserved path, with the caller's reply state
    // in place of the gate: it replies once and after the dispatch not at
    // all, and the caller sends the reply the handler left.
    // The call is counted as ended where its reply goes, by the transport
    // that named `served`.
    const stats::CallMark counted = stats::callStarted(data, code, CallSide::kServer);
    const pid_t callingPid = from.callId != 0 ? from.callingPid : currentPid();
    data.setDataPosition(0);
    if (served != nullptr) {
        *served = stats::ServedCall{counted, &data, callingPid};
        return local->onTransact(code, data, reply, 0, std::move(callback));
    }
    const status_t status = local->onTransact(code, data, reply, 0, std::move(callback));
    stats::callEnded(counted, status, data, status == OK ? reply : nullptr, false, callingPid);
    return status;
}

}  // namespace details

status_t BHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

void BHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func) {
    mObjects.attach(objectID, object, cleanupCookie, func);
}

void* BHwBinder::findObject(const void* objectID) const { return mObjects.find(objectID); }

void BHwBinder::detachObject(const void* objectID) { mObjects.detach(objectID); }

BHwBinder* BHwBinder::localBinder() { return this; }

status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
    return UNKNOWN_TRANSACTION;
}

// ==== BpHwRefBase ============================================================

BpHwRefBase::BpHwRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpHwRefBase::~BpHwRefBase() = default;

// The remote binder is held by a plain sp for the proxy's whole life, so the
// hooks have no counts to manage; they stay for subclasses to chain to.
void BpHwRefBase::onFirstRef() {}
void BpHwRefBase::onLastStrongRef(const void*) {}

// A proxy that is promoted before its first strong reference is usable only
// when it has a remote binder to talk to.
bool BpHwRefBase::onIncStrongAttempted(uint32_t, const void*) { return mRemote != nullptr; }

}  // namespace android::hardware
