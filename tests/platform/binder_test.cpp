/*
 * Checks the rules that local and remote binder objects keep, without a driver. ScriptedBinder
 * plays handlers that reply once, twice, never or with an error, and a table gives the status and
 * the number of replies that a caller of transact() should see. The remaining tests cover the
 * defaults of BHwBinder and IBinder, the objects attached to a binder with their cleanups, and how
 * long a BpHwBase proxy keeps its remote alive.
 */
#include <hwbinder/Binder.h>

#include <atomic>
#include <memory>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>

#include "FakeRemoteBinder.h"

namespace {

using android::BAD_VALUE;
using android::INVALID_OPERATION;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_TRANSACTION;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::IInterface;
using android::hardware::Parcel;
using android::hidl::base::V1_0::BpHwBase;
using camres::testing::FakeRemoteBinder;

// ==== Reply rule =============================================================

enum class Handler {
    kWritesNoCallback,   // writes 7, returns OK without replying
    kCallbackOnce,       // writes 7, replies, returns OK
    kCallbackTwice,      // writes 7, replies, writes 8, replies again
    kFails,              // writes 7, returns BAD_VALUE without replying
    kCallbackThenFails,  // writes 7, replies, returns BAD_VALUE
};

// Follows one scripted course per object. It reads the first word of the request, keeps the
// callback, writes 7 and only then acts as its Handler says.
class ScriptedBinder : public BHwBinder {
  public:
    explicit ScriptedBinder(Handler h) : handler(h) {}

    // The callback the handler got, kept to try a late call after transact.
    TransactCallback kept;
    int32_t firstValueSeen = 0;

  protected:
    // Uses EXPECT because ASSERT needs a function that returns void. It writes to the reply
    // without a null check, so transact() has to supply a parcel even when the caller passed none.
    status_t onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t, TransactCallback cb) override {
        EXPECT_EQ(data.readInt32(&firstValueSeen), OK);
        // Kept before the switch, so that even a handler that never replies leaves a callback for
        // the late call.
        kept = cb;
        EXPECT_EQ(reply->writeInt32(7), OK);
        switch (handler) {
            case Handler::kWritesNoCallback: return OK;
            case Handler::kCallbackOnce: cb(*reply); return OK;
            case Handler::kCallbackTwice:
                cb(*reply);
                // Written after the first reply has gone out. The caller looks at the first word,
                // which stays 7.
                EXPECT_EQ(reply->writeInt32(8), OK);
                cb(*reply);
                return OK;
            case Handler::kFails: return BAD_VALUE;
            case Handler::kCallbackThenFails: cb(*reply); return BAD_VALUE;
        }
        return OK;
    }

  private:
    const Handler handler;
};

struct ReplyCase {
    const char* name;
    Handler handler;
    uint32_t flags;
    status_t status;
    int replies;  // callback calls the caller sees
};

// A two-way call that returns OK gives one reply, whatever the handler did. A failing call gives a
// reply only if the handler sent it before failing, and a one-way call gives none.
constexpr ReplyCase kReplyCases[] = {
        {"handler never replies: reply sent as it stands", Handler::kWritesNoCallback, 0, OK, 1},
        {"handler replies once", Handler::kCallbackOnce, 0, OK, 1},
        {"handler replies twice: second ignored", Handler::kCallbackTwice, 0, OK, 1},
        {"handler fails: status back, no reply", Handler::kFails, 0, BAD_VALUE, 0},
        {"handler replies then fails", Handler::kCallbackThenFails, 0, BAD_VALUE, 1},
        {"one-way, handler never replies", Handler::kWritesNoCallback, IBinder::FLAG_ONEWAY, OK, 0},
        {"one-way, handler replies", Handler::kCallbackOnce, IBinder::FLAG_ONEWAY, OK, 0},
};

