/*
 * Builds, copies and tears down handles held in one heap block. Closing and freeing are separate
 * steps, and closing comes first because it reads the descriptors from the block.
 */
#include <cutils/native_handle.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

extern "C" {

native_handle_t* native_handle_create(int numFds, int numInts) {
    if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS || numInts > NATIVE_HANDLE_MAX_INTS) {
        return nullptr;
    }
    // The limits above keep this sum small: 2 fds and 3 ints take 12 + 4 * 5 = 32 bytes.
    const size_t size = sizeof(native_handle_t) + sizeof(int) * (size_t(numFds) + size_t(numInts));
    auto* h = static_cast<native_handle_t*>(std::calloc(1, size));
    if (h == nullptr) return nullptr;
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    return h;
}

int native_handle_close(const native_handle_t* h) {
    if (h == nullptr || h->version != sizeof(native_handle_t)) return -EINVAL;
    int result = 0;
    for (int i = 0; i < h->numFds; ++i) {
        // A failure does not stop the loop, so the remaining descriptors still get closed.
        if (close(h->data[i]) != 0 && result == 0) result = -errno;
    }
    return result;
}

int native_handle_delete(native_handle_t* h) {
    // Null counts as success here, whereas native_handle_close returns -EINVAL for it.
    if (h == nullptr) return 0;
    if (h->version != sizeof(native_handle_t)) return -EINVAL;
    std::free(h);
    return 0;
}

native_handle_t* native_handle_clone(const native_handle_t* h) {
    if (h == nullptr || h->version != sizeof(native_handle_t)) return nullptr;
    native_handle_t* c = native_handle_create(h->numFds, h->numInts);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < h->numFds; ++i) {
        c->data[i] = dup(h->data[i]);
        if (c->data[i] < 0) {
            // Cuts the count to the descriptors already duplicated; otherwise the close below
            // would also reach the zeroed slots and close descriptor 0.
            c->numFds = i;
            native_handle_close(c);
            native_handle_delete(c);
            return nullptr;
        }
    }
    std::memcpy(&c->data[h->numFds], &h->data[h->numFds], sizeof(int) * size_t(h->numInts));
    return c;
}

}  // extern "C"
