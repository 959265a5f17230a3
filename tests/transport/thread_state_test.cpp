// The per-thread call-chain state in process: a call is handed only to a
// thread that waits for a reply right now, into its inbox, waking its wait;
// what is still in the inbox when the outermost wait ends goes to the pool.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
using Clock = std::chrono::steady_clock;

// Long enough for any machine: a wait that needs it has failed.
constexpr auto kPatience = 10s;

Message callWithHead(uint8_t seed) {
    Message m;
    m.type = MsgType::kTransaction;
    m.flags = kFlagHold;
    m.head = {seed, static_cast<uint8_t>(seed + 1), static_cast<uint8_t>(seed + 2)};
    return m;
}

// Steps between the test and a thread of its own, each said once.
class Steps {
  public:
    void say(int step) {
        {
            std::lock_guard<std::mutex> guard(lock);
            reached = std::max(reached, step);
        }
        changed.notify_all();
    }
    bool await(int step) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return reached >= step; });
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    int reached = 0;
};

// The inbox of `ts`, copied out: (watch, head) of each handoff.
std::vector<std::pair<Watch*, std::vector<uint8_t>>> inboxOf(ThreadState& ts) {
    std::lock_guard<std::mutex> guard(ts.lock);
    std::vector<std::pair<Watch*, std::vector<uint8_t>>> out;
    for (const Handoff& h : ts.inbox) out.emplace_back(h.watch, h.message.head);
    return out;
}

// ---- refusals ---------------------------------------------------------------

// A thread whose state is set up as a case says, kept so until the test
// lets it go (or gone already).
class Subject {
  public:
    enum class Kind {
        kIdlePrepared,
        kWaitingUnprepared,
        kWaitedBefore,
        kGone,
        kWaitingElsewhere,  // waits now, in another call than the one whose secret is offered
    };

    explicit Subject(Kind kind) : thread([this, kind] { run(kind); }) {
        ready.await(1);
        if (kind == Kind::kGone) finish();
    }
    ~Subject() { finish(); }

    void finish() {
        release.say(1);
        if (thread.joinable()) thread.join();
    }

    uint64_t token = 0;
    // The secret offered: of the call it waited in before (kWaitedBefore,
    // kWaitingElsewhere), of its wait now (kWaitingUnprepared), else none.
    uint64_t secret = 0;
    ThreadState* state = nullptr;  // while the thread lives

  private:
    void run(Kind kind) {
        ThreadState& ts = threadState();
        token = ts.token;
        state = &ts;
        if (kind != Kind::kWaitingUnprepared) {
            EXPECT_EQ(ts.prepareToWait(), OK);
        }
        std::optional<ReplyWait> wait;
        if (kind == Kind::kWaitedBefore || kind == Kind::kWaitingElsewhere) {
            ReplyWait once(ts, nullptr);
            secret = once.secret();
        }
        if (kind == Kind::kWaitingUnprepared || kind == Kind::kWaitingElsewhere) wait.emplace(ts, nullptr);
        if (kind == Kind::kWaitingUnprepared) secret = wait->secret();
        ready.say(1);
        release.await(1);
    }

    Steps ready, release;
    std::thread thread;
};

