#pragma once

// Control of the trace stand-in, for tests and tools; the library code never
// includes this header.

#include <cstdint>
#include <memory>

namespace android::trace {

// Receives every begin and end, on the thread that issued it. Must be
// thread-safe: sections are issued from any thread.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void begin(const char* name) = 0;
    virtual void end() = 0;
};

// Replaces the enabled-tag mask (takes effect for the next reading).
void setEnabledTags(uint64_t tags);

// Installs `sink` (null: events are dropped). The previous sink is returned; it
// may still receive events issued concurrently with this call, so its owner
// keeps it alive until those callers are done (tests install sinks while no
// traced call runs).
std::shared_ptr<TraceSink> setSink(std::shared_ptr<TraceSink> sink);

}  // namespace android::trace
