#pragma once

#include <cstdint>
#include <functional>

#include <utils/StrongPointer.h>

namespace android {

// Intrusive reference counting with strong and weak references.
//
// Lifetime rule: an object is deleted when its last strong reference goes. The
// count block (weakref_type) outlives it until the last weak reference goes, so
// a wp<> can always ask whether its object is still alive. An object that never
// had a strong reference is deleted when its last weak reference goes.
//
// Thread rule: every count operation is atomic and may run on any thread. The
// hooks run on the thread whose operation triggered them.
//
// Every class of the system has one RefBase part, as a virtual base shared by
// all of its bases, so one sp<> counts for the whole object.
class RefBase {
  public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Same as incStrong; kept for callers that take a reference from a context
    // where the object may still be in its first-reference state.
    void forceIncStrong(const void* id) const;
    // Current strong count; 0 for an object that never had a strong reference.
    int32_t getStrongCount() const;

    class weakref_type {
      public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Takes a strong reference if the object is still alive. Returns false,
        // and changes no count, once the last strong reference has gone: a
        // dead object is never revived.
        bool attemptIncStrong(const void* id);
        // Takes a weak reference if the count block still has one.
        bool attemptIncWeak(const void* id);
        int32_t getWeakCount() const;

      protected:
        weakref_type() = default;
        ~weakref_type() = default;
    };

    // Takes a weak reference and returns the count block.
    weakref_type* createWeak(const void* id) const;
    // The count block, without taking a reference.
    weakref_type* getWeakRefs() const;

  protected:
    RefBase();
    virtual ~RefBase();

    enum { FIRST_INC_STRONG = 0x0001 };

    // Runs once, when the first strong reference is taken.
    virtual void onFirstRef();
    // Runs when the strong count drops to zero, just before deletion.
    virtual void onLastStrongRef(const void* id);
    // Asked by attemptIncStrong when a weak reference is promoted before the
    // object ever had a strong reference (flags has FIRST_INC_STRONG). Return
    // false to refuse the promotion. The default accepts.
    virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
    // Runs when the last weak reference of an object that never had a strong
    // reference goes, just before that object is deleted.
    virtual void onLastWeakRef(const void* id);

  private:
    friend class weakref_type;
    class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// Weak reference: does not keep the object alive; promote() yields a strong
// reference while the object lives and null afterwards. Two wp are equal when
// they share one count block, that is, denote the same object, whatever type
// they are viewed through.
template <typename T>
class wp {
  public:
    typedef typename RefBase::weakref_type weakref_type;

    wp() : m_ptr(nullptr), m_refs(nullptr) {}
    wp(std::nullptr_t) : wp() {}  // NOLINT(google-explicit-constructor)
    wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}  // NOLINT
    wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        other.m_ptr = nullptr;
        other.m_refs = nullptr;
    }
    wp(const sp<T>& other) : wp(other.get()) {}  // NOLINT(google-explicit-constructor)
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(U* other) : wp(static_cast<T*>(other)) {}  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(const sp<U>& other) : wp(static_cast<T*>(other.get())) {}  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {  // NOLINT
        if (m_ptr) m_refs->incWeak(this);
    }

    ~wp() {
        if (m_ptr) m_refs->decWeak(this);
    }

    wp& operator=(const wp<T>& other) {
        if (this != &other) set(other.m_ptr, other.m_refs);
        return *this;
    }
    wp& operator=(wp<T>&& other) noexcept {
        if (this != &other) {
            clear();
            m_ptr = other.m_ptr;
            m_refs = other.m_refs;
            other.m_ptr = nullptr;
            other.m_refs = nullptr;
        }
        return *this;
    }
    wp& operator=(T* other) {
        weakref_type* newRefs = other ? other->createWeak(this) : nullptr;
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = other;
        m_refs = newRefs;
        return *this;
    }
    wp& operator=(const sp<T>& other) { return *this = other.get(); }
    wp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp& operator=(const wp<U>& other) {
        set(other.m_ptr, other.m_refs);
        return *this;
    }

    // Strong reference to the object while it lives; null once it is gone.
    sp<T> promote() const {
        sp<T> result;
        if (m_ptr && m_refs->attemptIncStrong(&result)) result.adopt(m_ptr);
        return result;
    }

    void clear() {
        if (m_ptr) {
            m_refs->decWeak(this);
            m_ptr = nullptr;
            m_refs = nullptr;
        }
    }

    weakref_type* get_refs() const { return m_refs; }
    // The raw pointer, which may dangle; for comparison and logging only.
    T* unsafe_get() const { return m_ptr; }

    template <typename U>
    bool operator==(const wp<U>& o) const {
        return m_refs == o.m_refs;
    }
    template <typename U>
    bool operator<(const wp<U>& o) const {
        return std::less<const void*>()(m_refs, o.m_refs);
    }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }

  private:
    template <typename Y>
    friend class wp;

    void set(T* ptr, weakref_type* refs) {
        if (ptr) refs->incWeak(this);
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = ptr;
        m_refs = refs;
    }

    T* m_ptr;
    weakref_type* m_refs;
};

}  // namespace android
