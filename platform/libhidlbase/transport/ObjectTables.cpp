/*
 * Tracks references to binder objects shared between processes: what each peer may reach, what we
 * hold of a peer's objects, what is kept alive for messages in flight, and objects handed on to a
 * third process. An outgoing object gets its random id in the export table and a count in the
 * receiving peer's handle table; an incoming id becomes a counted proxy that may have to wait for
 * confirmation. Grants and claims meet by token, and the second to arrive normally settles the
 * pair. Export operations change two tables at once, so they lock the handle table first and the
 * export table second.
 */
#include "ObjectTables.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

namespace android::hardware::details {

uint64_t randomId() {
    for (;;) {
        uint64_t id = 0;
        // A short read counts as a failure just like -1, so a partly filled id is not used.
        if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
            // No entropy to be had (very early boot): still never repeat.
            static std::atomic<uint64_t> fallback{0x9e3779b97f4a7c15ull};
            id = fallback.fetch_add(0x9e3779b97f4a7c15ull) ^ reinterpret_cast<uintptr_t>(&id);
        }
        // Zero is the one value rejected; drawing it costs another turn of the loop.
        if (id != 0) return id;
    }
}

// ---- HandleTable ------------------------------------------------------------

namespace {

// Generations of every handle table: one counter, so that no two tables
// (nor one table twice) ever have the same.
std::atomic<uint64_t> gHandleGenerations{1};

// The last handle this thread found.
struct LastHandle {
    // Compared with `this` but not dereferenced, because the table may be destroyed before this
    // thread looks anything up again.
    const void* table = nullptr;
    uint64_t id = 0;
    uint64_t generation = 0;
    wp<IBinder> object;
};
thread_local LastHandle tLastHandle;

}  // namespace

HandleTable::HandleTable() : generation(gHandleGenerations.fetch_add(1)) {}

// The generation belongs to the whole table, so moving it makes threads miss on their other
// remembered handles here too; they go through the lock once and remember again. Entries that were
// not looked up by find() skip this, as no thread can have remembered them.
void HandleTable::forget(const Entry& entry) {
    if (entry.cached) generation.store(gHandleGenerations.fetch_add(1));
}

sp<IBinder> HandleTable::find(uint64_t id) {
    LastHandle& last = tLastHandle;
    if (last.table == this && last.id == id && last.generation == generation.load()) {
        // The object may have gone with its entry meanwhile (promote fails),
        // or the entry without it: the generation read after the promote
        // says the entry was still there when the reference was taken.
        sp<IBinder> object = last.object.promote();
        // The order matters: promote first, then read the generation again. Checked only before
        // the promote, an entry removed in between could still yield an object that the peer no
        // longer holds.
        if (object != nullptr && generation.load() == last.generation) return object;
    }
    std::lock_guard<std::mutex> guard(lock);
    return findLocked(id);
}

sp<IBinder> HandleTable::findLocked(uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    // Set under the same lock that removal takes, so whoever erases this entry later sees the flag
    // and moves the generation on. Without it, this thread could go on finding the handle after
    // its release.
    it->second.cached = true;
    LastHandle& last = tLastHandle;
    last.table = this;
    last.id = id;
    last.generation = generation.load();
    last.object = it->second.object;
    return it->second.object;
}

// Unlike find(), this leaves the thread's remembered handle and the cached flag alone, so a mere
// check does not force a generation change later.
bool HandleTable::holds(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return entries.count(id) != 0;
}

size_t HandleTable::size() {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

// ---- ExportTable ------------------------------------------------------------

uint64_t ExportTable::add(HandleTable& table, uint64_t peerSerial, const sp<IBinder>& local) {
    // Both locks stay held across the two updates, so no one sees a peer listed as holder whose
    // handle table lacks the entry. Taking them in the other order could deadlock with release()
    // and releaseAll().
    std::lock_guard<std::mutex> tableGuard(table.lock);
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Keyed by raw address. That works because each listed holder has an entry with a strong
        // reference, so the address cannot be reused while the export exists.
        auto [it, made] = byObject.try_emplace(local.get());
        if (made) it->second.id = randomId();
        id = it->second.id;
        std::vector<uint64_t>& holders = it->second.holders;
        // A peer is listed once however often it receives the object; the receipts are counted in
        // its handle table. Three receipts by one peer give one holder and a count of 3.
        if (std::find(holders.begin(), holders.end(), peerSerial) == holders.end()) holders.push_back(peerSerial);
    }
    // A first receipt creates the entry with a null object and count 0, which the lines below fill
    // in and raise to 1.
    HandleTable::Entry& entry = table.entries[id];
    if (entry.object == nullptr) entry.object = local;
    ++entry.count;
    return id;
}

