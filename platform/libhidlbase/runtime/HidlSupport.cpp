#include <hidl/HidlSupport.h>

#include <cstdio>
#include <cstdlib>

namespace android::hardware {

namespace details {

void logAlwaysFatal(bool exp, const char* message) {
    if (!exp) return;
    std::fprintf(stderr, "%s\n", message ? message : "fatal error");
    std::fflush(stderr);
    std::abort();
}

}  // namespace details

// ---- hidl_handle ----

hidl_handle::hidl_handle(const hidl_handle& other) {
    // A failed clone (out of fds) leaves this handle null rather than sharing
    // descriptors it could not keep alive.
    if (other.mHandle != nullptr) {
        mHandle = native_handle_clone(other.mHandle);
        mOwnsHandle = mHandle != nullptr;
    }
}

hidl_handle::hidl_handle(hidl_handle&& other) noexcept : mHandle(other.mHandle), mOwnsHandle(other.mOwnsHandle) {
    other.mHandle = nullptr;
    other.mOwnsHandle = false;
}

hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
    if (this == &other) return *this;
    // Clone before releasing ours: `other` may borrow the handle we own.
    native_handle_t* copy = other.mHandle ? native_handle_clone(other.mHandle) : nullptr;
    freeHandle();
    mHandle = copy;
    mOwnsHandle = copy != nullptr;
    return *this;
}

hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
    if (this == &other) return *this;
    freeHandle();
    mHandle = other.mHandle;
    mOwnsHandle = other.mOwnsHandle;
    other.mHandle = nullptr;
    other.mOwnsHandle = false;
    return *this;
}

hidl_handle& hidl_handle::operator=(const native_handle_t* handle) {
    if (handle != mHandle) freeHandle();
    mHandle = handle;
    mOwnsHandle = false;
    return *this;
}

hidl_handle::~hidl_handle() { freeHandle(); }

void hidl_handle::setTo(native_handle_t* handle, bool shouldOwn) {
    // Re-pointing at the handle we already hold only changes who owns it;
    // freeing first would leave us pointing at released memory.
    if (handle != mHandle) freeHandle();
    mHandle = handle;
    mOwnsHandle = handle != nullptr && shouldOwn;
}

void hidl_handle::freeHandle() {
    if (mOwnsHandle && mHandle != nullptr) {
        native_handle_t* h = const_cast<native_handle_t*>(mHandle);
        native_handle_close(h);
        native_handle_delete(h);
    }
    mHandle = nullptr;
    mOwnsHandle = false;
}

std::string toString(const hidl_string& s) { return "\"" + s.str() + "\""; }

}  // namespace android::hardware
