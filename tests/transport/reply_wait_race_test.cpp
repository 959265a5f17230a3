// Reply waits and hand-offs without the thread state's lock: the waiting
// thread writes its secrets into fixed slots (deeper waits under the lock), a
// hand-off that races the end of a wait either lands in the inbox, and so
// reaches the pool when the outermost wait ends, or is refused; never lost,
// never taken by a wait that is over.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "EventLoop.h"
#include "ShmChannel.h"
#include "ThreadState.h"

namespace android::hardware::details {
namespace {

using namespace std::chrono_literals;

// Long enough for any machine: a wait that needs it has failed.
constexpr auto kPatience = 10s;

Message callWithHead(uint32_t n) {
    Message m;
    m.type = MsgType::kTransaction;
    m.head = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)};
    return m;
}

// What the pool of this process was given to serve (its backlog handler).
struct Backlog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> heads;
};
Backlog& backlog() {
    static auto* b = new Backlog();  // pool threads outlive the tests
    return *b;
}
void recordBacklog(Watch*, Message message) {
    Backlog& b = backlog();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        b.heads.push_back(std::move(message.head));
    }
    b.changed.notify_all();
}

class ReplyWaitRaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(backlog().lock);
            backlog().heads.clear();
        }
        pool().setHandlers(nullptr, recordBacklog, nullptr);
        pool().ensureStarted();
    }
    // Waits until the pool got `n` calls; their heads.
    std::vector<std::vector<uint8_t>> awaitBacklog(size_t n) {
        Backlog& b = backlog();
        std::unique_lock<std::mutex> guard(b.lock);
        EXPECT_TRUE(b.changed.wait_for(guard, kPatience, [&] { return b.heads.size() >= n; }))
                << "the pool got " << b.heads.size() << " of " << n << " calls";
        return b.heads;
    }
};

TEST_F(ReplyWaitRaceTest, HandOffsRacingTheEndOfWaitsReachThePoolExactlyOnce) {
    constexpr int kRounds = 2000;
    UniqueFd memfd;
    std::unique_ptr<ShmLink> link = ShmLink::create(&memfd);
    ASSERT_NE(link, nullptr);
    std::atomic<uint64_t> token{0};
    // The secret of the wait open now (0 between waits), and the round it is of.
    std::atomic<uint64_t> secret{0};
    std::atomic<int> round{-1};
    std::atomic<int> seen{-1};  // the last round the hander read
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Watch>> watches;
    for (int i = 0; i < kRounds; ++i) watches.push_back(std::make_unique<Watch>(nullptr));

    std::thread waiter([&] {
        ThreadState& ts = threadState();
        ASSERT_EQ(ts.prepareToWait(), OK);
        token.store(ts.token);
        for (int i = 0; i < kRounds; ++i) {
            {
                ReplyWait wait(ts, link.get());
                round.store(i);
                secret.store(wait.secret());
                // Ends as soon as the other thread has read the secret: its
                // hand-off races the end of the wait.
                const auto deadline = std::chrono::steady_clock::now() + kPatience;
                while (seen.load() < i && std::chrono::steady_clock::now() < deadline) {
                }
            }
            secret.store(0);
        }
        stop.store(true);
    });

    std::vector<uint32_t> accepted;
    int lastRound = -1;
    uint64_t lastSecret = 0;
    while (!stop.load()) {
        const int r = round.load();
        const uint64_t s = secret.load();
        if (s == 0 || r == lastRound) continue;
        lastRound = r;
        seen.store(r);
        lastSecret = s;
        Message msg = callWithHead(static_cast<uint32_t>(r));
        if (handToWaitingThread(token.load(), s, watches[static_cast<size_t>(r)].get(), msg)) {
            accepted.push_back(static_cast<uint32_t>(r));
        }
    }
    waiter.join();
    ASSERT_NE(lastSecret, 0u) << "the waiter's secrets were seen";
    Message late = callWithHead(kRounds);
    EXPECT_FALSE(handToWaitingThread(token.load(), lastSecret, watches[0].get(), late)) << "that wait is over";

    // Each accepted call reached the pool once, and nothing else did.
    std::vector<std::vector<uint8_t>> got = awaitBacklog(accepted.size());
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t r : accepted) expected.push_back(callWithHead(r).head);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// Waits nested beyond the fixed slots keep their secrets under the lock: a
// call is handed with the secret of any wait open now, in the slots or past
// them, and refused with one of a wait that ended.
TEST_F(ReplyWaitRaceTest, NestedWaitsInAndBeyondTheSlotsTakeHandOffsWhileOpen) {
    constexpr size_t kDepth = ThreadState::kSecretSlots + 4;
    struct Case {
        const char* name;
        size_t level;  // 0: the outermost wait
    };
    const Case cases[] = {
            {"outermost", 0},
            {"last in the slots", ThreadState::kSecretSlots - 1},
            {"first past the slots", ThreadState::kSecretSlots},
            {"innermost", kDepth - 1},
    };
    std::vector<uint64_t> secrets(kDepth);
    uint64_t token = 0;
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    auto say = [&](int s) {
        {
            std::lock_guard<std::mutex> guard(lock);
            step = s;
        }
        changed.notify_all();
    };
    auto await = [&](int s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return step >= s; });
    };
    size_t inboxWhileOpen = 0;
    std::thread waiter([&] {
        ThreadState& ts = threadState();
        ASSERT_EQ(ts.prepareToWait(), OK);
        token = ts.token;
        std::vector<std::unique_ptr<ReplyWait>> waits;
        for (size_t i = 0; i < kDepth; ++i) {
            waits.push_back(std::make_unique<ReplyWait>(ts, nullptr));
            secrets[i] = waits.back()->secret();
        }
        say(1);
        (void)await(2);
        {
            std::lock_guard<std::mutex> guard(ts.lock);
            inboxWhileOpen = ts.inbox.size();
        }
        // Inner waits end first; the outermost keeps the calls in the inbox
        // until it ends too.
        while (waits.size() > 1) waits.pop_back();
        say(3);
        (void)await(4);
        waits.clear();
    });
    ASSERT_TRUE(await(1));
    std::vector<std::unique_ptr<Watch>> watches;
    for (size_t i = 0; i < std::size(cases); ++i) watches.push_back(std::make_unique<Watch>(nullptr));
    for (size_t i = 0; i < std::size(cases); ++i) {
        Message msg = callWithHead(static_cast<uint32_t>(100 + i));
        EXPECT_TRUE(handToWaitingThread(token, secrets[cases[i].level], watches[i].get(), msg)) << cases[i].name;
    }
    Message unknown = callWithHead(99);
    EXPECT_FALSE(handToWaitingThread(token, secrets[0] ^ 1, watches[0].get(), unknown)) << "no wait of this secret";
    say(2);
    ASSERT_TRUE(await(3));
    for (size_t i = 1; i < std::size(cases); ++i) {
        Message late = callWithHead(static_cast<uint32_t>(200 + i));
        EXPECT_FALSE(handToWaitingThread(token, secrets[cases[i].level], watches[i].get(), late))
                << cases[i].name << ": that wait is over";
    }
    say(4);
    waiter.join();
    EXPECT_EQ(inboxWhileOpen, std::size(cases));
    std::vector<std::vector<uint8_t>> got = awaitBacklog(std::size(cases));
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < std::size(cases); ++i) expected.push_back(callWithHead(static_cast<uint32_t>(100 + i)).head);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace android::hardware::details