sp<IBinder> ExportTable::release(HandleTable& table, uint64_t peerSerial, uint64_t id, uint32_t count) {
    std::lock_guard<std::mutex> tableGuard(table.lock);
    auto it = table.entries.find(id);
    if (it == table.entries.end()) return nullptr;
    // Clamped so that the unsigned count cannot wrap: with 3 counts held, giving back 5 leaves 0
    // and the handle goes, while giving back 2 leaves 1 and the result is null.
    it->second.count -= std::min(it->second.count, count);
    if (it->second.count != 0) return nullptr;
    table.forget(it->second);
    // The reference moves to a local before the entry is erased. It keeps the address valid for
    // the lookup in byObject and lets the object outlive both locks.
    sp<IBinder> object = std::move(it->second.object);
    table.entries.erase(it);
    std::lock_guard<std::mutex> guard(lock);
    auto e = byObject.find(object.get());
    if (e != byObject.end()) {
        std::vector<uint64_t>& holders = e->second.holders;
        holders.erase(std::remove(holders.begin(), holders.end(), peerSerial), holders.end());
        // With the last holder gone the id is retired, and a later add() draws a new one.
        if (holders.empty()) byObject.erase(e);
    }
    return object;
}

std::vector<sp<IBinder>> ExportTable::releaseAll(HandleTable& table, uint64_t peerSerial) {
    std::vector<sp<IBinder>> released;
    std::lock_guard<std::mutex> tableGuard(table.lock);
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [id, entry] : table.entries) {
        // The export lookup needs the pointer, so it must come before the object is moved out of
        // the entry below.
        auto e = byObject.find(entry.object.get());
        if (e != byObject.end()) {
            std::vector<uint64_t>& holders = e->second.holders;
            holders.erase(std::remove(holders.begin(), holders.end(), peerSerial), holders.end());
            if (holders.empty()) byObject.erase(e);
        }
        table.forget(entry);
        released.push_back(std::move(entry.object));
    }
    table.entries.clear();
    return released;
}

std::vector<uint64_t> ExportTable::holders(const sp<IBinder>& local) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = byObject.find(local.get());
    return it == byObject.end() ? std::vector<uint64_t>{} : it->second.holders;
}

// ---- HoldTable --------------------------------------------------------------

uint64_t HoldTable::add(uint64_t peerSerial, std::vector<sp<IBinder>> binders) {
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t token = nextToken++;
    holds.emplace(token, Hold{peerSerial, std::move(binders)});
    return token;
}

std::vector<sp<IBinder>> HoldTable::drop(uint64_t token, uint64_t peerSerial) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = holds.find(token);
    // A token that belongs to another peer is treated like an unknown one, and that peer's hold
    // stays in place.
    if (it == holds.end() || it->second.peerSerial != peerSerial) return {};
    std::vector<sp<IBinder>> released = std::move(it->second.binders);
    holds.erase(it);
    return released;
}

