#pragma once

#include <cstdint>

// Trace tags; a section is recorded only while its tag is enabled.
#define ATRACE_TAG_HAL (1 << 11)  // 0x800

extern "C" {

// The enabled-tag mask. One relaxed atomic load: cheap enough to call on every
// begin and every end.
uint64_t atrace_get_enabled_tags(void);

// Begins a section named `name` on the calling thread. Callers test their tag
// against atrace_get_enabled_tags() first.
void atrace_begin_body(const char* name);

// Ends the most recent open section of the calling thread.
void atrace_end_body(void);

}  // extern "C"
