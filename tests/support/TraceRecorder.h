#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cutils/trace.h>
#include <cutils/trace_control.h>

namespace camres::testing {

struct TraceEvent {
    enum class Kind { kBegin, kEnd };
    std::thread::id thread;
    Kind kind;
    std::string name;  // empty for ends
};

// Records every trace event of the process while it lives. Construction sets
// the enabled-tag mask to `tags` and installs the recorder as the sink;
// destruction clears the mask and removes the sink. One at a time per process.
class TraceRecorder {
  public:
    explicit TraceRecorder(uint64_t tags = ATRACE_TAG_HAL);
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    void setTags(uint64_t tags) { android::trace::setEnabledTags(tags); }
    std::vector<TraceEvent> events() const;
    // Number of begins named `name`.
    size_t begins(const std::string& name) const;
    // Number of ends (ends carry no name).
    size_t ends() const;
    void clear();
    // Waits until at least `n` events have been recorded; false on timeout.
    bool waitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink;
};

}  // namespace camres::testing
