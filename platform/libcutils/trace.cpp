#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <atomic>
#include <mutex>

namespace android::trace {
namespace {

std::atomic<uint64_t> gEnabledTags{0};

// The sink is read on every traced event; a shared_ptr copy under a small
// lock keeps it alive for the duration of the event even if it is replaced
// concurrently.
std::mutex& sinkLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<TraceSink>& sinkSlot() {
    static auto* s = new std::shared_ptr<TraceSink>;
    return *s;
}
std::shared_ptr<TraceSink> currentSink() {
    std::lock_guard<std::mutex> lock(sinkLock());
    return sinkSlot();
}

}  // namespace

void setEnabledTags(uint64_t tags) { gEnabledTags.store(tags, std::memory_order_relaxed); }

std::shared_ptr<TraceSink> setSink(std::shared_ptr<TraceSink> sink) {
    std::lock_guard<std::mutex> lock(sinkLock());
    std::swap(sinkSlot(), sink);
    return sink;
}

}  // namespace android::trace

extern "C" {

uint64_t atrace_get_enabled_tags(void) {
    return android::trace::gEnabledTags.load(std::memory_order_relaxed);
}

void atrace_begin_body(const char* name) {
    if (auto sink = android::trace::currentSink()) sink->begin(name);
}

void atrace_end_body(void) {
    if (auto sink = android::trace::currentSink()) sink->end();
}

}  // extern "C"
