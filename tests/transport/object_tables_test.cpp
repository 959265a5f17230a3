// The transport's object tables, in process: which peer may use which of our
// objects, what keeps objects alive, and how grants and claims meet.

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/Binder.h>

#include "ObjectTables.h"

namespace android::hardware::details {
namespace {

using namespace std::chrono_literals;

// A local object that counts the live instances of its kind: the witness of
// who keeps it alive.
class Witness : public BHwBinder {
  public:
    explicit Witness(int* live) : live(live) { ++*live; }
    ~Witness() override { --*live; }

  private:
    int* live;
};

constexpr uint64_t kPeerA = 1;
constexpr uint64_t kPeerB = 2;
// The processes of those peers.
constexpr pid_t kPidA = 101;
constexpr pid_t kPidB = 102;

TEST(ObjectTablesTest, IdsAreRandomAndNeverZero) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t id = randomId();
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second) << "repeated id";
    }
    // Random, not sequential: consecutive ids are not neighbours.
    const uint64_t a = randomId(), b = randomId();
    EXPECT_GT(std::max(a, b) - std::min(a, b), 1u);
}

TEST(ObjectTablesTest, AHandleIsUsableOnlyByThePeerThatWasHandedIt) {
    int live = 0;
    ExportTable exports;
    HandleTable a, b;
    {
        sp<IBinder> object = new Witness(&live);
        const uint64_t id = exports.add(a, kPeerA, object);
        EXPECT_EQ(a.find(id), object);
        EXPECT_EQ(b.find(id), nullptr) << "a peer that was handed nothing must not reach the object";
        EXPECT_EQ(a.find(id + 1), nullptr);
        // The same object keeps its id for every peer while anyone holds it.
        EXPECT_EQ(exports.add(b, kPeerB, object), id);
        EXPECT_EQ(b.find(id), object);
        std::vector<uint64_t> holders = exports.holders(object);
        std::sort(holders.begin(), holders.end());
        EXPECT_EQ(holders, (std::vector<uint64_t>{kPeerA, kPeerB}));
    }
    EXPECT_EQ(live, 1) << "the tables keep the object alive";
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 1u);
}

TEST(ObjectTablesTest, CountsPerReceiptAndTheLastReleaseHandsTheObjectBack) {
    int live = 0;
    ExportTable exports;
    HandleTable a, b;
    sp<IBinder> object = new Witness(&live);
    const uint64_t id = exports.add(a, kPeerA, object);
    ASSERT_EQ(exports.add(a, kPeerA, object), id);
    ASSERT_EQ(exports.add(b, kPeerB, object), id);
    const IBinder* raw = object.get();
    object.clear();

    // Releases of ids a peer does not hold, or of other peers, change nothing.
    EXPECT_EQ(exports.release(b, kPeerB, id + 1, 5), nullptr);
    EXPECT_TRUE(a.holds(id));

    EXPECT_EQ(exports.release(a, kPeerA, id, 1), nullptr);  // one of two receipts
    EXPECT_TRUE(a.holds(id));
    sp<IBinder> back = exports.release(a, kPeerA, id, 1);
    ASSERT_NE(back, nullptr) << "the peer's last count hands its reference back";
    EXPECT_EQ(back.get(), raw);
    EXPECT_FALSE(a.holds(id));
    EXPECT_TRUE(b.holds(id));
    back.clear();
    EXPECT_EQ(live, 1) << "peer B still holds it";

    std::vector<sp<IBinder>> all = exports.releaseAll(b, kPeerB);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(exports.holders(all[0]).empty());
    all.clear();
    EXPECT_EQ(live, 0) << "dropped by the caller, outside the tables";

    // A released object exported again gets a new id: the old one is dead.
    sp<IBinder> again = new Witness(&live);
    const uint64_t first = exports.add(a, kPeerA, again);
    (void)exports.release(a, kPeerA, first, 1);
    EXPECT_NE(exports.add(a, kPeerA, again), first);
}

