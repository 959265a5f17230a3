/*
 * Exercises the reference counting of RefBase, sp and wp with an object that reports its hooks and
 * its destruction to a Witness, so that a test can compare the whole ordered list of events. The
 * first tests follow one object on one thread: held strongly, never held strongly, refused
 * promotion, deleted directly. The next ones compare and convert references across base classes.
 * The last ones let threads copy, promote and release at the same time, released together by a
 * latch. A Witness is declared before the references in its test and so is destroyed after them.
 */
#include <utils/RefBase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using android::RefBase;
using android::sp;
using android::wp;

// Records the hooks and the destruction of one object, in order. Outlives the
// objects it watches.
struct Witness {
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so the caller compares a stable snapshot even if another
    // thread adds an event meanwhile.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class Watched : public virtual RefBase {
  public:
    explicit Watched(Witness* witness, bool acceptFirstPromotion = true)
        : witness(witness), acceptFirstPromotion(acceptFirstPromotion) {}
    // Writes to the witness from the destructor, so the Witness, which is not owned, must still
    // exist when the last reference goes.
    ~Watched() override { witness->add("destroyed"); }

    void onFirstRef() override { witness->add("onFirstRef"); }
    void onLastStrongRef(const void*) override { witness->add("onLastStrongRef"); }
    // Records the attempt before deciding, so that a refused one shows up as well. When
    // acceptFirstPromotion is false the base class is not asked; otherwise its answer stands.
    bool onIncStrongAttempted(uint32_t flags, const void* id) override {
        witness->add("onIncStrongAttempted");
        return acceptFirstPromotion && RefBase::onIncStrongAttempted(flags, id);
    }
    void onLastWeakRef(const void*) override { witness->add("onLastWeakRef"); }

  private:
    Witness* const witness;
    const bool acceptFirstPromotion;
};

using Events = std::vector<std::string>;

TEST(RefBaseTest, HooksRunInOrderAndTheLastStrongReferenceDeletes) {
    Witness w;
    sp<Watched> a = new Watched(&w);
    EXPECT_EQ(Events{"onFirstRef"}, w.seen());
    EXPECT_EQ(1, a->getStrongCount());
    sp<Watched> b = a;
    // A reference through the base class counts on the same object, which makes three with a and
    // b.
    sp<RefBase> c = a;
    EXPECT_EQ(3, a->getStrongCount());
    a.clear();
    b = nullptr;
    EXPECT_EQ(Events{"onFirstRef"}, w.seen()) << "deleted while a strong reference remains";
    c.clear();
    EXPECT_EQ((Events{"onFirstRef", "onLastStrongRef", "destroyed"}), w.seen());
}

TEST(RefBaseTest, PromotionOfADeadObjectFails) {
    Witness w;
    sp<Watched> strong = new Watched(&w);
    wp<Watched> weak = strong;
    // The promoted reference is a temporary that ends with this statement, so strong is again the
    // sole owner when it is cleared below.
    EXPECT_EQ(strong, weak.promote());
    strong.clear();
    EXPECT_EQ((Events{"onFirstRef", "onLastStrongRef", "destroyed"}), w.seen());
    // The count block outlives the object: asking is safe and always fails.
    EXPECT_EQ(nullptr, weak.promote());
    EXPECT_EQ(nullptr, weak.promote());
    // Only weak is left holding the count block.
    EXPECT_EQ(1, weak.get_refs()->getWeakCount());
    // No hook ran for the failed attempts: a dead object is never revived.
    EXPECT_EQ(3u, w.seen().size());
}

TEST(RefBaseTest, PromotionOfANeverStrongObjectSucceeds) {
    Witness w;
    // Built from a raw pointer, a wp takes no strong reference, so onFirstRef has not run and the
    // strong count reads 0.
    wp<Watched> weak = new Watched(&w);
    EXPECT_EQ(0, weak.unsafe_get()->getStrongCount());
    // Before its first strong reference the object is asked through onIncStrongAttempted, and only
    // then does onFirstRef run.
    sp<Watched> strong = weak.promote();
    ASSERT_NE(nullptr, strong);
    EXPECT_EQ(1, strong->getStrongCount());
    EXPECT_EQ((Events{"onIncStrongAttempted", "onFirstRef"}), w.seen());
    // Once the object has been held strongly, the last strong release deletes it although weak
    // still refers to it.
    strong.clear();
    EXPECT_EQ((Events{"onIncStrongAttempted", "onFirstRef", "onLastStrongRef", "destroyed"}), w.seen());
    EXPECT_EQ(nullptr, weak.promote());
}

TEST(RefBaseTest, RefusedFirstPromotionLeavesTheObjectToItsWeakReferences) {
    Witness w;
    wp<Watched> weak = new Watched(&w, /*acceptFirstPromotion=*/false);
    EXPECT_EQ(nullptr, weak.promote());
    EXPECT_EQ(Events{"onIncStrongAttempted"}, w.seen());
    // No strong reference ever came about, so the weak one still decides the lifetime and clearing
    // it deletes the object.
    weak.clear();
    EXPECT_EQ((Events{"onIncStrongAttempted", "onLastWeakRef", "destroyed"}), w.seen());
}

TEST(RefBaseTest, NeverStrongObjectDiesWithItsLastWeakReference) {
    Witness w;
    wp<Watched> a = new Watched(&w);
    wp<Watched> b = a;
    wp<Watched> c;
    c = b;
    a.clear();
    b = nullptr;
    // Two of the three weak references are gone and no hook has run; c alone keeps the object.
    EXPECT_TRUE(w.seen().empty()) << "deleted while a weak reference remains";
    c.clear();
    EXPECT_EQ((Events{"onLastWeakRef", "destroyed"}), w.seen());
}

