#pragma once

// Counts heap allocations of the process it is linked into: malloc, calloc,
// realloc, the aligned kinds and every operator new (which take malloc) are
// replaced by versions that count and then call glibc's own. Linked only into
// plain builds: a sanitizer's allocator replaces the same functions.

#include <atomic>
#include <cstdint>

namespace camres::transport_test {

// Allocations by every thread of the process since it started.
uint64_t processAllocations();
// Allocations by the calling thread since it started.
uint64_t threadAllocations();
// From now on the process count is also kept in `*shared` (a word of a
// mapping another process reads); its present value is carried over.
void shareProcessAllocations(std::atomic<uint64_t>* shared);

}  // namespace camres::transport_test