// A thread finds the handle it found last without the table's lock: what
// it keeps of it must neither outlive the handle nor keep the object alive.
// The object stays alive elsewhere here, so only the table can say no.
TEST(ObjectTablesTest, AHandleFoundBeforeIsNotFoundOnceItsEntryWent) {
    struct Case {
        const char* what;
        bool all;  // released by the peer's death rather than its last count
    };
    for (const Case& c : {Case{"last count", false}, Case{"death", true}}) {
        SCOPED_TRACE(c.what);
        int live = 0;
        ExportTable exports;
        HandleTable a;
        sp<IBinder> object = new Witness(&live);
        const uint64_t id = exports.add(a, kPeerA, object);
        ASSERT_EQ(a.find(id), object);
        ASSERT_EQ(a.find(id), object) << "found again, as it stands";
        if (c.all) {
            ASSERT_EQ(exports.releaseAll(a, kPeerA).size(), 1u);
        } else {
            ASSERT_NE(exports.release(a, kPeerA, id, 1), nullptr);
        }
        EXPECT_EQ(a.find(id), nullptr) << "the entry went: no thread reaches the object through it";

        // Exported again: a new id, found; the old one stays dead.
        const uint64_t again = exports.add(a, kPeerA, object);
        ASSERT_NE(again, id);
        EXPECT_EQ(a.find(again), object);
        EXPECT_EQ(a.find(id), nullptr);

        // What the thread keeps does not hold the object.
        const wp<IBinder> weak = object;
        (void)exports.releaseAll(a, kPeerA);
        object.clear();
        EXPECT_EQ(live, 0);
        EXPECT_EQ(weak.promote(), nullptr);
        EXPECT_EQ(a.find(again), nullptr);
    }
}

TEST(ObjectTablesTest, HoldsGoOnlyWithTheirOwnTokenOrPeer) {
    int live = 0;
    HoldTable holds;
    const uint64_t token = holds.add(kPeerA, {new Witness(&live), new Witness(&live)});
    const uint64_t other = holds.add(kPeerB, {new Witness(&live)});
    EXPECT_TRUE(holds.drop(token, kPeerB).empty()) << "another peer's HoldDone must not release it";
    EXPECT_TRUE(holds.drop(token + 100, kPeerA).empty());
    EXPECT_EQ(holds.drop(token, kPeerA).size(), 2u);
    EXPECT_EQ(live, 1);
    EXPECT_TRUE(holds.drop(token, kPeerA).empty()) << "a token ends once";
    EXPECT_EQ(holds.dropPeer(kPeerB).size(), 1u);
    EXPECT_TRUE(holds.drop(other, kPeerB).empty());
    EXPECT_EQ(live, 0);
}

struct Hold {
    size_t remaining = 0;
};

TEST(ObjectTablesTest, AHoldFinishesWithItsLastClaim) {
    ClaimTable<Hold> claims;
    auto hold = std::make_shared<Hold>();
    const uint64_t first = claims.add(kPeerA, hold, 11);
    const uint64_t second = claims.add(kPeerB, hold, 22);

    EXPECT_FALSE(claims.complete(first, kPeerB).known) << "only the owner asked may answer";
    ClaimTable<Hold>::Completed done = claims.complete(first, kPeerA);
    EXPECT_TRUE(done.known);
    EXPECT_EQ(done.id, 11u);
    EXPECT_EQ(done.finished, nullptr);
    EXPECT_FALSE(claims.complete(first, kPeerA).known) << "a claim completes once";

    std::vector<std::shared_ptr<Hold>> finished = claims.completeOwner(kPeerB);
    ASSERT_EQ(finished.size(), 1u) << "the owner's death completes what waited for it";
    EXPECT_EQ(finished[0], hold);
    EXPECT_FALSE(claims.complete(second, kPeerB).known);
}

class GrantTableTest : public ::testing::Test {
  protected:
    using Clock = GrantTable::Clock;
    GrantTable grants;
    std::vector<GrantTable::Outcome> ready;
    int live = 0;
    const Clock::time_point now = Clock::now();
};

TEST_F(GrantTableTest, GrantAndClaimMeetInEitherOrder) {
    for (bool grantFirst : {true, false}) {
        SCOPED_TRACE(grantFirst ? "grant first" : "claim first");
        ready.clear();
        const uint64_t token = randomId();
        sp<IBinder> object = new Witness(&live);
        auto grant = [&] { return grants.grant(token, kPidA, "pA", "pB", 7, object, now, &ready); };
        auto claim = [&] { grants.claim(token, kPidB, kPeerB, "pB", "pA", 7, 99, now, true, &ready); };
        if (grantFirst) {
            ASSERT_TRUE(grant());
            EXPECT_TRUE(ready.empty());
            claim();
        } else {
            claim();
            EXPECT_TRUE(ready.empty()) << "a claim waits for its grant";
            ASSERT_TRUE(grant());
        }
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].object, object);
        EXPECT_EQ(ready[0].requester, "pB");
        EXPECT_EQ(ready[0].requesterSerial, kPeerB);
        EXPECT_EQ(ready[0].replyToken, 99u);
        EXPECT_EQ(grants.size(), 0u);
    }
}