TEST(RefBaseTest, DirectlyDestroyedObjectLeavesItsWeakReferencesSafe) {
    Witness w;
    auto* object = new Watched(&w);
    wp<Watched> weak = object;
    // Deleting by hand is possible because no strong reference exists that would delete again.
    // Only the destructor reports; no hook runs.
    delete object;
    EXPECT_EQ(Events{"destroyed"}, w.seen());
    EXPECT_EQ(nullptr, weak.promote());
}

// Two bases at different addresses of one object.
struct Left : public virtual RefBase {
    // The data member gives each base its own place in Both, so that pointers to the two bases
    // differ.
    int left = 1;
};
struct Right : public virtual RefBase {
    int right = 2;
};
struct Both : public Left, public Right {};

TEST(WpTest, EqualityComparesCountBlocksNotPointers) {
    sp<Both> both = new Both;
    wp<Left> viaLeft = static_cast<Left*>(both.get());
    wp<Right> viaRight = static_cast<Right*>(both.get());
    ASSERT_NE(static_cast<const void*>(viaLeft.unsafe_get()), static_cast<const void*>(viaRight.unsafe_get()))
            << "the test needs bases at different addresses";
    EXPECT_TRUE(viaLeft == viaRight);
    // The ordering has to agree with equality: for equal references neither side is less.
    EXPECT_FALSE(viaLeft < viaRight || viaRight < viaLeft);

    sp<Both> other = new Both;
    wp<Left> otherLeft = static_cast<Left*>(other.get());
    EXPECT_FALSE(viaLeft == otherLeft);
    // Which of two different objects sorts first is not fixed, so either direction passes.
    EXPECT_TRUE(viaLeft < otherLeft || otherLeft < viaLeft);

    // Still equal once the object is gone: the count blocks stay.
    both.clear();
    EXPECT_TRUE(viaLeft == viaRight);
    wp<Left> none;
    EXPECT_TRUE(none == nullptr);
    // The object is dead, but viaLeft still names its count block and so is not equal to null,
    // unlike a wp that was never set.
    EXPECT_FALSE(viaLeft == nullptr);
}

TEST(SpTest, ConversionsMovesAndComparisons) {
    sp<Both> both = sp<Both>::make();
    sp<Left> left = both;
    EXPECT_EQ(2, both->getStrongCount());
    // A move hands the reference over without counting: both and moved make 2, and left ends up
    // null.
    sp<Left> moved = std::move(left);
    EXPECT_EQ(nullptr, left);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(2, both->getStrongCount());
    sp<RefBase> base;
    base = std::move(moved);
    EXPECT_EQ(2, both->getStrongCount());
    EXPECT_TRUE(base == static_cast<RefBase*>(both.get()));
    sp<Both> self = both;
    const sp<Both>& alias = self;
    self = alias;  // assigning an sp to itself keeps the reference
    // The three are both, base and self.
    EXPECT_EQ(3, both->getStrongCount());
}

// ============================================================================
// Concurrency: counts are atomic; promotion races the last release safely.

TEST(RefBaseConcurrencyTest, ManyThreadsCopyAndReleaseOneObject) {
    Witness w;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    sp<Watched> shared = new Watched(&w);
    wp<Watched> weak = shared;
    // Eight workers and this thread make nine arrivals. This thread clears shared before it
    // arrives, so when the loops start only the workers' own references keep the object alive.
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        sp<Watched> mine = shared;  // each thread gets its own sp object
        threads.emplace_back([&start, &weak, mine]() mutable {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                sp<Watched> copy = mine;
                sp<Watched> promoted = weak.promote();
                // Promotion cannot fail here, because mine and copy both hold the object strongly.
                EXPECT_NE(nullptr, promoted);
                wp<Watched> anotherWeak = copy;
                copy.clear();
            }
            mine.clear();
        });
    }
    shared.clear();
    start.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    // Whichever worker clears its reference last deletes the object, so each event appears once
    // however the threads interleave.
    EXPECT_EQ((Events{"onFirstRef", "onLastStrongRef", "destroyed"}), w.seen());
    EXPECT_EQ(nullptr, weak.promote());
}

TEST(RefBaseConcurrencyTest, PromotionRacingTheLastReleaseNeverRevives) {
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
        Witness w;
        sp<Watched> strong = new Watched(&w);
        wp<Watched> weak = strong;
        std::latch start(2);
        // Set by the promoter and read after both joins, only to say in a failure message which
        // side won.
        std::atomic<bool> promoted{false};
        std::thread releaser([&] {
            start.arrive_and_wait();
            strong.clear();
        });
        std::thread promoter([&] {
            start.arrive_and_wait();
            // Either the object is still alive, and stays so while we hold
            // it, or promotion fails; never a reference to a dead object.
            if (sp<Watched> s = weak.promote()) {
                promoted = true;
                // While s is held neither onLastStrongRef nor the destructor can have run,
                // whatever the releaser has done.
                EXPECT_EQ(Events{"onFirstRef"}, w.seen());
            }
        });
        releaser.join();
        promoter.join();
        // If the promotion wins, the end of s may be the last release; if it loses, strong.clear()
        // is. The events must be the same either way.
        ASSERT_EQ((Events{"onFirstRef", "onLastStrongRef", "destroyed"}), w.seen())
                << "round " << round << (promoted ? " (promoted)" : "");
        EXPECT_EQ(nullptr, weak.promote());
    }
}

}  // namespace