std::vector<sp<IBinder>> HoldTable::dropPeer(uint64_t peerSerial) {
    std::vector<sp<IBinder>> released;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = holds.begin(); it != holds.end();) {
        if (it->second.peerSerial == peerSerial) {
            for (auto& b : it->second.binders) released.push_back(std::move(b));
            it = holds.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

// ---- GrantTable -------------------------------------------------------------

GrantTable::Outcome GrantTable::settle(Entry& e) {
    Outcome out{e.requester, e.requesterSerial, e.replyToken, e.requestedId, nullptr};
    // Everything must match: the token alone is not proof of who may claim.
    if (e.object != nullptr && e.requester == e.receiver && e.claimedIntroducer == e.introducer &&
        e.requestedId == e.id) {
        out.object = std::move(e.object);
    }
    return out;
}

// Looks up without inserting, so asking about a process that has nothing waiting adds no entry for
// it.
size_t GrantTable::countOf(const Counts& counts, pid_t pid) {
    auto it = counts.find(pid);
    return it == counts.end() ? 0 : it->second;
}

// Drops the key when its count reaches zero, so the map holds only processes that have something
// waiting.
void GrantTable::uncount(Counts& counts, pid_t pid) {
    auto it = counts.find(pid);
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
}

// Counts instead of setting a flag, because one peer may claim the same id under several tokens.
// With two such claims waiting, the first to be matched lowers the count to 1 and isClaiming()
// stays true until the second goes.
void GrantTable::markClaiming(const Entry& e, bool waiting) {
    const std::pair<uint64_t, uint64_t> key{e.requesterSerial, e.requestedId};
    if (waiting) {
        ++claiming[key];
        return;
    }
    auto it = claiming.find(key);
    if (it != claiming.end() && --it->second == 0) claiming.erase(it);
}

bool GrantTable::grant(uint64_t token, pid_t charged, const std::string& introducer, const std::string& receiver,
                       uint64_t id, sp<IBinder> object, Clock::time_point now, std::vector<Outcome>* ready) {
    std::lock_guard<std::mutex> guard(lock);
    const bool backed = object != nullptr;
    auto it = entries.find(token);
    // A grant that settles a waiting claim at once keeps no slot.
    const bool waits = it == entries.end() || !it->second.requested || !backed;
    // A second grant under the same token is turned away before anything is changed, so the first
    // keeps its object and its charge.
    if (it != entries.end() && it->second.granted) return false;
    if (waits && countOf(grantCounts, charged) >= kMaxGrantsPerProcess) return false;
    if (it == entries.end()) {
        it = entries.emplace(token, Entry{}).first;
        // The half that creates the entry sets its expiry; the half that joins it later leaves the
        // time as it is.
        it->second.expires = now + kLifetime;
    }
    Entry& e = it->second;
    // The claim now has its grant, so it stops counting as claiming even if the grant is unbacked.
    // This happens before `granted` is set, and eraseEntry() relies on that flag to avoid taking
    // the same count off twice.
    if (e.requested) markClaiming(e, false);
    e.granted = true;
    e.backed = backed;
    // The iterator is kept so that eraseEntry() can remove exactly this record among others with
    // the same key. Multimap iterators stay valid while other elements come and go.
    if (!e.backed) e.unbackedAt = unbacked.emplace(std::make_pair(introducer, id), token);
    e.grantCharged = charged;
    // Charged even when the grant settles just below; eraseEntry() takes the charge off again, so
    // both paths balance.
    ++grantCounts[charged];
    e.introducer = introducer;
    e.receiver = receiver;
    e.id = id;
    e.object = std::move(object);
    if (e.requested && e.backed) {
        ready->push_back(settle(e));
        eraseEntry(it);
    }
    return true;
}

void GrantTable::claim(uint64_t token, pid_t requesterPid, uint64_t requesterSerial, const std::string& requester,
                       const std::string& introducer, uint64_t id, uint64_t replyToken, Clock::time_point now,
                       bool vouched, std::vector<Outcome>* ready) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(token);
    // Built from the arguments, not the entry: when the token is already claimed, the refusal must
    // go to the new claimant while the earlier claim waits on undisturbed.
    const Outcome refused{requester, requesterSerial, replyToken, id, nullptr};
    // A claim that meets its backed grant settles at once and keeps no slot.
    const bool waits = it == entries.end() || !it->second.granted || !it->second.backed;
    // A claim that finds an unbacked grant still has to wait, so the limit applies to it as well.
    if ((it != entries.end() && it->second.requested) ||
        (waits && countOf(claimCounts, requesterPid) >= kMaxClaimsPerProcess)) {
        ready->push_back(refused);
        return;
    }
    if (it == entries.end()) {
        it = entries.emplace(token, Entry{}).first;
        it->second.expires = now + (vouched ? Clock::duration(kLifetime) : Clock::duration(kUnvouchedWait));
    }
    Entry& e = it->second;
    e.requested = true;
    e.requesterPid = requesterPid;
    ++claimCounts[requesterPid];
    e.requesterSerial = requesterSerial;
    e.requester = requester;
    e.claimedIntroducer = introducer;
    e.requestedId = id;
    e.replyToken = replyToken;
    // Only a claim without any grant counts here. One that met an unbacked grant holds a slot in
    // claimCounts but does not make isClaiming() true.
    if (!e.granted) markClaiming(e, true);
    if (e.granted && e.backed) {
        ready->push_back(settle(e));
        eraseEntry(it);
    }
}

void GrantTable::back(const std::string& introducer, uint64_t id, const sp<IBinder>& object,
                      std::vector<Outcome>* ready) {
    std::lock_guard<std::mutex> guard(lock);
    auto [first, last] = unbacked.equal_range(std::make_pair(introducer, id));
    for (auto u = first; u != last;) {
        auto it = entries.find(u->second);
        // Removed here, before `backed` is set, because eraseEntry() erases the record of an
        // unbacked grant through its stored iterator and would otherwise do so a second time.
        u = unbacked.erase(u);
        if (it == entries.end()) continue;
        Entry& e = it->second;
        e.backed = true;
        // May be null when the introducer's own claim was refused. The grant then counts as backed
        // all the same, and settle() turns its claim, waiting or still to come, into a refusal.
        e.object = object;
        if (!e.requested) continue;
        ready->push_back(settle(e));
        eraseEntry(it);
    }
}

void GrantTable::expire(Clock::time_point now, std::vector<Outcome>* refused, std::vector<sp<IBinder>>* released) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& e = it->second;
        // An entry whose time equals `now` is already due.
        if (now < e.expires) {
            ++it;
            continue;
        }
        // Both halves can be present here if the grant was never backed; the claimant is refused
        // just like one whose grant did not come.
        if (e.requested) {
            refused->push_back(Outcome{e.requester, e.requesterSerial, e.replyToken, e.requestedId, nullptr});
        }
        if (e.object != nullptr) released->push_back(std::move(e.object));
        it = eraseEntry(it);
    }
}