TEST_F(GrantTableTest, AClaimThatDoesNotMatchItsGrantIsRefused) {
    struct Case {
        const char* name;
        const char* requester;
        const char* introducer;
        uint64_t id;
    };
    const Case cases[] = {
            {"another requester", "pC", "pA", 7},
            {"another introducer", "pB", "pC", 7},
            {"another object", "pB", "pA", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ready.clear();
        const uint64_t token = randomId();
        ASSERT_TRUE(grants.grant(token, kPidA, "pA", "pB", 7, new Witness(&live), now, &ready));
        grants.claim(token, kPidB, kPeerB, c.requester, c.introducer, c.id, 1, now, true, &ready);
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].object, nullptr);
        ready.clear();
    }
    EXPECT_EQ(live, 0) << "a refused grant releases its reservation";
}

TEST_F(GrantTableTest, AClaimNobodyVouchesForWaitsOnlyBrieflyForItsGrant) {
    // Its introducer may not have been read yet: a grant that comes within
    // the short wait still meets it.
    const uint64_t late = randomId();
    grants.claim(late, kPidB, kPeerB, "pB", "pA", 7, 3, now, /*vouched=*/false, &ready);
    EXPECT_TRUE(ready.empty()) << "an unvouched claim waits a little";
    sp<IBinder> object = new Witness(&live);
    ASSERT_TRUE(grants.grant(late, kPidA, "pA", "pB", 7, object, now + 1s, &ready));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].object, object);
    ready.clear();

    // A grant that never comes: refused at the end of the short wait, while a
    // vouched claim made at the same time waits on.
    grants.claim(randomId(), kPidB, kPeerB, "pB", "pA", 7, 4, now, /*vouched=*/false, &ready);
    grants.claim(randomId(), kPidB, kPeerB, "pB", "pA", 7, 5, now, /*vouched=*/true, &ready);
    std::vector<GrantTable::Outcome> refused;
    std::vector<sp<IBinder>> released;
    grants.expire(now + GrantTable::kUnvouchedWait - 1ms, &refused, &released);
    EXPECT_TRUE(refused.empty());
    grants.expire(now + GrantTable::kUnvouchedWait, &refused, &released);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].replyToken, 4u);
    EXPECT_EQ(refused[0].object, nullptr);
    EXPECT_EQ(grants.size(), 1u) << "the vouched claim still waits";
}

TEST_F(GrantTableTest, AGrantOfWhatItsIntroducerStillClaimsWaitsForThatClaim) {
    // pA passes on object 7 while its own claim of it is still on its way:
    // pB's claim settles once pA's does, with pA's outcome.
    struct Case {
        const char* name;
        bool claimFirst;     // pB's claim comes before pA's claim settles
        bool introducerGot;  // pA's own claim was granted
    };
    const Case cases[] = {
            {"claim, then the introducer's claim is granted", true, true},
            {"the introducer's claim is granted, then the claim", false, true},
            {"claim, then the introducer's claim is refused", true, false},
            {"the introducer's claim is refused, then the claim", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ready.clear();
        const uint64_t token = randomId();
        sp<IBinder> object = new Witness(&live);
        ASSERT_TRUE(grants.grant(token, kPidA, "pA", "pB", 7, nullptr, now, &ready));
        auto claim = [&] { grants.claim(token, kPidB, kPeerB, "pB", "pA", 7, 11, now, true, &ready); };
        auto settle = [&] { grants.back("pA", 7, c.introducerGot ? object : nullptr, &ready); };
        if (c.claimFirst) {
            claim();
            EXPECT_TRUE(ready.empty()) << "an unbacked grant settles nothing";
            settle();
        } else {
            settle();
            EXPECT_TRUE(ready.empty());
            claim();
        }
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].replyToken, 11u);
        EXPECT_EQ(ready[0].object, c.introducerGot ? object : nullptr);
        EXPECT_EQ(grants.size(), 0u);
        // Another introducer's claim of the same id backs nothing of pA's.
        ready.clear();
        ASSERT_TRUE(grants.grant(token + 1, kPidA, "pA", "pB", 7, nullptr, now, &ready));
        grants.back("pC", 7, object, &ready);
        grants.claim(token + 1, kPidB, kPeerB, "pB", "pA", 7, 12, now, true, &ready);
        EXPECT_TRUE(ready.empty());
        std::vector<GrantTable::Outcome> refused;
        std::vector<sp<IBinder>> released;
        grants.expire(now + GrantTable::kLifetime, &refused, &released);
        EXPECT_EQ(refused.size(), 1u);
    }
    ready.clear();
    EXPECT_EQ(live, 0);
}