TEST(ThreadStateTest, ACallIsHandedOnlyToAKnownThreadThatWaitsNow) {
    struct Case {
        const char* what;
        std::optional<Subject::Kind> kind;  // none: a token nobody has
    };
    const Case cases[] = {
            {"a token of no thread", std::nullopt},
            {"a thread that does not wait", Subject::Kind::kIdlePrepared},
            {"a thread that waits with no wake-up to ring", Subject::Kind::kWaitingUnprepared},
            {"a thread whose wait ended", Subject::Kind::kWaitedBefore},
            {"a thread that is gone", Subject::Kind::kGone},
            {"a waiting thread, with the secret of a call it no longer waits in", Subject::Kind::kWaitingElsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Subject> subject;
        uint64_t token = randomId();
        uint64_t secret = randomId();
        if (c.kind.has_value()) {
            subject.emplace(*c.kind);
            token = subject->token;
            if (subject->secret != 0) secret = subject->secret;
        }
        Watch w(nullptr);
        Message msg = callWithHead(7);
        EXPECT_FALSE(handToWaitingThread(token, secret, &w, msg));
        EXPECT_EQ(msg.head, callWithHead(7).head) << "the call stays the caller's";
        EXPECT_EQ(w.handoff.load(), 0u) << "and so does its watch";
        if (c.kind.has_value() && *c.kind != Subject::Kind::kGone) {
            EXPECT_TRUE(inboxOf(*subject->state).empty());
        }
    }
}

// ---- handing over -----------------------------------------------------------

TEST(ThreadStateTest, AHandedCallLandsInTheWaitingThreadsInboxAndWakesIt) {
    Steps steps;
    uint64_t token = 0;
    uint64_t secret = 0;
    bool woke = false;
    uint64_t rings = 0;
    std::vector<std::pair<Watch*, std::vector<uint8_t>>> received;
    std::vector<Handoff> taken;
    std::thread waiter([&] {
        ThreadState& ts = threadState();
        EXPECT_EQ(ts.prepareToWait(), OK);
        token = ts.token;
        ReplyWait wait(ts, nullptr);
        secret = wait.secret();
        steps.say(1);
        pollfd p{ts.wakeFd.get(), POLLIN, 0};
        woke = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
        (void)!read(ts.wakeFd.get(), &rings, sizeof(rings));
        received = inboxOf(ts);
        // Served here, as the transport's waiter does: nothing left for the pool.
        std::lock_guard<std::mutex> guard(ts.lock);
        for (Handoff& h : ts.inbox) taken.push_back(std::move(h));
        ts.inbox.clear();
    });
    ASSERT_TRUE(steps.await(1));
    Watch w(nullptr);
    Message msg = callWithHead(40);
    Message guessed = callWithHead(41);
    EXPECT_FALSE(handToWaitingThread(token, secret ^ 1, &w, guessed)) << "a wrong secret is refused";
    EXPECT_FALSE(handToWaitingThread(token, 0, &w, guessed)) << "and so is none";
    const bool handed = handToWaitingThread(token, secret, &w, msg);
    waiter.join();
    ASSERT_TRUE(handed);
    EXPECT_EQ(w.handoff.load(), 1u) << "the watch went to its new owner";
    EXPECT_TRUE(woke) << "its wake-up rang";
    EXPECT_EQ(rings, 1u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, &w);
    EXPECT_EQ(received[0].second, callWithHead(40).head);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].message.type, MsgType::kTransaction);
    EXPECT_EQ(taken[0].message.flags, kFlagHold);
}

TEST(ThreadStateTest, AHandedCallEndsTheWaitOnTheRingOfTheReply) {
    UniqueFd memfd;
    std::unique_ptr<ShmLink> link = ShmLink::create(&memfd);
    ASSERT_NE(link, nullptr);
    Steps steps;
    uint64_t token = 0;
    uint64_t secret = 0;
    ShmLink::Wait ended = ShmLink::Wait::kReady;
    size_t inbox = 0;
    std::thread waiter([&] {
        ThreadState& ts = threadState();
        EXPECT_EQ(ts.prepareToWait(), OK);
        token = ts.token;
        ReplyWait wait(ts, link.get());
        secret = wait.secret();
        steps.say(1);
        ended = link->wait(-1, Clock::now() + kPatience);
        std::lock_guard<std::mutex> guard(ts.lock);
        inbox = ts.inbox.size();
        ts.inbox.clear();
    });
    ASSERT_TRUE(steps.await(1));
    Watch w(nullptr);
    Message msg = callWithHead(50);
    EXPECT_TRUE(handToWaitingThread(token, secret, &w, msg));
    waiter.join();
    EXPECT_EQ(ended, ShmLink::Wait::kPoked);
    EXPECT_EQ(inbox, 1u);
}

// ---- what is left at the end of the outermost wait --------------------------

// The pool's backlog handler of this process: records what the pool was
// given to serve.
struct Backlog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Watch*, std::vector<uint8_t>>> served;
};
Backlog& backlog() {
    static auto* b = new Backlog();  // pool threads outlive the tests
    return *b;
}
void recordBacklog(Watch* w, Message message) {
    Backlog& b = backlog();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        b.served.emplace_back(w, std::move(message.head));
    }
    b.changed.notify_all();
}

