// One-way calls across processes behave as a binder driver delivers them:
// those to one object run one after another in the order they were sent,
// apart from two-way calls; sending never waits for the receiver, and fails
// with FAILED_TRANSACTION once the receiver's space for pending one-way calls
// is full.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "TestService.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::FAILED_TRANSACTION;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

// A local object that counts the one-way calls it gets.
class PingBack : public ::android::hardware::BHwBinder {
  public:
    bool waitFor(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [&] { return calls >= n; });
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel*, uint32_t, TransactCallback) override {
        if (code != kCallbackCode) return ::android::UNKNOWN_TRANSACTION;
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        changed.notify_all();
        return OK;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
};

struct Log {
    bool overlapped = true;
    std::vector<std::pair<int32_t, int32_t>> notes;
};

class OnewayTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        service = world.startService("oneway", 4);
        ASSERT_NE(service, nullptr);
        binder = world.binderOf("oneway");
        ASSERT_NE(binder, nullptr);
    }

    status_t note(int32_t sender, int32_t seq, size_t padding = 0) {
        Parcel request;
        request.writeInt32(sender);
        request.writeInt32(seq);
        if (padding > 0) {
            const std::vector<uint8_t> pad(padding, 0x6f);
            request.writeBuffer(pad.data(), pad.size());
        }
        return binder->transact(kOnewayNote, request, nullptr, IBinder::FLAG_ONEWAY);
    }

    // The notes that ran, once at least `count` have.
    Log log(int32_t count) {
        Parcel request, reply;
        request.writeInt32(count);
        Log out;
        int32_t n = 0;
        if (binder->transact(kOnewayLog, request, &reply) != OK || reply.readBool(&out.overlapped) != OK ||
            reply.readInt32(&n) != OK) {
            return out;
        }
        for (int32_t i = 0; i < n; ++i) {
            int32_t sender = 0, seq = 0;
            if (reply.readInt32(&sender) != OK || reply.readInt32(&seq) != OK) break;
            out.notes.emplace_back(sender, seq);
        }
        return out;
    }

    status_t echo() {
        Parcel request, reply;
        const uint8_t byte = 7;
        request.writeBuffer(&byte, 1);
        return binder->transact(kEcho, request, &reply);
    }

    void TearDown() override {
        binder.clear();
        ProcessFixture::TearDown();
    }

    Child* service = nullptr;
    sp<IBinder> binder;
};

TEST_F(OnewayTest, CallsToOneObjectFromTwoThreadsRunOneAfterAnotherInSendOrder) {
    // Two threads take turns, handing a baton on after each send: that gives
    // the sends one order across both threads.
    constexpr int kSends = 400;
    std::mutex lock;
    std::condition_variable changed;
    int sent = 0;
    std::vector<status_t> results(2, OK);
    auto sender = [&](int32_t id) {
        for (;;) {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return sent >= kSends || sent % 2 == id; });
            if (sent >= kSends) return;
            if (status_t err = note(id, sent); err != OK) results[id] = err;
            ++sent;
            changed.notify_all();
        }
    };
    std::thread a(sender, 0), b(sender, 1);
    a.join();
    b.join();
    EXPECT_EQ(results, (std::vector<status_t>{OK, OK}));

    const Log ran = log(kSends);
    ASSERT_EQ(ran.notes.size(), static_cast<size_t>(kSends));
    for (int32_t i = 0; i < kSends; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ran.notes[i], std::make_pair(i % 2, i)) << "ran out of send order";
    }
    EXPECT_FALSE(ran.overlapped) << "two one-way calls to one object ran at once";
}

TEST_F(OnewayTest, ATwoWayCallAfterASlowOneWayCallIsAnsweredWhileItRuns) {
    Parcel request;
    ASSERT_EQ(binder->transact(kOnewayHold, request, nullptr, IBinder::FLAG_ONEWAY), OK);
    ASSERT_TRUE(service->waitForLine("oneway-in"));
    // The one-way handler waits until released: this answer comes while it runs.
    EXPECT_EQ(echo(), OK);
    Parcel release, reply;
    ASSERT_EQ(binder->transact(kOnewayRelease, release, &reply), OK);
    EXPECT_TRUE(service->waitForLine("oneway-out"));
}

TEST_F(OnewayTest, AFloodFailsOnceTheReceiversSpaceIsFullAndNothingHangs) {
    // The first one-way call holds the object's queue: everything after it
    // waits in the receiver's space until it is released.
    Parcel hold;
    ASSERT_EQ(binder->transact(kOnewayHold, hold, nullptr, IBinder::FLAG_ONEWAY), OK);
    ASSERT_TRUE(service->waitForLine("oneway-in"));

    constexpr size_t kPadding = 16 * 1024;
    int accepted = 0;
    status_t last = OK;
    for (int i = 0; i < 1000 && last == OK; ++i) {
        last = note(0, i, kPadding);
        if (last == OK) ++accepted;
    }
    EXPECT_EQ(last, FAILED_TRANSACTION) << "a flood was never refused";
    // About a megabyte of space: dozens of these, not a handful, not hundreds.
    EXPECT_GT(accepted, 32);
    EXPECT_LT(accepted, 128);
    // Two-way calls go on meanwhile.
    EXPECT_EQ(echo(), OK);

    Parcel release, reply;
    ASSERT_EQ(binder->transact(kOnewayRelease, release, &reply), OK);
    const Log ran = log(accepted);
    ASSERT_EQ(ran.notes.size(), static_cast<size_t>(accepted)) << "an accepted one-way call was lost";
    for (int32_t i = 0; i < accepted; ++i) EXPECT_EQ(ran.notes[i].second, i);

    // The space comes back as the calls finish. The receiver gives it back
    // on the same connection, in order, as it calls us back after the last of
    // them: once the call back is here, so is all of the space.
    sp<PingBack> back = new PingBack();
    Parcel ping;
    ping.writeStrongBinder(back);
    ASSERT_EQ(binder->transact(kOnewayPingBack, ping, nullptr, IBinder::FLAG_ONEWAY), OK);
    ASSERT_TRUE(back->waitFor(1));
    int again = 0;
    while (again < accepted && note(1, again, kPadding) == OK) ++again;
    EXPECT_GE(again, accepted - 1) << "the space of finished calls did not come back";
}

}  // namespace
}  // namespace camres::transport_test