TEST_F(GrantTableTest, UnmatchedHalvesExpireAndDeadPeersTakeTheirsAlong) {
    std::vector<sp<IBinder>> released;
    ASSERT_TRUE(grants.grant(1, kPidA, "pA", "pB", 7, new Witness(&live), now, &ready));
    grants.claim(2, kPidB, kPeerB, "pB", "pA", 9, 5, now, true, &ready);
    EXPECT_TRUE(grants.isClaiming(kPeerB, 9));
    EXPECT_FALSE(grants.isClaiming(kPeerB, 7));
    ASSERT_TRUE(grants.grant(3, kPidA, "pA", "pC", 7, new Witness(&live), now + 10s, &ready));
    EXPECT_FALSE(grants.grant(1, kPidA, "pA", "pB", 7, new Witness(&live), now, &ready)) << "a token grants once";

    std::vector<GrantTable::Outcome> refused;
    grants.expire(now + GrantTable::kLifetime + 5s, &refused, &released);
    ASSERT_EQ(refused.size(), 1u) << "the waiting claim is refused";
    EXPECT_EQ(refused[0].replyToken, 5u);
    EXPECT_EQ(released.size(), 1u) << "the old grant's reservation goes";
    EXPECT_EQ(grants.size(), 1u);

    grants.forgetPeer(kPeerA, "pA", &released);
    EXPECT_EQ(grants.size(), 1u) << "grants a dead peer made stay claimable";
    grants.forgetPeer(42, "pC", &released);
    EXPECT_EQ(grants.size(), 0u) << "grants to a dead peer go";
    released.clear();
    EXPECT_EQ(live, 0);
}

TEST_F(GrantTableTest, EachProcessHasABoundOfItsOwn) {
    // Process kPidB fills its bound under two peer names, then the slots go
    // (or not) and a third name of it, and another process, try again.
    enum class Kind { kClaims, kGrants };
    enum class Free { kNothing, kExpiry, kDeath };
    struct Case {
        const char* name;
        Kind kind;
        Free free;
    };
    const Case cases[] = {
            {"claims, kept", Kind::kClaims, Free::kNothing},
            {"claims, expired", Kind::kClaims, Free::kExpiry},
            {"claims, their requester died", Kind::kClaims, Free::kDeath},
            {"grants, kept", Kind::kGrants, Free::kNothing},
            {"grants, expired", Kind::kGrants, Free::kExpiry},
            {"grants, their introducer died", Kind::kGrants, Free::kDeath},
    };
    constexpr pid_t kPidC = 103;
    struct Name {
        uint64_t serial;
        const char* name;
    };
    const Name names[] = {{kPeerB, "pB"}, {20, "pB-2"}};
    const Name third{21, "pB-3"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrantTable table;
        ready.clear();
        const bool claims = c.kind == Kind::kClaims;
        const size_t bound = claims ? GrantTable::kMaxClaimsPerProcess : GrantTable::kMaxGrantsPerProcess;
        auto held = [&](pid_t pid) { return claims ? table.claimsOf(pid) : table.grantsOf(pid); };
        uint64_t token = 1;
        for (size_t i = 0; i < bound; ++i, ++token) {
            const Name& n = names[i % 2];
            if (claims) {
                table.claim(token, kPidB, n.serial, n.name, "pA", 7, token, now, /*vouched=*/true, &ready);
            } else {
                // Unbacked: the introducer's own claim of 7 is on its way.
                ASSERT_TRUE(table.grant(token, kPidB, n.name, "pC", 7, nullptr, now, &ready));
            }
        }
        ASSERT_TRUE(ready.empty()) << "within the bound everything waits";
        EXPECT_EQ(held(kPidB), bound);
        EXPECT_EQ(table.size(), bound);

        std::vector<GrantTable::Outcome> refused;
        std::vector<sp<IBinder>> released;
        if (c.free == Free::kExpiry) {
            table.expire(now + GrantTable::kLifetime, &refused, &released);
            EXPECT_EQ(refused.size(), claims ? bound : 0u);
        } else if (c.free == Free::kDeath) {
            for (const Name& n : names) table.forgetPeer(n.serial, n.name, &released);
        }
        const bool full = c.free == Free::kNothing;
        EXPECT_EQ(held(kPidB), full ? bound : 0u);

        // The same process under a name of its own: refused at once while
        // its bound is full.
        ready.clear();
        if (claims) {
            table.claim(++token, kPidB, third.serial, third.name, "pA", 7, 555, now, true, &ready);
            if (full) {
                ASSERT_EQ(ready.size(), 1u);
                EXPECT_EQ(ready[0].replyToken, 555u);
                EXPECT_EQ(ready[0].object, nullptr);
            } else {
                EXPECT_TRUE(ready.empty()) << "freed slots take a new claim";
            }
        } else {
            EXPECT_EQ(table.grant(++token, kPidB, third.name, "pC", 7, nullptr, now, &ready), !full);
        }
        EXPECT_EQ(held(kPidB), full ? bound : 1u);

        // At its bound it still completes what settles at once, which keeps
        // no slot: its claim of a backed grant, its grant of a waiting claim.
        ready.clear();
        sp<IBinder> object = new Witness(&live);
        const uint64_t meet = ++token;
        if (claims) {
            ASSERT_TRUE(table.grant(meet, kPidA, "pA", third.name, 8, object, now, &ready));
            table.claim(meet, kPidB, third.serial, third.name, "pA", 8, 556, now, true, &ready);
        } else {
            table.claim(meet, kPidC, 30, "pC", third.name, 8, 556, now, true, &ready);
            ASSERT_TRUE(table.grant(meet, kPidB, third.name, "pC", 8, object, now, &ready));
        }
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].replyToken, 556u);
        EXPECT_EQ(ready[0].object, object) << "what settles at once is not refused";

        // Another process is never affected: its claim waits for its grant
        // and gets the object.
        ready.clear();
        const uint64_t other = ++token;
        table.claim(other, kPidC, 30, "pC", "pA", 9, 557, now, true, &ready);
        EXPECT_TRUE(ready.empty()) << "another process's claim was refused";
        EXPECT_EQ(table.claimsOf(kPidC), 1u);
        ASSERT_TRUE(table.grant(other, kPidA, "pA", "pC", 9, object, now, &ready));
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].object, object);
        EXPECT_EQ(table.claimsOf(kPidC), 0u);
        EXPECT_EQ(table.grantsOf(kPidA), 0u);
        ready.clear();
        object.clear();
        released.clear();
    }
    EXPECT_EQ(live, 0);
}

