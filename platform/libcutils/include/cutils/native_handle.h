#pragma once

#include <cstddef>

extern "C" {

// A set of file descriptors followed by plain ints, as one allocation.
typedef struct native_handle {
    int version;  // sizeof(native_handle_t)
    int numFds;
    int numInts;
    int data[0];  // numFds fds, then numInts ints
} native_handle_t;

// Limits that keep a handle from a peer from asking for a huge allocation.
#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

// Allocates a handle with room for numFds fds and numInts ints, all zero.
// Returns null when a count is negative or above its limit, or on no memory.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes every fd of the handle; returns 0, or -errno of the first failure.
int native_handle_close(const native_handle_t* h);
// Frees the handle (does not close its fds); returns 0, -EINVAL for a bad one.
int native_handle_delete(native_handle_t* h);
// A new handle with dup()ed fds and the same ints; null on failure.
native_handle_t* native_handle_clone(const native_handle_t* h);

}  // extern "C"
