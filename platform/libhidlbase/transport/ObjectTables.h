#pragma once

// The transport's object tables: which local objects each peer may use and
// how often it received them, which proxies we keep alive for messages in
// flight, which third-party objects we are still having counted, and which
// objects a peer has passed on to a third process. No sockets: every table
// is exercised in process by its own tests.
//
// Thread rule: each table has its own mutex; no table calls out while holding
// it. Objects a table lets go are handed back to the caller, which drops them
// after the call, outside every lock (their destructors may come back into
// the transport).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/RefBase.h>

namespace android::hardware::details {

// A fresh unguessable id: 64 random bits, never 0 (the context object's).
uint64_t randomId();

// The handles one peer may use: ids of our objects it was handed, with one
// count per receipt. Every incoming target, Claim and returned object of
// that peer is checked against it, so a process can reach only what it was
// given, whatever ids it guesses.
//
// Thread rule: any thread. Lifetime rule: owned by the peer it belongs to.
//
// Lookups of the handle a thread used last take no lock: the thread keeps
// the handle, the table and the table's generation with a weak reference to
// the object, and a hit counts only while the generation is still the one
// it saw. Removing an entry that a thread looked up moves the generation on
// (generations are unique across tables, so a table made where a destroyed
// one was never matches), and a thread's weak reference never keeps an
// object alive.
class HandleTable {
  public:
    HandleTable();
    // The object `id` names for this peer, or null when it holds no such handle.
    [[nodiscard]] sp<IBinder> find(uint64_t id);
    [[nodiscard]] bool holds(uint64_t id);
    size_t size();

  private:
    friend class ExportTable;
    struct Entry {
        sp<IBinder> object;
        uint32_t count = 0;
        bool cached = false;  // a thread may hold it as its last lookup
    };
    // Under `lock`, before `entry` goes.
    void forget(const Entry& entry);
    sp<IBinder> findLocked(uint64_t id);

    std::mutex lock;
    std::unordered_map<uint64_t, Entry> entries;
    std::atomic<uint64_t> generation;
};

// Imports: the proxies this process holds of one peer's objects, with the
// counts that peer keeps for us (one per receipt), given back when the last
// proxy of an object goes. An object that came from a third process is
// unconfirmed until its owner has counted us (the claim): calls on it wait
// for that.
//
// Thread rule: any thread. Lifetime rule: owned by the peer it belongs to.
class ImportTable {
  public:
    // The proxy of `id`, made on `connection` if none lives, with one more
    // count. `confirmed`: the owner counted us already; otherwise the claim
    // is on its way and the proxy carries no call until it settles.
    sp<BpHwBinder> importRef(const sp<BinderConnection>& connection, uint64_t id, bool confirmed);
    // The claim of `id` settled. Refused: the count goes, and a proxy that
    // nothing of ours can reach through comes back to be told it is dead.
    [[nodiscard]] sp<BpHwBinder> settle(uint64_t id, bool granted);
    // Until calls on `id` may go: OK, or DEAD_OBJECT when its claim was
    // refused or the table was emptied (death); TIMED_OUT at `deadline`.
    [[nodiscard]] status_t awaitConfirmed(
            uint64_t id, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The last proxy of `id` went: the counts to give back (0: none, or a
    // successor proxy took them over).
    [[nodiscard]] uint32_t release(uint64_t id);
    // Death: every live proxy, the table emptied and every waiter woken.
    [[nodiscard]] std::vector<sp<BpHwBinder>> takeAll();

  private:
    struct Import {
        wp<BpHwBinder> proxy;
        uint32_t count = 0;
        bool confirmed = false;
    };

    std::mutex lock;
    std::unordered_map<uint64_t, Import> imports;
    // Imports not confirmed yet: calls look them up only while this is not 0.
    std::atomic<int> unconfirmed{0};
    std::condition_variable confirmedChanged;
};

// The ids of local objects while any peer holds them. An object keeps one id
// from its first export until no peer holds it any more; a later export gives
// it a new id. Ids are random, so an id seen once says nothing about others.
//
// Lock order: a peer's HandleTable, then this table.
class ExportTable {
  public:
    // The id of `local` with one more count in `table`, the table of peer
    // `peerSerial`.
    [[nodiscard]] uint64_t add(HandleTable& table, uint64_t peerSerial, const sp<IBinder>& local);
    // Gives back up to `count` counts of `id` in `table`. The object, when
    // the peer's last count went (the caller drops it); else null. An id the
    // peer does not hold changes nothing.
    [[nodiscard]] sp<IBinder> release(HandleTable& table, uint64_t peerSerial, uint64_t id, uint32_t count);
    // Empties `table` (its peer died); its objects, for the caller to drop.
    [[nodiscard]] std::vector<sp<IBinder>> releaseAll(HandleTable& table, uint64_t peerSerial);
    // The serials of the peers that hold `local`.
    std::vector<uint64_t> holders(const sp<IBinder>& local);

  private:
    struct Export {
        uint64_t id;
        std::vector<uint64_t> holders;  // peer serials
    };
    std::mutex lock;
    std::unordered_map<IBinder*, Export> byObject;
};

// Proxies kept alive for a message in flight to a peer, until it says it has
// what it needs (HoldDone).
class HoldTable {
  public:
    [[nodiscard]] uint64_t add(uint64_t peerSerial, std::vector<sp<IBinder>> binders);
    // The binders of the hold, when `token` is a hold of `peerSerial`.
    [[nodiscard]] std::vector<sp<IBinder>> drop(uint64_t token, uint64_t peerSerial);
    [[nodiscard]] std::vector<sp<IBinder>> dropPeer(uint64_t peerSerial);

  private:
    struct Hold {
        uint64_t peerSerial;
        std::vector<sp<IBinder>> binders;
    };
    std::mutex lock;
    std::unordered_map<uint64_t, Hold> holds;
    uint64_t nextToken = 1;
};

// Claims sent to owners of third-party objects, each for one pending hold:
// a received message whose third-party objects are still being counted by
// their owners, whose sender's hold goes once every owner has counted us.
// `Hold` has a `size_t remaining` that only this table touches.
template <typename Hold>
class ClaimTable {
  public:
    struct Completed {
        bool known = false;              // the token was a claim of that owner
        uint64_t id = 0;                 // the object it was for
        std::shared_ptr<Hold> finished;  // the hold, when this was its last claim
    };

    [[nodiscard]] uint64_t add(uint64_t ownerSerial, const std::shared_ptr<Hold>& hold, uint64_t id = 0) {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t token = nextToken++;
        claims.emplace(token, Claim{ownerSerial, id, hold});
        ++hold->remaining;
        return token;
    }
    // Ends the claim `token` of `ownerSerial`; nothing for a token that is
    // not one.
    [[nodiscard]] Completed complete(uint64_t token, uint64_t ownerSerial) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = claims.find(token);
        if (it == claims.end() || it->second.ownerSerial != ownerSerial) return {};
        Completed done{true, it->second.id, nullptr};
        if (--it->second.hold->remaining == 0) done.finished = it->second.hold;
        claims.erase(it);
        return done;
    }
    // Completes every claim sent to `ownerSerial` (it died); the holds
    // that finished.
    std::vector<std::shared_ptr<Hold>> completeOwner(uint64_t ownerSerial) {
        std::vector<std::shared_ptr<Hold>> finished;
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = claims.begin(); it != claims.end();) {
            if (it->second.ownerSerial == ownerSerial) {
                if (--it->second.hold->remaining == 0) finished.push_back(it->second.hold);
                it = claims.erase(it);
            } else {
                ++it;
            }
        }
        return finished;
    }

