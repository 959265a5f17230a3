/*
 * Replaces the C allocation functions with versions that add to a process-wide and a per-thread
 * count and then forward to glibc's internal entry points, which do not come back through these.
 * The process count is reached through a pointer, so it can be moved to shared memory while the
 * program runs.
 */
#include "AllocCounter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace camres::transport_test {
namespace {

std::atomic<uint64_t> gOwnCount{0};
std::atomic<std::atomic<uint64_t>*> gCount{&gOwnCount};
// Initial-exec: the program's own TLS block, which needs no allocation.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tThreadCount = 0;

// Runs inside malloc, so it must not allocate: that would re-enter it without end. Relaxed order
// is enough, as the count guards no other data.
inline void counted() {
    gCount.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed);
    ++tThreadCount;
}

}  // namespace

uint64_t processAllocations() { return gCount.load()->load(); }
uint64_t threadAllocations() { return tThreadCount; }

void shareProcessAllocations(std::atomic<uint64_t>* shared) {
    // The value goes in before the pointer moves, so a total of 40 continues at 41. `shared` must
    // stay mapped from here on, since later allocations write to it.
    shared->store(gCount.load()->load());
    gCount.store(shared);
}

}  // namespace camres::transport_test

using camres::transport_test::counted;

extern "C" {

void* malloc(size_t size) noexcept {
    counted();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    counted();
    return __libc_calloc(count, size);
}

// Shrinking or freeing through realloc is no allocation.
void* realloc(void* p, size_t size) noexcept {
    // A null `p` counts whatever the size, because realloc then acts as malloc.
    if (p == nullptr || size != 0) counted();
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    counted();
    void* p = __libc_memalign(alignment, size);
    // Failure is told by the return value, and `*out` is left alone.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void free(void* p) noexcept { __libc_free(p); }

}  // extern "C"