TEST_F(GrantTableTest, ASettledClaimIsNoLongerWaitingAndADeadIntroducersUnbackedGrantsAreRefused) {
    // isClaiming follows a claim through its life.
    grants.claim(1, kPidB, kPeerB, "pB", "pA", 7, 1, now, true, &ready);
    grants.claim(2, kPidB, kPeerB, "pB", "pA", 7, 2, now, true, &ready);
    EXPECT_TRUE(grants.isClaiming(kPeerB, 7));
    EXPECT_FALSE(grants.isClaiming(kPeerA, 7));
    ASSERT_TRUE(grants.grant(1, kPidA, "pA", "pB", 7, new Witness(&live), now, &ready));
    EXPECT_TRUE(grants.isClaiming(kPeerB, 7)) << "one of its two claims still waits";
    ASSERT_TRUE(grants.grant(2, kPidA, "pA", "pB", 7, new Witness(&live), now, &ready));
    EXPECT_FALSE(grants.isClaiming(kPeerB, 7));
    ASSERT_EQ(ready.size(), 2u);
    ready.clear();

    // pB passes 9 on while its own claim of 9 waits; pC claims it; then pB
    // dies. Its claim went with it, so nothing will back its grants: they go,
    // and pC hears at the next expiry, not after a grant's lifetime.
    grants.claim(3, kPidB, kPeerB, "pB", "pA", 9, 3, now, true, &ready);
    ASSERT_TRUE(grants.grant(4, kPidB, "pB", "pC", 9, nullptr, now, &ready));
    ASSERT_TRUE(grants.grant(5, kPidB, "pB", "pC", 9, nullptr, now, &ready));
    grants.claim(4, 103, 30, "pC", "pB", 9, 44, now, true, &ready);
    EXPECT_EQ(grants.grantsOf(kPidB), 2u);
    std::vector<sp<IBinder>> released;
    grants.forgetPeer(kPeerB, "pB", &released);
    EXPECT_FALSE(grants.isClaiming(kPeerB, 9));
    EXPECT_EQ(grants.grantsOf(kPidB), 1u) << "the unclaimed one went at once";
    std::vector<GrantTable::Outcome> refused;
    grants.expire(now, &refused, &released);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].replyToken, 44u);
    EXPECT_EQ(refused[0].object, nullptr);
    EXPECT_EQ(grants.size(), 0u);
    EXPECT_EQ(grants.grantsOf(kPidB), 0u);
    EXPECT_EQ(grants.claimsOf(103), 0u);
    ready.clear();
    released.clear();
    EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace android::hardware::details
