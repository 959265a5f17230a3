#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace android {

template <typename T>
class wp;

// Reports a data race on one sp<> object (two threads assigning it at once)
// and ends the process: such a race would leak or double-release a reference.
[[noreturn]] void sp_report_race();

// Strong reference to a reference-counted object (any T with incStrong and
// decStrong, normally a RefBase). Copying takes a reference, destruction drops
// it. One sp object must not be written by two threads at once; distinct sp
// objects to the same target may be used from any threads.
template <typename T>
class sp {
  public:
    sp() noexcept : m_ptr(nullptr) {}
    sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}  // NOLINT(google-explicit-constructor)
    sp(T* other) : m_ptr(other) {                    // NOLINT(google-explicit-constructor)
        if (other) other->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(U* other) : m_ptr(other) {  // NOLINT(google-explicit-constructor)
        if (other) m_ptr->incStrong(this);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(const sp<U>& other) : m_ptr(other.m_ptr) {  // NOLINT(google-explicit-constructor)
        if (m_ptr) m_ptr->incStrong(this);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {  // NOLINT(google-explicit-constructor)
        other.m_ptr = nullptr;
    }

    ~sp() {
        if (m_ptr) m_ptr->decStrong(this);
    }

    // Allocates a T and returns the first strong reference to it.
    template <typename... Args>
    static sp<T> make(Args&&... args) {
        return sp<T>(new T(std::forward<Args>(args)...));
    }

    sp& operator=(T* other) {
        T* oldPtr = *const_cast<T* volatile*>(&m_ptr);
        if (other) other->incStrong(this);
        if (oldPtr) oldPtr->decStrong(this);
        if (oldPtr != *const_cast<T* volatile*>(&m_ptr)) sp_report_race();
        m_ptr = other;
        return *this;
    }
    sp& operator=(const sp<T>& other) { return *this = other.m_ptr; }
    sp& operator=(sp<T>&& other) noexcept {
        T* oldPtr = *const_cast<T* volatile*>(&m_ptr);
        if (this != &other) {
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (oldPtr) oldPtr->decStrong(this);
        }
        return *this;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp& operator=(const sp<U>& other) {
        return *this = static_cast<T*>(other.m_ptr);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp& operator=(sp<U>&& other) {
        T* oldPtr = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        if (oldPtr) oldPtr->decStrong(this);
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    // Drops the reference; the sp is null afterwards.
    void clear() {
        T* oldPtr = m_ptr;
        m_ptr = nullptr;
        if (oldPtr) oldPtr->decStrong(this);
    }

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

  private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;

    // Adopts a pointer whose strong reference was already taken (promotion).
    void adopt(T* ptr) { m_ptr = ptr; }

    T* m_ptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator==(const sp<T>& a, U* b) {
    return a.get() == b;
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <typename T, typename U>
bool operator<(const sp<T>& a, const sp<U>& b) {
    return std::less<const void*>()(a.get(), b.get());
}

}  // namespace android

template <typename T>
struct std::hash<android::sp<T>> {
    size_t operator()(const android::sp<T>& p) const noexcept { return std::hash<T*>()(p.get()); }
};