TEST(BHwBinderReplyRule, TwoWayCallerGetsExactlyOneReply) {
    for (const ReplyCase& c : kReplyCases) {
        SCOPED_TRACE(c.name);
        sp<ScriptedBinder> binder = new ScriptedBinder(c.handler);
        Parcel data;
        ASSERT_EQ(data.writeInt32(42), OK);
        // A read position left at the end must not hide the request.
        int32_t ignored = 0;
        // Moves the read position past the only word. The handler still has to see 42, so
        // transact() must start reading at the front.
        ASSERT_EQ(data.readInt32(&ignored), OK);
        Parcel reply;
        int replies = 0;
        std::vector<int32_t> firstWords;
        status_t status = binder->transact(1, data, &reply, c.flags, [&](Parcel& r) {
            ++replies;
            // The caller gets its own reply parcel back and not a copy.
            EXPECT_EQ(&r, &reply);
            r.setDataPosition(0);
            int32_t v = 0;
            EXPECT_EQ(r.readInt32(&v), OK);
            firstWords.push_back(v);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(binder->firstValueSeen, 42);
        for (int32_t v : firstWords) EXPECT_EQ(v, 7);

        // A handler that calls its kept callback after the transaction reaches
        // a finished reply: nothing more reaches the caller.
        ASSERT_TRUE(binder->kept);
        Parcel late;
        // The count must stay as it was, also in the cases where the handler had not used its
        // callback during the call.
        binder->kept(late);
        EXPECT_EQ(replies, c.replies);
    }
}

TEST(BHwBinderReplyRule, NullCallbackAndNullReplyAreFine) {
    // Replies twice, so the missing callback is met on the first reply and again on the second.
    sp<ScriptedBinder> binder = new ScriptedBinder(Handler::kCallbackTwice);
    Parcel data;
    ASSERT_EQ(data.writeInt32(1), OK);
    Parcel reply;
    EXPECT_EQ(binder->transact(1, data, &reply, 0, nullptr), OK);
    reply.setDataPosition(0);
    int32_t v = 0;
    EXPECT_EQ(reply.readInt32(&v), OK);
    EXPECT_EQ(v, 7);

    // One-way callers may pass no reply parcel at all.
    EXPECT_EQ(binder->transact(1, data, nullptr, IBinder::FLAG_ONEWAY, nullptr), OK);
}

TEST(BHwBinder, LocalObjectBasics) {
    sp<BHwBinder> binder = new BHwBinder;
    EXPECT_EQ(binder->localBinder(), binder.get());
    EXPECT_EQ(binder->remoteBinder(), nullptr);
    // A plain BHwBinder stands for no interface, so it does not even match the base one.
    EXPECT_FALSE(binder->checkSubclass("android.hidl.base@1.0::IBase"));

    // A local object never dies on its own: no death links.
    class Recipient : public IBinder::DeathRecipient {
        void binderDied(const wp<IBinder>&) override {}
    };
    sp<IBinder::DeathRecipient> r = new Recipient;
    EXPECT_EQ(binder->linkToDeath(r), INVALID_OPERATION);
    EXPECT_EQ(binder->unlinkToDeath(r), INVALID_OPERATION);

    Parcel data, reply;
    int replies = 0;
    // Without an onTransact() of its own, the object refuses the code, and a refusal brings no
    // reply.
    EXPECT_EQ(binder->transact(5, data, &reply, 0, [&](Parcel&) { ++replies; }), UNKNOWN_TRANSACTION);
    EXPECT_EQ(replies, 0);

    EXPECT_EQ(binder->getMinSchedulingPolicy(), 0);
    EXPECT_EQ(binder->getMinSchedulingPriority(), 0);
    EXPECT_FALSE(binder->isRequestingSid());
    binder->setRequestingSid(true);
    EXPECT_TRUE(binder->isRequestingSid());
}

// ==== Attached objects =======================================================

struct CleanupLog {
    std::vector<std::pair<const void*, void*>> calls;  // (id, object)
    static void cleanup(const void* id, void* obj, void* cookie) {
        static_cast<CleanupLog*>(cookie)->calls.emplace_back(id, obj);
    }
};

TEST(BinderObjects, CleanupsRunAtDestructionForWhatIsStillAttached) {
    // Declared outside the inner block, because the binder writes to it while being destroyed at
    // the end of that block.
    CleanupLog log;
    int idA = 0, idB = 0, idC = 0;
    int objA = 0, objB = 0, objC = 0, objOther = 0;
    {
        sp<BHwBinder> binder = new BHwBinder;
        binder->attachObject(&idA, &objA, &log, CleanupLog::cleanup);
        binder->attachObject(&idB, &objB, &log, CleanupLog::cleanup);
        binder->attachObject(&idC, &objC, &log, nullptr);  // no cleanup wanted
        // An id in use keeps its first object.
        binder->attachObject(&idA, &objOther, &log, CleanupLog::cleanup);
        EXPECT_EQ(binder->findObject(&idA), &objA);
        EXPECT_EQ(binder->findObject(&idC), &objC);
        // This address was passed as an object and not as an id, so nothing is found under it.
        EXPECT_EQ(binder->findObject(&objOther), nullptr);

        binder->detachObject(&idB);  // detached: its owner cleans up
        EXPECT_EQ(binder->findObject(&idB), nullptr);
        EXPECT_TRUE(log.calls.empty());
    }
    // Four attach calls leave one cleanup: B was detached, C had no cleanup function, and the
    // second object for A was refused without being cleaned up.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, &idA);
    EXPECT_EQ(log.calls[0].second, &objA);
}

// ==== IBinder defaults, IInterface, BpHwRefBase ==============================

class BareBinder : public IBinder {
  public:
    // The only method that a subclass has to supply; the rest of what the test below calls is
    // IBinder's own.
    status_t transact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) override { return OK; }
};

TEST(IBinderDefaults, HarmlessForFakeRemotes) {
    sp<IBinder> b = new BareBinder;
    EXPECT_EQ(b->localBinder(), nullptr);
    EXPECT_EQ(b->remoteBinder(), nullptr);
    EXPECT_FALSE(b->checkSubclass("x"));
    EXPECT_EQ(b->linkToDeath(nullptr), INVALID_OPERATION);
    EXPECT_EQ(b->unlinkToDeath(nullptr), INVALID_OPERATION);
    int id = 0, obj = 0;
    // The default does not store the object, which is why the lookup that follows finds nothing.
    b->attachObject(&id, &obj, nullptr, nullptr);
    EXPECT_EQ(b->findObject(&id), nullptr);
    b->detachObject(&id);
}

// Sets a flag when it is destroyed, so a test can see the end of an object it no longer holds. The
// flag is not owned and has to outlive the binder.
class WitnessBinder : public FakeRemoteBinder {
  public:
    explicit WitnessBinder(std::atomic<bool>* gone) : goneFlag(gone) {}
    ~WitnessBinder() override { goneFlag->store(true); }

  private:
    std::atomic<bool>* goneFlag;
};

TEST(BpHwRefBase, ProxyKeepsItsRemoteForItsLifeAndAsBinderGivesIt) {
    std::atomic<bool> gone{false};
    sp<IBinder> remote = new WitnessBinder(&gone);
    IBinder* raw = remote.get();
    sp<BpHwBase> proxy = new BpHwBase(remote);
    // Drops the test's own reference. From here on the proxy alone keeps the remote alive, and the
    // raw pointer serves for comparison.
    remote.clear();
    EXPECT_FALSE(gone);
    EXPECT_EQ(proxy->remote(), raw);
    EXPECT_EQ(IInterface::asBinder(proxy.get()).get(), raw);
    EXPECT_EQ(IInterface::asBinder(sp<IInterface>(proxy)).get(), raw);
    // The last reference to the proxy goes, and the remote has to go with it.
    proxy.clear();
    EXPECT_TRUE(gone);

    // The cast selects the overload that takes a raw pointer. Both overloads turn null into null.
    EXPECT_EQ(IInterface::asBinder(static_cast<const IInterface*>(nullptr)), nullptr);
    EXPECT_EQ(IInterface::asBinder(sp<IInterface>()), nullptr);
}

TEST(BpHwRefBase, WeakOnlyProxyWithARemoteCanBePromoted) {
    sp<IBinder> remote = new FakeRemoteBinder;
    wp<BpHwBase> weak = new BpHwBase(remote);  // never had a strong reference
    // Has to succeed although the strong count was never raised before. This first strong
    // reference then keeps the proxy alive for the check of its remote.
    sp<BpHwBase> strong = weak.promote();
    ASSERT_NE(strong, nullptr);
    EXPECT_EQ(strong->remote(), remote.get());
}

}  // namespace
