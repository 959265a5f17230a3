#include <cutils/trace.h>
#include <cutils/trace_control.h>

#include <atomic>
#include <mutex>

#include "TraceExport.h"

namespace android::trace {

namespace detail {
std::atomic<uint64_t> enabledTagMask{0};
}  // namespace detail

namespace {

// Which sink is installed, read on every event without a lock. The exporter
// lives as long as the process, so it is called directly; any other sink is
// reached through a shared_ptr copy taken under the slot lock, which keeps it
// alive for the event even if it is replaced concurrently.
enum class SinkKind : uint8_t { kNone, kExporter, kOther };
std::atomic<SinkKind> installedKind{SinkKind::kNone};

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

void setEnabledTags(uint64_t tags) {
    const uint64_t before = detail::enabledTagMask.exchange(tags, std::memory_order_relaxed);
    if (before != 0 && tags == 0) detail::onTracingTurnedOff();
}

std::shared_ptr<TraceSink> setSink(std::shared_ptr<TraceSink> sink) {
    std::lock_guard<std::mutex> lock(sinkLock());
    std::swap(sinkSlot(), sink);
    const std::shared_ptr<TraceSink>& now = sinkSlot();
    installedKind.store(now == nullptr                  ? SinkKind::kNone
                        : now == detail::exporterSink() ? SinkKind::kExporter
                                                        : SinkKind::kOther,
                        std::memory_order_release);
    return sink;
}

void traceInstant(const char* name, std::string_view argsJson) {
    if (name != nullptr && installedKind.load(std::memory_order_acquire) == SinkKind::kExporter) {
        detail::exportInstant(name, argsJson);
    }
}

}  // namespace android::trace

extern "C" {

void atrace_begin_body(const char* name) {
    using android::trace::SinkKind;
    switch (android::trace::installedKind.load(std::memory_order_acquire)) {
        case SinkKind::kNone: return;
        case SinkKind::kExporter: android::trace::detail::exportBegin(name); return;
        case SinkKind::kOther:
            if (auto sink = android::trace::currentSink()) sink->begin(name);
            return;
    }
}

void atrace_end_body(void) {
    using android::trace::SinkKind;
    switch (android::trace::installedKind.load(std::memory_order_acquire)) {
        case SinkKind::kNone: return;
        case SinkKind::kExporter: android::trace::detail::exportEnd(); return;
        case SinkKind::kOther:
            if (auto sink = android::trace::currentSink()) sink->end();
            return;
    }
}

}  // extern "C"