// Matches claims by serial but grants by name, since a grant records its two parties only by name.
// An entry goes as a whole, even if its other party is still alive.
void GrantTable::forgetPeer(uint64_t serial, const std::string& name, std::vector<sp<IBinder>>* released) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& e = it->second;
        const bool requesterGone = e.requested && e.requesterSerial == serial;
        const bool receiverGone = e.granted && e.receiver == name;
        const bool neverBacked = e.granted && !e.backed && e.introducer == name;
        if (neverBacked && !requesterGone && !receiverGone && e.requested) {
            // Its claimant hears at the next expiry, with every other refusal.
            e.expires = Clock::time_point::min();
            ++it;
            continue;
        }
        if (!requesterGone && !receiverGone && !neverBacked) {
            ++it;
            continue;
        }
        if (e.object != nullptr) released->push_back(std::move(e.object));
        it = eraseEntry(it);
    }
}

// Undoes exactly what the present halves recorded, as told by the flags, so these must be right
// before the call. The entry is read before it is erased, and the next iterator is returned so
// that loops can go on.
GrantTable::Entries::iterator GrantTable::eraseEntry(Entries::iterator it) {
    const Entry& e = it->second;
    if (e.granted) {
        if (!e.backed) unbacked.erase(e.unbackedAt);
        uncount(grantCounts, e.grantCharged);
    }
    if (e.requested) {
        uncount(claimCounts, e.requesterPid);
        if (!e.granted) markClaiming(e, false);
    }
    return entries.erase(it);
}

// True only while no grant has arrived for at least one of the peer's claims of this id.
bool GrantTable::isClaiming(uint64_t serial, uint64_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return claiming.count({serial, id}) != 0;
}

