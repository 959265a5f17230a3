// The passthrough wrapper's one-way queue: notifySyspropsChanged and
// addOnewayTask, the queue's limit, its trace sections and the wrapper's
// release while tasks wait.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>

#include "FakeCameraResourceService.h"
#include "TraceRecorder.h"

namespace camres::testing {
namespace {

using camres16::BsHwCameraResourceService;

constexpr uint64_t kHal = 0x800;
constexpr int32_t kTransactionFailed = -129;
constexpr int kQueueLimit = 3000;
constexpr const char kNotifyTrace[] = "HIDL::IHwCameraResourceService::notifySyspropsChanged::passthrough";
constexpr const char kQueueFull[] = "Passthrough oneway function queue exceeds maximum size.";

class PassthroughQueueTest : public ::testing::Test {
  protected:
    void TearDown() override {
        gate.set();
        if (wrapper) drain();
    }

    // Holds the worker inside the first notification, before the
    // implementation does anything, until `gate` is set.
    void holdFirstNotification() {
        fake->onNotify = [this, first = std::make_shared<std::atomic<bool>>(true)] {
            if (!first->exchange(false)) return;
            entered.set();
            EXPECT_TRUE(gate.waitFor()) << "the test never opened the gate";
        };
    }

    // Returns once every task queued before it has run.
    void drain() {
        auto done = std::make_shared<Event>();
        ASSERT_TRUE(wrapper->addOnewayTask([done] { done->set(); }).isOk());
        ASSERT_TRUE(done->waitFor()) << "queued tasks did not finish";
    }

    // Declared first, destroyed last: queued tasks refer to them.
    Event gate;
    Event entered;
    TraceRecorder trace{0};
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService;
    sp<BsHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
};

TEST_F(PassthroughQueueTest, CallerReturnsBeforeTheImplementationRuns) {
    holdFirstNotification();
    Return<void> r = wrapper->notifySyspropsChanged();
    EXPECT_TRUE(r.isOk()) << r.description();
    // The implementation is held back by a gate that only this thread opens.
    EXPECT_EQ(fake->callCount("notifySyspropsChanged"), 0);
    ASSERT_TRUE(entered.waitFor());
    EXPECT_EQ(fake->callCount("notifySyspropsChanged"), 0);
    gate.set();
    ASSERT_TRUE(fake->notifications->waitUntil(1));
    std::vector<FakeCameraResourceService::Call> calls = fake->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST_F(PassthroughQueueTest, QueuedCallsRunInOrderOnOneOtherThread) {
    std::mutex logMutex;
    std::vector<std::pair<std::string, std::thread::id>> log;
    auto note = [&](std::string what) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.emplace_back(std::move(what), std::this_thread::get_id());
    };
    fake->onNotify = [&] { note("notify"); };
    constexpr int kRounds = 50;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(wrapper->addOnewayTask([&note, i] { note("task " + std::to_string(i)); }).isOk());
        ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    }
    drain();
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 2u * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(log[2 * i].first, "task " + std::to_string(i));
        EXPECT_EQ(log[2 * i + 1].first, "notify");
    }
    for (const auto& entry : log) {
        EXPECT_EQ(entry.second, log.front().second);
        EXPECT_NE(entry.second, std::this_thread::get_id());
    }
}

// With the worker held inside one call, 3000 more wait and the next is
// refused at once; the refused call never reaches the implementation, and
// calls are accepted again once the queue has drained.
TEST_F(PassthroughQueueTest, RefusesAtTheLimitAndRecoversAfterDraining) {
    holdFirstNotification();
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(entered.waitFor());
    for (int i = 0; i < kQueueLimit; ++i) ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk()) << "call " << i;

    trace.setTags(kHal);
    trace.clear();
    Return<void> refused = wrapper->notifySyspropsChanged();
    trace.setTags(0);
    EXPECT_EQ(refused.getStatus().exceptionCode(), kTransactionFailed);
    EXPECT_EQ(refused.getStatus().transactionError(), 0);
    EXPECT_EQ(refused.getStatus().exceptionMessage(), kQueueFull);
    // The refused call's section is closed on the thread that opened it.
    std::vector<TraceEvent> events = trace.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, TraceEvent::Kind::kBegin);
    EXPECT_EQ(events[0].name, kNotifyTrace);
    EXPECT_EQ(events[1].kind, TraceEvent::Kind::kEnd);
    for (const TraceEvent& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());

    std::atomic<bool> refusedTaskRan{false};
    Return<void> refusedTask = wrapper->addOnewayTask([&] { refusedTaskRan = true; });
    EXPECT_EQ(refusedTask.getStatus().exceptionCode(), kTransactionFailed);
    EXPECT_EQ(refusedTask.getStatus().exceptionMessage(), kQueueFull);

    gate.set();
    ASSERT_TRUE(fake->notifications->waitUntil(1 + kQueueLimit));
    drain();
    EXPECT_EQ(fake->callCount("notifySyspropsChanged"), 1 + kQueueLimit);
    EXPECT_FALSE(refusedTaskRan);

    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    drain();
    EXPECT_EQ(fake->callCount("notifySyspropsChanged"), 2 + kQueueLimit);
}