TEST(ThreadStateTest, CallsStillInTheInboxWhenTheOutermostWaitEndsGoToThePool) {
    {
        std::lock_guard<std::mutex> guard(backlog().lock);
        backlog().served.clear();
    }
    pool().setHandlers(nullptr, recordBacklog, nullptr);
    pool().ensureStarted();

    UniqueFd fdOuter, fdInner;
    std::unique_ptr<ShmLink> outerLink = ShmLink::create(&fdOuter), innerLink = ShmLink::create(&fdInner);
    ASSERT_NE(outerLink, nullptr);
    ASSERT_NE(innerLink, nullptr);

    Steps toWaiter, fromWaiter;
    uint64_t token = 0;
    uint64_t outerSecret = 0, innerSecret = 0;
    struct Seen {
        int waiting = -1;
        size_t inbox = 0;
        ShmLink* shmWait = nullptr;
    };
    Seen inInner, afterInner, afterOuter;
    auto look = [](ThreadState& ts) {
        std::lock_guard<std::mutex> guard(ts.lock);
        return Seen{ts.waiting, ts.inbox.size(), ts.shmWait};
    };
    std::thread waiter([&] {
        ThreadState& ts = threadState();
        EXPECT_EQ(ts.prepareToWait(), OK);
        token = ts.token;
        {
            ReplyWait outer(ts, outerLink.get());
            outerSecret = outer.secret();
            {
                ReplyWait inner(ts, innerLink.get());
                innerSecret = inner.secret();
                fromWaiter.say(1);
                toWaiter.await(1);  // two calls handed meanwhile
                inInner = look(ts);
            }
            afterInner = look(ts);
            // Not the outermost: they stay for this thread.
            fromWaiter.say(2);
            toWaiter.await(2);
        }
        afterOuter = look(ts);
    });

    ASSERT_TRUE(fromWaiter.await(1));
    Watch first(nullptr), second(nullptr);
    Message a = callWithHead(60), b = callWithHead(70);
    // Either call it waits in now: the outer one's chain may come back too.
    EXPECT_TRUE(handToWaitingThread(token, innerSecret, &first, a));
    EXPECT_TRUE(handToWaitingThread(token, outerSecret, &second, b));
    toWaiter.say(1);
    ASSERT_TRUE(fromWaiter.await(2));
    {
        std::lock_guard<std::mutex> guard(backlog().lock);
        EXPECT_TRUE(backlog().served.empty()) << "nothing goes to the pool while a wait is left";
    }
    toWaiter.say(2);
    waiter.join();

    EXPECT_EQ(inInner.waiting, 2);
    EXPECT_EQ(inInner.inbox, 2u);
    EXPECT_EQ(inInner.shmWait, innerLink.get());
    EXPECT_EQ(afterInner.waiting, 1);
    EXPECT_EQ(afterInner.inbox, 2u);
    EXPECT_EQ(afterInner.shmWait, outerLink.get()) << "the outer wait's ring again";
    EXPECT_EQ(afterOuter.waiting, 0);
    EXPECT_EQ(afterOuter.inbox, 0u);
    EXPECT_EQ(afterOuter.shmWait, nullptr);

    Backlog& served = backlog();
    std::unique_lock<std::mutex> guard(served.lock);
    ASSERT_TRUE(served.changed.wait_for(guard, kPatience, [&] { return served.served.size() >= 2; }))
            << "the pool was handed " << served.served.size() << " of 2 calls";
    std::vector<std::pair<Watch*, std::vector<uint8_t>>> got = served.served;
    std::sort(got.begin(), got.end());
    std::vector<std::pair<Watch*, std::vector<uint8_t>>> expected = {{&first, callWithHead(60).head},
                                                                     {&second, callWithHead(70).head}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "each call with the watch it was read from";
    EXPECT_EQ(first.handoff.load(), 2u) << "handed to the thread, then to the pool";
    EXPECT_EQ(second.handoff.load(), 2u);
}

}  // namespace
}  // namespace android::hardware::details
