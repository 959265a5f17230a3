#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <android/hidl/manager/1.0/IServiceNotification.h>

#include "TransportHarness.h"

namespace camres::transport_test {

// Records the registrations it is told of; tests wait for them by count.
// Notifications arrive on pool threads, so every member takes the lock.
class NotificationRecorder : public ::android::hidl::manager::V1_0::IServiceNotification {
  public:
    using Event = std::tuple<std::string, std::string, bool>;

    ::android::hardware::Return<void> onRegistration(const ::android::hardware::hidl_string& fqName,
                                                     const ::android::hardware::hidl_string& name,
                                                     bool preexisting) override {
        std::lock_guard<std::mutex> guard(lock);
        events.emplace_back(fqName.c_str(), name.c_str(), preexisting);
        changed.notify_all();
        return ::android::hardware::Void();
    }
    // False when fewer than `n` arrived within the harness deadline.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [&] { return events.size() >= n; });
    }
    std::vector<Event> all() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
};

}  // namespace camres::transport_test
