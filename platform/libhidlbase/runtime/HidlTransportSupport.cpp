#include <hidl/HidlTransportSupport.h>

#include <map>
#include <mutex>

#include <hwbinder/ProcessState.h>

namespace android::hardware {

using ::android::hidl::base::V1_0::IBase;

// ==== Thread pool ============================================================

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    // BAD_VALUE for 0 threads leaves the previous configuration; there is no
    // status to hand back through this call.
    (void)ProcessState::self()->setThreadPoolConfiguration(maxThreads, callerWillJoin);
}

void joinRpcThreadpool() { ProcessState::self()->joinThreadPool(); }

// ==== Settings on record =====================================================

namespace {

// Settings of one object. The weak reference pins the object's count block,
// so an object born later at the same address has another block and is not
// taken for this one: its lookup finds a stale record and ignores it.
struct Record {
    wp<IBase> object;
    details::SchedPrio sched{0, 0};
    bool requestingSid = false;
};

class SettingsTable {
  public:
    // Applies `change` to the record of `service`, made fresh when the record
    // under its address belongs to an earlier object.
    template <typename Change>
    void update(const sp<IBase>& service, Change&& change) {
        wp<IBase> stale;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex);
        Record& r = records[service.get()];
        if (r.object.get_refs() != service->getWeakRefs()) {
            stale = std::move(r.object);
            r = Record{};
            r.object = service;
        }
        change(r);
    }

    Record find(const sp<IBase>& service) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = records.find(service.get());
        if (it == records.end() || it->second.object.get_refs() != service->getWeakRefs()) {
            return Record{};
        }
        Record copy;
        copy.sched = it->second.sched;
        copy.requestingSid = it->second.requestingSid;
        return copy;
    }

  private:
    mutable std::mutex mutex;
    std::map<const IBase*, Record> records;
};

// Never destroyed: stubs read it while the process exits.
SettingsTable& settings() {
    static SettingsTable* table = new SettingsTable;
    return *table;
}

bool isLocal(const sp<IBase>& service) { return service != nullptr && !service->isRemote(); }

}  // namespace

bool setMinSchedulerPolicy(const sp<IBase>& service, int policy, int priority) {
    if (!isLocal(service)) return false;
    settings().update(service, [&](Record& r) { r.sched = {policy, priority}; });
    return true;
}

bool setRequestingSid(const sp<IBase>& service, bool requesting) {
    if (!isLocal(service)) return false;
    settings().update(service, [&](Record& r) { r.requestingSid = requesting; });
    return true;
}

namespace details {

SchedPrio getMinSchedulerPolicy(const sp<IBase>& service) {
    if (service == nullptr) return {0, 0};
    return settings().find(service).sched;
}

bool getRequestingSid(const sp<IBase>& service) {
    if (service == nullptr) return false;
    return settings().find(service).requestingSid;
}

}  // namespace details
}  // namespace android::hardware
