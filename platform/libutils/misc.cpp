/*
 * Keeps a process-wide list of callbacks, sorted by falling priority, and runs them on demand;
 * additions and removals change it under one mutex, while a report runs a copy.
 */
#include <utils/misc.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace android {
namespace {

struct Entry {
    sysprop_change_callback callback;
    int priority;
};

std::mutex& registryLock() {
    // Never deleted, so a callback may still be registered or reported while static objects are
    // destroyed at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<Entry>& registry() {
    static auto* v = new std::vector<Entry>;
    return *v;
}

}  // namespace

void add_sysprop_change_callback(sysprop_change_callback cb, int priority) {
    std::lock_guard<std::mutex> lock(registryLock());
    auto& v = registry();
    if (std::any_of(v.begin(), v.end(), [&](const Entry& e) { return e.callback == cb; })) return;
    // Insert after every entry of equal or higher priority.
    auto at = std::find_if(v.begin(), v.end(), [&](const Entry& e) { return e.priority < priority; });
    // With priorities 5, 3, 3 a new 3 goes to the end, a new 4 between 5 and the first 3.
    v.insert(at, Entry{cb, priority});
}

void remove_sysprop_change_callback(sysprop_change_callback cb) {
    std::lock_guard<std::mutex> lock(registryLock());
    auto& v = registry();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Entry& e) { return e.callback == cb; }), v.end());
}

void report_sysprop_change() {
    std::vector<Entry> snapshot;
    {
        std::lock_guard<std::mutex> lock(registryLock());
        snapshot = registry();
    }
    for (const Entry& e : snapshot) e.callback();
}

}  // namespace android