size_t GrantTable::size() {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

// Includes claims whose grant is here but still unbacked.
size_t GrantTable::claimsOf(pid_t pid) {
    std::lock_guard<std::mutex> guard(lock);
    return countOf(claimCounts, pid);
}

size_t GrantTable::grantsOf(pid_t pid) {
    std::lock_guard<std::mutex> guard(lock);
    return countOf(grantCounts, pid);
}

// ---- ImportTable ------------------------------------------------------------

sp<BpHwBinder> ImportTable::importRef(const sp<BinderConnection>& connection, uint64_t id, bool confirmed) {
    std::lock_guard<std::mutex> guard(lock);
    Import& entry = imports[id];
    // Only a weak reference is kept, so the table does not keep a proxy alive; a failed promote
    // means there is none yet or the last one is going.
    sp<BpHwBinder> proxy = entry.proxy.promote();
    if (proxy == nullptr) {
        // A proxy that is on its way out keeps its count in the entry; the
        // new one inherits it and gives it all back at its own end.
        proxy = new BpHwBinder(connection, id);
        entry.proxy = proxy;
    }
    ++entry.count;
    if (entry.count == 1 && !confirmed && !entry.confirmed) ++unconfirmed;
    if (confirmed && !entry.confirmed) {
        // An entry with earlier counts was added to `unconfirmed` by its first import, so it comes
        // off now. At count 1 this import made it, already confirmed, and there is nothing to take
        // off.
        if (entry.count > 1) --unconfirmed;
        entry.confirmed = true;
    }
    return proxy;
}

sp<BpHwBinder> ImportTable::settle(uint64_t id, bool granted) {
    // Declared outside the locked block so that the reference outlives the lock.
    sp<BpHwBinder> refused;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = imports.find(id);
        if (it == imports.end()) return nullptr;
        Import& entry = it->second;
        if (granted) {
            if (!entry.confirmed) {
                entry.confirmed = true;
                --unconfirmed;
            }
        } else {
            // The count we took for this receipt does not exist at the owner.
            if (entry.count > 0) --entry.count;
            // A refusal on a confirmed entry costs just the one count, because the owner has
            // counted us for another receipt and the proxy stays usable.
            if (!entry.confirmed) {
                // Nothing of ours can reach the object: the proxy is dead.
                refused = entry.proxy.promote();
                --unconfirmed;
                imports.erase(it);
            }
        }
    }
    // Wakes all waiters, as they share one condition for all ids; those waiting for another id
    // look again and go back to sleep.
    confirmedChanged.notify_all();
    return refused;
}

status_t ImportTable::awaitConfirmed(uint64_t id, std::chrono::steady_clock::time_point deadline) {
    // The common case takes no lock: with nothing unconfirmed, no call has to wait, and the id is
    // not even looked up.
    if (unconfirmed.load() == 0) return OK;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // Looked up afresh on each turn, since the lock is given up while waiting and the entry
        // may be erased or the map rehashed meanwhile.
        auto it = imports.find(id);
        if (it == imports.end()) return DEAD_OBJECT;
        if (it->second.confirmed) return OK;
        // The largest time point, the default, means no deadline.
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            confirmedChanged.wait(guard);
        } else if (confirmedChanged.wait_until(guard, deadline) == std::cv_status::timeout) {
            // One last look: it may have settled just as the time ran out.
            it = imports.find(id);
            if (it != imports.end() && it->second.confirmed) return OK;
            return it == imports.end() ? DEAD_OBJECT : TIMED_OUT;
        }
    }
}

uint32_t ImportTable::release(uint64_t id) {
    sp<BpHwBinder> successor;  // dropped after the lock: it may be the last reference
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = imports.find(id);
        if (it == imports.end()) return 0;
        // A live proxy here is one that importRef() made while the old one was going. Say the old
        // proxy left 2 counts and the new import made it 3: this call returns 0, and the release
        // after the new proxy's end returns all 3.
        successor = it->second.proxy.promote();
        if (successor == nullptr) {
            count = it->second.count;
            // The entry goes before its claim has settled, so it must leave the tally here; a
            // settle() that comes later finds no entry and changes nothing.
            if (!it->second.confirmed) --unconfirmed;
            imports.erase(it);
        }
    }
    return count;
}

std::vector<sp<BpHwBinder>> ImportTable::takeAll() {
    std::vector<sp<BpHwBinder>> proxies;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [id, entry] : imports) {
            // Proxies already on their way out are skipped; their own release() will find no entry
            // and return 0.
            if (sp<BpHwBinder> p = entry.proxy.promote(); p != nullptr) proxies.push_back(std::move(p));
        }
        imports.clear();
        // Reset under the same lock as the map, so the tally matches the now empty table.
        unconfirmed = 0;
    }
    // Waiters find their entry gone and return DEAD_OBJECT.
    confirmedChanged.notify_all();
    return proxies;
}

}  // namespace android::hardware::details
