/*
 * Collects trace events in memory so that tests can copy, count or await them. The installed Sink
 * appends each begin and end under its own lock and wakes waiters. The recorder's queries read
 * that same list under that same lock.
 */
#include "TraceRecorder.h"

#include <algorithm>

namespace camres::testing {

class TraceRecorder::Sink : public android::trace::TraceSink {
  public:
    void begin(const char* name) override { add(TraceEvent::Kind::kBegin, name); }
    void end() override { add(TraceEvent::Kind::kEnd, ""); }

    void add(TraceEvent::Kind kind, const char* name) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A null name is stored as an empty one, since building a std::string from null is
            // undefined.
            events.push_back(TraceEvent{std::this_thread::get_id(), kind, name ? name : ""});
        }
        // Notified after the inner block releases the lock, so a woken waiter need not block on
        // it.
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<TraceEvent> events;
};

TraceRecorder::TraceRecorder(uint64_t tags) : sink(std::make_shared<Sink>()) {
    // The sink goes in before the tags are set, and the destructor undoes both in reverse order.
    android::trace::setSink(sink);
    android::trace::setEnabledTags(tags);
}

TraceRecorder::~TraceRecorder() {
    android::trace::setEnabledTags(0);
    android::trace::setSink(nullptr);
}

std::vector<TraceEvent> TraceRecorder::events() const {
    std::lock_guard<std::mutex> lock(sink->mutex);
    return sink->events;
}

size_t TraceRecorder::begins(const std::string& name) const {
    std::lock_guard<std::mutex> lock(sink->mutex);
    return std::count_if(sink->events.begin(), sink->events.end(),
                         [&](const TraceEvent& e) { return e.kind == TraceEvent::Kind::kBegin && e.name == name; });
}

size_t TraceRecorder::ends() const {
    std::lock_guard<std::mutex> lock(sink->mutex);
    return std::count_if(sink->events.begin(), sink->events.end(),
                         [](const TraceEvent& e) { return e.kind == TraceEvent::Kind::kEnd; });
}

void TraceRecorder::clear() {
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->events.clear();
}

bool TraceRecorder::waitForEvents(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(sink->mutex);
    // The size is compared, so events recorded before the call count too, and clear() starts the
    // count again.
    return sink->changed.wait_for(lock, timeout, [&] { return sink->events.size() >= n; });
}

}  // namespace camres::testing