// The begin is issued on the caller's thread, the end on the queue's thread
// once the implementation has returned; each follows the mask of its moment.
TEST_F(PassthroughQueueTest, SectionOpensOnTheCallerAndEndsOnTheQueueAfterTheImplementation) {
    struct MaskCase {
        const char* name;
        uint64_t atBegin;
        uint64_t duringCall;
        size_t begins;
        size_t ends;
    };
    const MaskCase masks[] = {
            {"tag set throughout", kHal, kHal, 1, 1},
            {"every tag but 0x800", ~kHal, ~kHal, 0, 0},
            {"tag cleared inside the implementation", kHal, 0, 1, 0},
            {"tag set inside the implementation", 0, kHal, 0, 1},
    };
    for (const MaskCase& m : masks) {
        SCOPED_TRACE(m.name);
        trace.setTags(m.atBegin);
        trace.clear();
        size_t endsWhileInImplementation = 99;
        std::thread::id implementationThread;
        fake->onNotify = [&] {
            trace.setTags(m.duringCall);
            endsWhileInImplementation = trace.ends();
            implementationThread = std::this_thread::get_id();
        };
        ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
        drain();
        trace.setTags(0);
        EXPECT_EQ(endsWhileInImplementation, 0u);
        EXPECT_NE(implementationThread, std::this_thread::get_id());
        EXPECT_EQ(trace.begins(kNotifyTrace), m.begins);
        EXPECT_EQ(trace.ends(), m.ends);
        for (const TraceEvent& e : trace.events()) {
            EXPECT_EQ(e.thread, e.kind == TraceEvent::Kind::kBegin ? std::this_thread::get_id() : implementationThread);
        }
    }
}

// The caller learns only whether its call was queued. The dropped failure is
// left to the platform, which notes an unchecked failed result in one line.
TEST_F(PassthroughQueueTest, ImplementationFailureNeverReachesTheCaller) {
    fake->notifyStatus = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "sysprops refused by the implementation");
    ::testing::internal::CaptureStderr();
    Return<void> r = wrapper->notifySyspropsChanged();
    drain();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.isOk()) << r.description();
    EXPECT_EQ(r.getStatus().exceptionMessage(), "");
    EXPECT_EQ(fake->callCount("notifySyspropsChanged"), 1);
    size_t notes = 0;
    for (size_t at = err.find("sysprops refused"); at != std::string::npos; at = err.find("sysprops refused", at + 1)) {
        ++notes;
    }
    EXPECT_EQ(notes, 1u) << err;
}

// Releasing the wrapper on the caller's thread while tasks wait: the release
// does not wait for them, every accepted task still runs, and the
// implementation goes only after the last of them.
TEST_F(PassthroughQueueTest, ReleasingTheWrapperWithTasksQueuedLosesNoneAndKeepsTheImplementation) {
    constexpr int kQueued = 50;
    holdFirstNotification();
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(entered.waitFor());
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    std::shared_ptr<Event> implementationDestroyed = fake->destroyed;
    std::shared_ptr<Counter> notifications = fake->notifications;
    fake = nullptr;  // from here on only the wrapper and the tasks hold it

    Event released;
    std::thread releaser([&] {
        wrapper = nullptr;
        released.set();
    });
    EXPECT_TRUE(released.waitFor()) << "releasing the wrapper waited for the held task";
    EXPECT_FALSE(implementationDestroyed->isSet());
    gate.set();
    releaser.join();

    EXPECT_TRUE(implementationDestroyed->waitFor());
    EXPECT_EQ(notifications->value(), 1 + kQueued);
}

// The last reference to the wrapper goes inside a queued call, on the queue's
// own thread: the wrapper is destroyed there without deadlock, and the tasks
// queued behind that call still run.
TEST_F(PassthroughQueueTest, ReleasingTheWrapperInsideAQueuedCallLosesNothing) {
    constexpr int kQueued = 20;
    auto lastReference = std::make_shared<sp<BsHwCameraResourceService>>(wrapper);
    wp<BsHwCameraResourceService> weakWrapper = wrapper;
    wrapper = nullptr;
    fake->onNotify = [this, lastReference, first = std::make_shared<std::atomic<bool>>(true)] {
        if (!first->exchange(false)) return;
        entered.set();
        EXPECT_TRUE(gate.waitFor());
        *lastReference = nullptr;  // destroys the wrapper on this thread
    };
    ASSERT_TRUE((*lastReference)->notifySyspropsChanged().isOk());
    ASSERT_TRUE(entered.waitFor());
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE((*lastReference)->notifySyspropsChanged().isOk());
    std::shared_ptr<Event> implementationDestroyed = fake->destroyed;
    std::shared_ptr<Counter> notifications = fake->notifications;
    fake = nullptr;
    gate.set();

    EXPECT_TRUE(notifications->waitUntil(1 + kQueued));
    EXPECT_TRUE(implementationDestroyed->waitFor());
    EXPECT_EQ(notifications->value(), 1 + kQueued);
    EXPECT_EQ(weakWrapper.promote(), nullptr);
}

}  // namespace
}  // namespace camres::testing
