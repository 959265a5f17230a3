#pragma once

#include <atomic>
#include <cstdint>

// Trace tags; a section is recorded only while its tag is enabled.
#define ATRACE_TAG_HAL (1 << 11)  // 0x800

namespace android::trace::detail {

// The enabled-tag mask. Defined in libcutils and changed only through
// android::trace::setEnabledTags(); declared here so that reading it is one
// inline load rather than a call into the library.
extern std::atomic<uint64_t> enabledTagMask;

}  // namespace android::trace::detail

extern "C" {

// The enabled-tag mask: one relaxed atomic load, cheap enough to read on every
// begin and every end. A change of the mask is seen by the next reading.
inline uint64_t atrace_get_enabled_tags(void) {
    return android::trace::detail::enabledTagMask.load(std::memory_order_relaxed);
}

// Begins a section named `name` on the calling thread. Callers test their tag
// against atrace_get_enabled_tags() first. `name` is copied if it is kept:
// it need only live for the call.
void atrace_begin_body(const char* name);

// Ends the most recent open section of the calling thread.
void atrace_end_body(void);

}  // extern "C"
