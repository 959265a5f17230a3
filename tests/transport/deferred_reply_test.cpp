// The one reply of a call, whichever thread sends it, with the reply states
// and gates reused call after call: across processes (quick_peer replies from
// another thread, or twice), and in process, where a kept callback of an
// earlier dispatch, a reply still running when its dispatch ends, and
// dispatches nested deeper than a thread keeps gates for are tried.
// Registered twice, the second time with CAMRES_CHANNEL=socket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

namespace cam = ::vendor::tavro::hardware::camera::camResource;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::Parcel;
using cam::V1_6::IHwCameraResourceService;

class DeferredReplyTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        ASSERT_NE(world.spawnRegistered(CAMRES_QUICK_PEER_PATH, {"serve", "quick"}), nullptr);
        service = IHwCameraResourceService::getService("quick");
        ASSERT_NE(service, nullptr);
    }
    void TearDown() override {
        service = nullptr;
        ProcessFixture::TearDown();
    }

    sp<IHwCameraResourceService> service;
};

TEST_F(DeferredReplyTest, EachCallGetsTheFirstReplyOfItsHandlerWhicheverThreadSendsIt) {
    struct Case {
        const char* name;
        uint32_t quality;  // quick_peer's jpegencode: who replies
    };
    const Case cases[] = {
            {"the serving thread replies", 0},
            {"another thread replies while the handler waits for it", 1},
            {"another thread replies, then the serving thread (not the caller's)", 2},
    };
    // Rounds interleave the kinds, so each call's state was last used by
    // another kind of reply.
    for (uint32_t round = 0; round < 40; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            cam::V1_0::HwJpegEncoderConfig config;
            config.width = 100 * round + c.quality;
            config.quality = c.quality;
            int replies = 0;
            uint64_t size = 0;
            int32_t result = -100;
            auto r = service->jpegencode(config, [&](uint64_t outSize, int32_t outResult) {
                ++replies;
                size = outSize;
                result = outResult;
            });
            ASSERT_TRUE(r.isOk()) << r.description();
            EXPECT_EQ(replies, 1);
            EXPECT_EQ(size, config.width);
            EXPECT_EQ(result, static_cast<int32_t>(c.quality));
        }
    }
}

// ---- in process: BHwBinder's reply gates ----

// Runs the test's script as its handler.
class ScriptBinder : public BHwBinder {
  public:
    using Script = std::function<status_t(Parcel* reply, const TransactCallback& cb)>;
    explicit ScriptBinder(Script script) : script(std::move(script)) {}

  protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t, TransactCallback cb) override {
        return script(reply, cb);
    }

  private:
    const Script script;
};

int32_t firstWord(Parcel& p) {
    p.setDataPosition(0);
    int32_t v = 0;
    return p.readInt32(&v) == OK ? v : -1;
}

// Waits for a flag, with a generous bound.
class Latch {
  public:
    void open() {
        std::lock_guard<std::mutex> guard(lock);
        opened = true;
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [this] { return opened; });
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
};

TEST(ReplyGateReuse, AKeptCallbackNeverReachesALaterDispatch) {
    BHwBinder::TransactCallback kept;
    sp<ScriptBinder> keeper = new ScriptBinder([&](Parcel* reply, const BHwBinder::TransactCallback& cb) {
        kept = cb;
        return reply->writeInt32(1);
    });
    Parcel data, firstReply;
    int firstReplies = 0;
    ASSERT_EQ(keeper->transact(1, data, &firstReply, 0, [&](Parcel&) { ++firstReplies; }), OK);
    ASSERT_EQ(firstReplies, 1);

    // The next dispatches on this thread reuse the gate the kept callback
    // names: calling it there reaches neither caller.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        sp<ScriptBinder> replier = new ScriptBinder([&](Parcel* reply, const BHwBinder::TransactCallback& cb) {
            Parcel stale;
            EXPECT_EQ(stale.writeInt32(99), OK);
            kept(stale);
            EXPECT_EQ(reply->writeInt32(7), OK);
            cb(*reply);
            return OK;
        });
        Parcel reply;
        std::vector<int32_t> seen;
        ASSERT_EQ(replier->transact(1, data, &reply, 0, [&](Parcel& r) { seen.push_back(firstWord(r)); }), OK);
        EXPECT_EQ(seen, std::vector<int32_t>{7});
        EXPECT_EQ(firstReplies, 1);
    }
}

TEST(ReplyGateReuse, AReplyStillRunningWhenItsDispatchEndsReachesItsCallerOnce) {
    Latch entered, release;
    std::thread replier;
    int replies = 0;
    sp<ScriptBinder> binder = new ScriptBinder([&](Parcel*, const BHwBinder::TransactCallback& cb) {
        replier = std::thread([&, cb] {
            Parcel r;
            EXPECT_EQ(r.writeInt32(5), OK);
            cb(r);
        });
        EXPECT_TRUE(entered.wait());
        return OK;
    });
    Parcel data, reply;
    ASSERT_EQ(binder->transact(1, data, &reply, 0,
                               [&](Parcel& r) {
                                   ++replies;
                                   EXPECT_EQ(firstWord(r), 5);
                                   entered.open();
                                   EXPECT_TRUE(release.wait());
                               }),
              OK);
    // The dispatch ended while the other thread was inside the callback: the
    // reply it runs is the one, and the dispatch sent none of its own.
    EXPECT_EQ(replies, 1);
    release.open();
    replier.join();
    EXPECT_EQ(replies, 1);

    // The gate that thread gave back serves later dispatches, here and on a
    // thread of its own, one reply each.
    sp<ScriptBinder> plain =
            new ScriptBinder([](Parcel* reply, const BHwBinder::TransactCallback&) { return reply->writeInt32(3); });
    auto calls = [&plain] {
        for (int i = 0; i < 20; ++i) {
            Parcel d, r;
            int n = 0;
            EXPECT_EQ(plain->transact(1, d, &r, 0, [&n](Parcel& p) { n += firstWord(p) == 3 ? 1 : 100; }), OK);
            EXPECT_EQ(n, 1);
        }
    };
    calls();
    std::thread(calls).join();
}

TEST(ReplyGateReuse, DispatchesNestedDeeperThanTheGatesKeptReplyOncePerLevel) {
    constexpr int kDepth = 40;
    std::vector<int> repliesAt(kDepth + 1, 0);
    sp<ScriptBinder> nested;
    int depth = 0;
    nested = new ScriptBinder([&](Parcel* reply, const BHwBinder::TransactCallback& cb) {
        const int level = ++depth;
        if (level < kDepth) {
            Parcel d, r;
            EXPECT_EQ(nested->transact(1, d, &r, 0, [&, level](Parcel&) { ++repliesAt[level + 1]; }), OK);
        }
        EXPECT_EQ(reply->writeInt32(level), OK);
        cb(*reply);
        cb(*reply);  // a second reply reaches nobody
        --depth;
        return OK;
    });
    Parcel d, r;
    ASSERT_EQ(nested->transact(1, d, &r, 0, [&](Parcel& p) { repliesAt[firstWord(p)] += 1; }), OK);
    for (int level = 1; level <= kDepth; ++level) EXPECT_EQ(repliesAt[level], 1) << "level " << level;
}

}  // namespace
}  // namespace camres::transport_test