  private:
    struct Claim {
        uint64_t ownerSerial;
        uint64_t id;
        std::shared_ptr<Hold> hold;
    };
    std::mutex lock;
    std::unordered_map<uint64_t, Claim> claims;
    uint64_t nextToken = 1;
};

// Grants: the owner's side of handing an object to a third process. When
// peer A passes our object to peer B, A tells us first (Grant: object, B,
// token) and B then asks for its own handle (Claim: object, A, token). The
// two arrive on different connections in either order; whichever comes
// second completes the match. A grant reserves the object, so it outlives
// A's own handle until B has claimed it. A may pass on an object whose claim
// of its own is still on its way here (its introducer's grant is still
// unread on a third connection): its grant is then unbacked until that claim
// settles (`back`).
//
// Unclaimed grants and unmatched claims expire (`expire`), and each is
// bounded per sending process (by pid: one process may speak under several
// peer names), so that one process's flood never refuses another's claim or
// grant. There is no bound over all processes: waiting claims go with their
// requester's death and a process reaches us over a connection of its own,
// so they are bounded by our descriptors times kMaxClaimsPerProcess; grants
// likewise, plus those of processes that died with grants unclaimed, which
// go within kLifetime. Any overall cap that those could not reach would be
// too large to be worth having, and any smaller one would let a few
// processes refuse everyone else again.
class GrantTable {
  public:
    using Clock = std::chrono::steady_clock;

    // What a completed or failed claim tells its requester.
    struct Outcome {
        std::string requester;
        uint64_t requesterSerial = 0;
        uint64_t replyToken = 0;
        uint64_t id = 0;
        sp<IBinder> object;  // null: refused
    };

    // A process has its claims in flight for the parcels it is reading (each
    // with at most Parcel::kMaxObjects objects), a few at a time on its pool,
    // and as many grants for the parcels it sends; a real process stays far
    // below these.
    static constexpr size_t kMaxClaimsPerProcess = 4 * Parcel::kMaxObjects;
    static constexpr size_t kMaxGrantsPerProcess = 4 * Parcel::kMaxObjects;
    // How long a grant waits for its claim, and a claim that its introducer
    // vouches for (it holds or claims the object) for its grant: the receiver
    // claims an object as soon as it reads the message.
    static constexpr std::chrono::seconds kLifetime{60};
    // How long a claim that nobody here vouches for waits for its grant: its
    // introducer may not have been read yet (its grant and its own claim come
    // on a connection of their own), but a claim of what nobody passed on is
    // not kept for long.
    static constexpr std::chrono::seconds kUnvouchedWait{2};

