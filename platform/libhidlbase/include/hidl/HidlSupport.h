#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cutils/native_handle.h>
#include <utils/RefBase.h>

namespace android::hidl::base::V1_0 {
struct IBase;
}

namespace android::hardware {

namespace details {
// Ends the process with `message` on stderr when `exp` is true.
void logAlwaysFatal(bool exp, const char* message);
}  // namespace details

// A string owned by value. Never null: a null C string makes an empty one.
class hidl_string {
  public:
    hidl_string() = default;
    hidl_string(const char* s) : mData(s ? s : "") {}  // NOLINT
    hidl_string(const char* s, size_t length) : mData(s ? std::string(s, length) : std::string()) {}
    hidl_string(const std::string& s) : mData(s) {}        // NOLINT
    hidl_string(std::string&& s) : mData(std::move(s)) {}  // NOLINT

    const char* c_str() const { return mData.c_str(); }
    size_t size() const { return mData.size(); }
    bool empty() const { return mData.empty(); }
    void clear() { mData.clear(); }
    operator std::string() const { return mData; }  // NOLINT
    const std::string& str() const { return mData; }

    friend bool operator==(const hidl_string& a, const hidl_string& b) { return a.mData == b.mData; }
    friend bool operator==(const hidl_string& a, const char* b) { return a.mData == (b ? b : ""); }
    friend bool operator==(const hidl_string& a, const std::string& b) { return a.mData == b; }
    friend bool operator<(const hidl_string& a, const hidl_string& b) { return a.mData < b.mData; }

  private:
    std::string mData;
};

// A counted array of at most 2^32 - 1 entries. It owns its elements, or,
// after setToExternal, points at memory that someone else keeps alive (a
// stub lends the request's bytes to the call this way). A copy is always a
// deep copy that owns its elements, so a copy outlives the memory it came
// from; a move hands over the buffer as it is, owned or not.
template <typename T>
class hidl_vec {
  public:
    static constexpr size_t kMaxSize = UINT32_MAX;

    hidl_vec() = default;
    explicit hidl_vec(size_t size) { resize(size); }
    hidl_vec(std::initializer_list<T> list) { assign(list.begin(), list.size()); }
    hidl_vec(const std::vector<T>& v) { assign(v.data(), v.size()); }  // NOLINT
    template <typename It>
    hidl_vec(It first, It last) {
        assign(first, static_cast<size_t>(std::distance(first, last)));
    }
    hidl_vec(const hidl_vec& other) { assign(other.begin(), other.size()); }
    hidl_vec(hidl_vec&& other) noexcept { take(other); }
    ~hidl_vec() { release(); }
    hidl_vec& operator=(const hidl_vec& other) {
        if (this != &other) assign(other.begin(), other.size());
        return *this;
    }
    hidl_vec& operator=(hidl_vec&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    // Points at `size` elements at `data` without copying them. With
    // shouldOwn the vector takes them over (they must come from new T[]) and
    // deletes them; otherwise the caller keeps them alive for as long as this
    // vector, or a vector moved from it, refers to them.
    void setToExternal(T* data, size_t size, bool shouldOwn = false) {
        checkSize(size);
        release();
        mBuffer = data;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = shouldOwn;
    }

    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    T& operator[](size_t i) { return mBuffer[i]; }
    const T& operator[](size_t i) const { return mBuffer[i]; }
    T* begin() { return mBuffer; }
    T* end() { return mBuffer + mSize; }
    const T* begin() const { return mBuffer; }
    const T* end() const { return mBuffer + mSize; }

    // Keeps the first min(size, new size) elements; new ones are
    // value-initialised. The vector owns its elements afterwards.
    void resize(size_t size) {
        checkSize(size);
        std::unique_ptr<T[]> fresh(size ? new T[size]() : nullptr);
        // Elements that someone else owns are copied, not moved from.
        for (size_t i = 0; i < std::min<size_t>(size, mSize); ++i) {
            fresh[i] = mOwnsBuffer ? std::move(mBuffer[i]) : mBuffer[i];
        }
        release();
        mBuffer = fresh.release();
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = true;
    }

    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

    friend bool operator==(const hidl_vec& a, const hidl_vec& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

  private:
    static void checkSize(size_t size) {
        details::logAlwaysFatal(size > kMaxSize, "hidl_vec can't hold more than 2^32 elements.");
    }
    // Copies first; `first` may point into this vector's own buffer.
    template <typename It>
    void assign(It first, size_t count) {
        checkSize(count);
        std::unique_ptr<T[]> fresh(count ? new T[count] : nullptr);
        std::copy_n(first, count, fresh.get());
        release();
        mBuffer = fresh.release();
        mSize = static_cast<uint32_t>(count);
        mOwnsBuffer = true;
    }
    void take(hidl_vec& other) {
        mBuffer = std::exchange(other.mBuffer, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mOwnsBuffer = std::exchange(other.mOwnsBuffer, true);
    }
    void release() {
        if (mOwnsBuffer) delete[] mBuffer;
        mBuffer = nullptr;
        mSize = 0;
        mOwnsBuffer = true;
    }

    T* mBuffer = nullptr;
    uint32_t mSize = 0;
    bool mOwnsBuffer = true;
};

// A fixed-size array by value, e.g. hidl_array<uint8_t, 32> for a digest.
template <typename T, size_t N>
class hidl_array {
  public:
    hidl_array() : mBuffer{} {}
    explicit hidl_array(const T* source) { std::copy(source, source + N, mBuffer.begin()); }
    hidl_array(const std::array<T, N>& a) : mBuffer(a) {}  // NOLINT

    T& operator[](size_t i) { return mBuffer[i]; }
    const T& operator[](size_t i) const { return mBuffer[i]; }
    T* data() { return mBuffer.data(); }
    const T* data() const { return mBuffer.data(); }
    static constexpr size_t size() { return N; }

    friend bool operator==(const hidl_array& a, const hidl_array& b) { return a.mBuffer == b.mBuffer; }

  private:
    std::array<T, N> mBuffer;
};

// A native_handle_t, owned or borrowed. Copies always own a clone (dup()ed
// fds), so a copy never outlives the descriptors it refers to.
class hidl_handle {
  public:
    hidl_handle() = default;
    hidl_handle(const native_handle_t* handle) : mHandle(handle), mOwnsHandle(false) {}  // NOLINT
    hidl_handle(const hidl_handle& other);
    hidl_handle(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const hidl_handle& other);
    hidl_handle& operator=(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const native_handle_t* handle);
    ~hidl_handle();

    // Points at `handle`; when shouldOwn, closes and frees it on release.
    void setTo(native_handle_t* handle, bool shouldOwn = false);

    const native_handle_t* getNativeHandle() const { return mHandle; }
    const native_handle_t* operator->() const { return mHandle; }
    operator const native_handle_t*() const { return mHandle; }  // NOLINT
    bool ownsHandle() const { return mOwnsHandle; }

  private:
    void freeHandle();

    const native_handle_t* mHandle = nullptr;
    bool mOwnsHandle = false;
};

// Told when a service it was linked to dies (IBase::linkToDeath).
struct hidl_death_recipient : virtual public RefBase {
    virtual void serviceDied(uint64_t cookie, const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

std::string toString(const hidl_string& s);

}  // namespace android::hardware
