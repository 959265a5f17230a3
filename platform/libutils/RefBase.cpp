#include <utils/RefBase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace android {

namespace {
// The strong count starts here so that the first incStrong can be told apart
// from a later one (it runs onFirstRef) and so that "never referenced" can be
// told apart from "all references gone".
constexpr int32_t kInitialStrong = 1 << 28;
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
  public:
    explicit weakref_impl(RefBase* base) : base(base) {}

    std::atomic<int32_t> strong{kInitialStrong};
    std::atomic<int32_t> weak{0};
    RefBase* const base;
    // Set when the object was destroyed directly (not through its counts)
    // while weak references remain; the last decWeak then frees only us.
    std::atomic<bool> objectGone{false};
};

void sp_report_race() {
    std::fputs("sp<> was assigned by two threads at once\n", stderr);
    std::abort();
}

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    int32_t strong = mRefs->strong.load(std::memory_order_relaxed);
    if (strong == kInitialStrong && mRefs->weak.load(std::memory_order_acquire) > 0) {
        // Destroyed directly while weak references exist: keep the count
        // block for them; promote() on it fails from now on.
        mRefs->strong.store(0, std::memory_order_relaxed);
        mRefs->objectGone.store(true, std::memory_order_release);
        return;
    }
    if (strong == kInitialStrong || mRefs->weak.load(std::memory_order_acquire) == 0) {
        delete mRefs;
    }
    // Otherwise the last decWeak frees the count block.
}

void RefBase::incStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t c = refs->strong.fetch_add(1, std::memory_order_relaxed);
    if (c != kInitialStrong) return;
    refs->strong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
    refs->base->onFirstRef();
}

void RefBase::forceIncStrong(const void* id) const { incStrong(id); }

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    // acq_rel rather than release plus a fence: ThreadSanitizer does not
    // model fences and would report the deletion as a race.
    const int32_t c = refs->strong.fetch_sub(1, std::memory_order_acq_rel);
    if (c == 1) {
        refs->base->onLastStrongRef(id);
        delete this;
    }
    // The object may be gone here; only the count block is touched.
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
    const int32_t c = mRefs->strong.load(std::memory_order_relaxed);
    return c >= kInitialStrong ? c - kInitialStrong : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}
bool RefBase::onIncStrongAttempted(uint32_t flags, const void*) { return (flags & FIRST_INC_STRONG) != 0; }
void RefBase::onLastWeakRef(const void*) {}

RefBase* RefBase::weakref_type::refBase() const { return static_cast<const weakref_impl*>(this)->base; }

void RefBase::weakref_type::incWeak(const void*) {
    static_cast<weakref_impl*>(this)->weak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void* id) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    const int32_t c = impl->weak.fetch_sub(1, std::memory_order_acq_rel);
    if (c != 1) return;
    if (impl->objectGone.load(std::memory_order_acquire)) {
        delete impl;
    } else if (impl->strong.load(std::memory_order_relaxed) == kInitialStrong) {
        // Never strongly referenced: the weak references owned it. ~RefBase
        // sees weak == 0 and frees the count block.
        impl->base->onLastWeakRef(id);
        delete impl->base;
    } else {
        // The object went with its last strong reference.
        delete impl;
    }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    incWeak(id);
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t c = impl->strong.load(std::memory_order_relaxed);
    while (c > 0) {
        if (c == kInitialStrong && !impl->base->onIncStrongAttempted(FIRST_INC_STRONG, id)) break;
        if (impl->strong.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (c == kInitialStrong) {
                impl->strong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
                impl->base->onFirstRef();
            }
            return true;
        }
    }
    decWeak(id);
    return false;
}

bool RefBase::weakref_type::attemptIncWeak(const void*) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t c = impl->weak.load(std::memory_order_relaxed);
    while (c > 0) {
        if (impl->weak.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->weak.load(std::memory_order_relaxed);
}

}  // namespace android