    // The peer named `introducer` grants `object` (our id `id`) to the peer
    // named `receiver`, counted against process `charged` until it is
    // claimed; a null `object`: unbacked, the introducer's own claim of `id`
    // has not settled yet. When a claim for it waits already and the grant
    // is backed, the outcome is appended. False (and nothing recorded) when
    // the token is in use by another grant, or the grant would wait and
    // `charged` has kMaxGrantsPerProcess waiting already.
    [[nodiscard]] bool grant(uint64_t token, pid_t charged, const std::string& introducer, const std::string& receiver,
                             uint64_t id, sp<IBinder> object, Clock::time_point now, std::vector<Outcome>* ready);
    // The claim of `id` by the peer named `introducer` settled: `object`, or
    // null when it was refused. Its unbacked grants of `id` take that, and
    // those claimed already settle into `ready`.
    void back(const std::string& introducer, uint64_t id, const sp<IBinder>& object, std::vector<Outcome>* ready);
    // Peer `requesterSerial` of process `requesterPid`, named `requester`,
    // asks for `id`, granted by the peer named `introducer` under `token`.
    // When the grant is here, the outcome is appended: the object when
    // everything matches, a refusal otherwise. Without the grant the claim
    // waits: up to kLifetime when `vouched` (the named introducer holds or
    // claims the object), else up to kUnvouchedWait. Refused at once instead
    // when the token waits already, or when `requesterPid` has
    // kMaxClaimsPerProcess claims waiting.
    void claim(uint64_t token, pid_t requesterPid, uint64_t requesterSerial, const std::string& requester,
               const std::string& introducer, uint64_t id, uint64_t replyToken, Clock::time_point now, bool vouched,
               std::vector<Outcome>* ready);
    // True while peer `serial` waits for a grant of `id`.
    [[nodiscard]] bool isClaiming(uint64_t serial, uint64_t id);
    // Drops the entries whose time is up at `now`: refusals for waiting
    // claims; the reserved objects of unclaimed grants go to `released`.
    void expire(Clock::time_point now, std::vector<Outcome>* refused, std::vector<sp<IBinder>>* released);
    // A peer died: its waiting claims go, and so do the grants made to it
    // (it will never claim them) and its unbacked grants (its own claims went
    // with it, so nothing will back them; a claim that waits on one is
    // refused at the next `expire`). Its backed grants stay: their receivers
    // may still claim what it passed on before it died.
    void forgetPeer(uint64_t serial, const std::string& name, std::vector<sp<IBinder>>* released);
    size_t size();
    // What process `pid` has waiting: claims, and grants counted against it.
    size_t claimsOf(pid_t pid);
    size_t grantsOf(pid_t pid);

  private:
    // (introducer, id) -> tokens of the grants waiting for that introducer's
    // own claim of id: every settled claim asks.
    using Unbacked = std::multimap<std::pair<std::string, uint64_t>, uint64_t>;
    struct Entry {
        Clock::time_point expires;
        bool granted = false;
        bool backed = true;  // granted with its object (or a refusal), not waiting for the introducer's claim
        Unbacked::iterator unbackedAt;  // while granted and not backed
        pid_t grantCharged = 0;
        std::string introducer;
        std::string receiver;
        uint64_t id = 0;
        sp<IBinder> object;
        bool requested = false;
        pid_t requesterPid = 0;
        uint64_t requesterSerial = 0;
        std::string requester;
        std::string claimedIntroducer;
        uint64_t requestedId = 0;
        uint64_t replyToken = 0;
    };
    using Entries = std::unordered_map<uint64_t, Entry>;
    using Counts = std::unordered_map<pid_t, size_t>;

    // The outcome of an entry that has both halves.
    static Outcome settle(Entry& e);
    static size_t countOf(const Counts& counts, pid_t pid);
    static void uncount(Counts& counts, pid_t pid);
    // Erases under the lock, keeping the counts right.
    Entries::iterator eraseEntry(Entries::iterator it);
    // The claim of `e` starts (or stops) waiting for its grant.
    void markClaiming(const Entry& e, bool waiting);

    std::mutex lock;
    Entries entries;
    Unbacked unbacked;
    Counts claimCounts;  // requester pid -> waiting claims
    Counts grantCounts;  // charged pid -> waiting grants
    // (requester serial, id) -> claims of that peer waiting for their grant:
    // asked on every grant, claim and call of an unknown id.
    std::map<std::pair<uint64_t, uint64_t>, size_t> claiming;
};

}  // namespace android::hardware::details
