/*
 * Checks that trace events follow a tag mask that changes while the process runs, and that a
 * replaceable sink receives them. Two tests emit events through tracedSection and then read what a
 * TraceRecorder collected, one on a single thread and one on several. The third bypasses the mask,
 * calls the begin and end bodies directly and counts what reaches each of two sinks.
 */
#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TraceRecorder.h"

namespace {

using camres::testing::TraceEvent;
using camres::testing::TraceRecorder;

static_assert(ATRACE_TAG_HAL == 0x800);

// What a traced call does: each begin and each end only while the tag is on.
void tracedSection(const char* name, const std::function<void()>& body = nullptr) {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_begin_body(name);
    if (body) body();
    // Reads the mask again instead of reusing the first result, so a body that clears it leaves a
    // begin without an end.
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_end_body();
}

TEST(TraceTest, MaskChangesAtRunTime) {
    TraceRecorder recorder(0);
    EXPECT_EQ(0u, atrace_get_enabled_tags());
    tracedSection("off");
    recorder.setTags(ATRACE_TAG_HAL | 1);
    // The mask comes back whole, 0x800 | 1 = 0x801, not reduced to the HAL bit.
    EXPECT_EQ(uint64_t{ATRACE_TAG_HAL | 1}, atrace_get_enabled_tags());
    tracedSection("on");
    // Switched off inside the section: the begin went out, the end does not.
    tracedSection("half", [&] { recorder.setTags(0); });
    EXPECT_EQ(0u, atrace_get_enabled_tags());
    const std::vector<TraceEvent> events = recorder.events();
    // Begin and end of "on", then the lone begin of "half"; fatal because the indexing below needs
    // all three.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("on", events[0].name);
    EXPECT_EQ(TraceEvent::Kind::kEnd, events[1].kind);
    EXPECT_EQ("half", events[2].name);
    EXPECT_EQ(0u, recorder.begins("off"));
}

TEST(TraceTest, SinkSeesKindNameAndThreadOfEveryEvent) {
    TraceRecorder recorder;
    constexpr int kThreads = 6;
    // Holds each thread until all six have stored their names, so that their sections can overlap.
    std::latch start(kThreads);
    std::map<std::thread::id, std::string> names;
    std::mutex namesLock;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "section" + std::to_string(i);
            {
                std::lock_guard<std::mutex> lock(namesLock);
                names[std::this_thread::get_id()] = name;
            }
            start.arrive_and_wait();
            tracedSection(name.c_str(), [&] { tracedSection("inner"); });
        });
    }
    // After the joins no thread writes names any more, so it is read below without its lock.
    for (std::thread& t : threads) t.join();

    // Per thread: outer begin, inner begin, end, end, in that order.
    std::map<std::thread::id, std::vector<TraceEvent>> byThread;
    for (const TraceEvent& e : recorder.events()) byThread[e.thread].push_back(e);
    ASSERT_EQ(size_t{kThreads}, byThread.size());
    for (const auto& [thread, events] : byThread) {
        // Checked before names[thread], which would insert an empty name for an unknown thread.
        ASSERT_EQ(1u, names.count(thread)) << "an event from a thread that traced nothing";
        SCOPED_TRACE(names[thread]);
        ASSERT_EQ(4u, events.size());
        EXPECT_EQ(TraceEvent::Kind::kBegin, events[0].kind);
        EXPECT_EQ(names[thread], events[0].name);
        EXPECT_EQ(TraceEvent::Kind::kBegin, events[1].kind);
        EXPECT_EQ("inner", events[1].name);
        EXPECT_EQ(TraceEvent::Kind::kEnd, events[2].kind);
        EXPECT_EQ(TraceEvent::Kind::kEnd, events[3].kind);
    }
}

// Counts events; for checking sink replacement.
class CountingSink : public android::trace::TraceSink {
  public:
    void begin(const char*) override { ++begins; }
    void end() override { ++ends; }
    std::atomic<int> begins{0};
    std::atomic<int> ends{0};
};

TEST(TraceTest, SinkReplacementAndNoSink) {
    auto first = std::make_shared<CountingSink>();
    auto second = std::make_shared<CountingSink>();
    std::shared_ptr<android::trace::TraceSink> before = android::trace::setSink(first);
    atrace_begin_body("to first");
    // The swap falls between begin and end, so first counts 1 and 0, second 0 and 1. A mismatch
    // here is not fatal, so the restore below still runs.
    EXPECT_EQ(first, android::trace::setSink(second));
    atrace_end_body();
    EXPECT_EQ(second, android::trace::setSink(nullptr));
    // Without a sink the events go nowhere, harmlessly.
    atrace_begin_body("nowhere");
    atrace_end_body();
    android::trace::setSink(before);
    EXPECT_EQ(1, first->begins);
    EXPECT_EQ(0, first->ends);
    EXPECT_EQ(0, second->begins);
    EXPECT_EQ(1, second->ends);
}

}  // namespace
