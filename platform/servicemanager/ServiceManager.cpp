// Keeps a registry of services by interface and instance name and tells listeners about changes.
// An add asks the service for its interface chain on a helper thread, checks the policy, and
// enters the service under each interface in the chain; the newest entry of a stack answers, and
// an older one takes over when it goes. One serial ties together what one add or one listener
// request entered, and death notices carry it back. A single mutex guards the tables; calls to
// services and listeners, queue scheduling and the release of removed entries happen outside it.
#define LOG_TAG "hwservicemanager"

#include "ServiceManager.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/IPCThreadState.h>
#include <log/log.h>
#include <utils/Settings.h>

namespace android::hidl::manager::implementation {

using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

// Forwards a death notice (its cookie is the serial of what died) to the
// manager, which it holds weakly: the manager owns its watches.
class ServiceManager::DeathWatch : public hidl_death_recipient {
  public:
    DeathWatch(ServiceManager* manager, void (ServiceManager::*onDeath)(uint64_t))
        : manager(manager), onDeath(onDeath) {}
    void serviceDied(uint64_t cookie, const wp<IBase>&) override {
        // promote() gives null once the last strong reference to the manager is gone, and the
        // notice is then ignored. While the handler runs, m keeps the manager alive.
        if (sp<ServiceManager> m = manager.promote(); m != nullptr) ((*m).*onDeath)(cookie);
    }

  private:
    wp<ServiceManager> manager;
    void (ServiceManager::*onDeath)(uint64_t);
};

namespace {

using Clock = std::chrono::steady_clock;

// A limit from the environment: the default when unset; a value that is not
// a positive number is warned about and the default kept.
size_t limitSetting(const char* name, size_t fallback) {
    // The range starts at 1, so "0" or "abc" brings a warning and the fallback, "16" gives 16, and
    // an empty variable gives the fallback silently. Code below uses a count of 0 to mean that no
    // limit was hit, which needs limits of at least 1.
    return static_cast<size_t>(
            android::readSetting(android::IntegerSetting{name, static_cast<int64_t>(fallback), 1, INT64_MAX}));
}

// Lets one line of a kind through per second: a flood of refusals does not
// become a flood of log lines. The next line says how many were held back.
class LogThrottle {
  public:
    // Say a line goes out at 0 s: calls at 0.3 s and 0.6 s return false and leave suppressed at 2,
    // and a call at 1.1 s returns true with *heldBack = 2. On false *heldBack is not written. Only
    // an allowed line moves last, so a steady flood still gets a line about once a second.
    bool allow(size_t* heldBack) {
        std::lock_guard<std::mutex> guard(lock);
        const Clock::time_point now = Clock::now();
        if (logged && now - last < std::chrono::seconds(1)) {
            ++suppressed;
            return false;
        }
        logged = true;
        last = now;
        *heldBack = suppressed;
        suppressed = 0;
        return true;
    }

  private:
    std::mutex lock;
    // Needed because last starts at the clock's epoch, which for a steady clock may lie less than
    // a second back.
    bool logged = false;
    Clock::time_point last;
    size_t suppressed = 0;
};

// Runs `call` on a thread of its own and waits up to `bound` for its result
// (empty: no answer in time): a peer that never answers holds that thread,
// not the caller's. `answered` runs on that thread once the call is back.
template <typename T>
std::optional<T> callWithin(std::chrono::milliseconds bound, std::function<T()> call, std::function<void()> answered) {
    // Shared by both threads, because the caller may give up and return while the call is still
    // out; the late result then goes into memory that is still valid and is freed with its last
    // holder. For the same reason call and answered must own what they use and not refer to the
    // caller's stack.
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, call = std::move(call), answered = std::move(answered)] {
        // Made without the lock: wait_for has to take it again before it can return, so holding it
        // here would keep the caller past the bound.
        T value = call();
        {
            std::lock_guard<std::mutex> guard(outcome->lock);
            outcome->value = std::move(value);
        }
        outcome->done.notify_all();
        answered();
    }).detach();
    std::unique_lock<std::mutex> guard(outcome->lock);
    // The predicate covers an answer that came before the wait began as well as a spurious wakeup.
    outcome->done.wait_for(guard, bound, [&] { return outcome->value.has_value(); });
    // Copied while guard is still held, so a late answer can't be written during the copy.
    return outcome->value;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

}  // namespace

ManagerLimits ManagerLimits::fromEnvironment() {
    ManagerLimits limits;
    limits.notificationRequestsPerClient =
            limitSetting("CAMRES_SM_NOTIFICATION_REQUESTS", kDefaultNotificationRequests);
    limits.registrationsPerName = limitSetting("CAMRES_SM_REGISTRATIONS_PER_NAME", kDefaultRegistrationsPerName);
    return limits;
}

// Registrations waiting for their registrant's interfaceChain, and the calls
// that are still out, overall and per uid. Shared with the threads that make
// those calls, which may outlive the manager.
class ServiceManager::WaitingSlots {
  public:
    enum class Refusal { kNone, kWaiting, kWaitingForUid, kUnanswered, kUnansweredForUid };

    // Takes a waiting slot and a call slot for `uid`, or says which bound is reached.
    Refusal take(uid_t uid) {
        std::lock_guard<std::mutex> guard(lock);
        // Makes an entry for a uid not seen before; a refusal takes it out again below, so refused
        // uids don't pile up in the map. mine may dangle after that.
        Counts& mine = byUid[uid];
        Refusal refusal = Refusal::kNone;
        if (total.waiting >= kWaitingRegistrations) {
            refusal = Refusal::kWaiting;
        } else if (mine.waiting >= kWaitingRegistrationsPerUid) {
            refusal = Refusal::kWaitingForUid;
        } else if (total.unanswered >= kUnansweredCalls) {
            refusal = Refusal::kUnanswered;
        } else if (mine.unanswered >= kUnansweredCallsPerUid) {
            refusal = Refusal::kUnansweredForUid;
        }
        if (refusal != Refusal::kNone) {
            forgetIfIdle(uid);
            return refusal;
        }
        // Both slots are taken together but given back apart: doneWaiting when the caller stops
        // waiting, answered when the call returns. A service that stays silent past the bound
        // leaves waiting at 0 and unanswered at 1, so a uid that keeps registering silent services
        // still reaches a limit.
        ++total.waiting;
        ++mine.waiting;
        ++total.unanswered;
        ++mine.unanswered;
        return Refusal::kNone;
    }
    // To be called exactly once for each successful take, whether the answer came or the wait ran
    // out; one call more would drive the counts below zero.
    void doneWaiting(uid_t uid) {
        std::lock_guard<std::mutex> guard(lock);
        --total.waiting;
        --byUid[uid].waiting;
        forgetIfIdle(uid);
    }
    // Runs on the helper thread, possibly long after doneWaiting. The uid's entry is still there
    // then, because forgetIfIdle keeps it while either count is above 0.
    void answered(uid_t uid) {
        std::lock_guard<std::mutex> guard(lock);
        --total.unanswered;
        --byUid[uid].unanswered;
        forgetIfIdle(uid);
    }

  private:
    struct Counts {
        int waiting = 0;
        int unanswered = 0;
    };
    void forgetIfIdle(uid_t uid) {
        auto it = byUid.find(uid);
        if (it != byUid.end() && it->second.waiting == 0 && it->second.unanswered == 0) byUid.erase(it);
    }

    std::mutex lock;
    Counts total;
    std::map<uid_t, Counts> byUid;
};

ServiceManager::ServiceManager(AccessPolicy policy, std::chrono::milliseconds callBound, ManagerLimits limits)
    : policy(std::move(policy)), callBound(callBound), limits(limits), waiting(std::make_shared<WaitingSlots>()) {
    serviceDeaths = new DeathWatch(this, &ServiceManager::serviceDied);
    listenerDeaths = new DeathWatch(this, &ServiceManager::listenerDied);
}

// Returns nullopt when the caller may go on and otherwise the status to send back; each request
// below asks this first. The identity comes from IPCThreadState, which is kept per thread, so this
// has to run on the thread that serves the call.
std::optional<Status> ServiceManager::refuseStranger(const char* request) const {
    IPCThreadState* ipc = IPCThreadState::self();
    const uid_t uid = ipc->getCallingUid();
    if (policy.mayReach(uid)) return std::nullopt;
    ALOGW("refused %s from pid %d: uid %u is neither the runtime directory's owner nor named by the policy", request,
          ipc->getCallingPid(), uid);
    return Status::fromExceptionCode(Status::EX_SECURITY,
                                     "uid " + std::to_string(uid) + " may not use this service manager");
}

Return<sp<IBase>> ServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
    if (auto refused = refuseStranger("get")) return *refused;
    std::lock_guard<std::mutex> guard(lock);
    auto byName = registrations.find(fqName);
    if (byName == registrations.end()) return sp<IBase>();
    auto it = byName->second.find(name);
    // The newest registration answers. back() needs no check: add pushes onto a stack in the same
    // locked step that creates it, and dropSerialLocked erases one that becomes empty.
    return it == byName->second.end() ? sp<IBase>() : it->second.back().service;
}

// A registration is refused as early as possible: by uid, then by free slots, then by what the
// service says about itself, and last by room in its stack. No table changes before all of these
// have passed, so a refusal leaves no entries to undo.
Return<bool> ServiceManager::add(const hidl_string& name, const sp<IBase>& service) {
    if (auto refused = refuseStranger("add")) return *refused;
    if (service == nullptr || name.size() == 0) return false;
    IPCThreadState* ipc = IPCThreadState::self();
    const pid_t pid = ipc->getCallingPid();
    const uid_t uid = ipc->getCallingUid();

    // A uid that may register nothing is refused before it may hold a slot;
    // what exactly it may register is known once the service names its chain.
    if (!policy.mayRegisterAny(uid)) {
        ALOGW("refused %s from pid %d: uid %u may not register any interface", name.c_str(), pid, uid);
        return Status::fromExceptionCode(Status::EX_SECURITY,
                                         "uid " + std::to_string(uid) + " may not register any interface");
    }

    // The service says what it is; it is registered under exactly that chain.
    using Refusal = WaitingSlots::Refusal;
    if (const Refusal refusal = waiting->take(uid); refusal != Refusal::kNone) {
        static LogThrottle throttle;
        size_t heldBack = 0;
        const bool log = throttle.allow(&heldBack);
        switch (refusal) {
            case Refusal::kWaiting:
                if (log) {
                    ALOGW("refused %s from pid %d: %d registrations wait for their registrant already (%zu more "
                          "refused since the last line)",
                          name.c_str(), pid, kWaitingRegistrations, heldBack);
                }
                return Status::fromStatusT(TIMED_OUT);
            case Refusal::kUnanswered:
                if (log) {
                    ALOGW("refused %s from pid %d: %d registrants have not answered interfaceChain yet (%zu more "
                          "refused since the last line)",
                          name.c_str(), pid, kUnansweredCalls, heldBack);
                }
                return Status::fromStatusT(TIMED_OUT);
            // The bounds per uid leave the switch and share the message below, which tells the
            // caller its own limit; the overall bounds return a plain TIMED_OUT. kNone can't occur
            // in this block.
            case Refusal::kWaitingForUid:
            case Refusal::kUnansweredForUid:
            case Refusal::kNone: break;
        }
        const bool waitingBound = refusal == Refusal::kWaitingForUid;
        const std::string why = "uid " + std::to_string(uid) + " has " +
                                std::to_string(waitingBound ? kWaitingRegistrationsPerUid : kUnansweredCallsPerUid) +
                                (waitingBound ? " registrations waiting for their registrant's interfaceChain"
                                              : " interfaceChain calls to its registrants unanswered") +
                                ", the limit per uid";
        if (log) {
            ALOGW("refused %s from pid %d: %s (%zu more refused since the last line)", name.c_str(), pid, why.c_str(),
                  heldBack);
        }
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, why);
    }
    // The helper thread holds the slots and not the manager, so it can still report its answer
    // after the manager is gone.
    std::shared_ptr<WaitingSlots> slots = waiting;
    std::optional<std::vector<std::string>> asked = callWithin<std::vector<std::string>>(
            callBound,
            [service] {
                std::vector<std::string> chain;
                Return<void> ret = service->interfaceChain([&](const hidl_vec<hidl_string>& descriptors) {
                    // Copied into strings, as the descriptors are good only during this callback.
                    for (const hidl_string& d : descriptors) chain.emplace_back(d.c_str());
                });
                // A failed call ends up as an empty chain, which is refused below; an empty
                // optional means a timeout instead.
                if (!ret.isOk()) chain.clear();
                return chain;
            },
            [slots, uid] { slots->answered(uid); });
    waiting->doneWaiting(uid);
    if (!asked.has_value()) {
        ALOGW("refused %s from pid %d: it did not answer interfaceChain within %lld ms "
              "(CAMRES_SM_CALL_TIMEOUT_MS)",
              name.c_str(), pid, static_cast<long long>(callBound.count()));
        return Status::fromStatusT(TIMED_OUT);
    }
    const std::vector<std::string>& chain = *asked;
    if (chain.empty()) {
        ALOGW("refused %s from pid %d: its interfaceChain failed or named no interface", name.c_str(), pid);
        return false;
    }
    if (chain.size() > kMaxInterfaceChain) {
        ALOGW("refused %s from pid %d: its chain names %zu interfaces, more than %zu", name.c_str(), pid, chain.size(),
              kMaxInterfaceChain);
        return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT,
                                         "an interface chain of " + std::to_string(chain.size()) +
                                                 " interfaces is longer than the limit of " +
                                                 std::to_string(kMaxInterfaceChain));
    }
    // Each interface in the chain has to be allowed, the inherited ones too; one that isn't
    // refuses the whole registration. A uid other than the owner that has a rule only for the
    // first descriptor, with no "*" line, is refused as soon as the chain names another.
    for (const std::string& descriptor : chain) {
        if (!policy.mayRegister(uid, descriptor)) {
            ALOGW("refused %s/%s from pid %d: uid %u may not register %s", chain.front().c_str(), name.c_str(), pid,
                  uid, descriptor.c_str());
            return Status::fromExceptionCode(Status::EX_SECURITY,
                                             "uid " + std::to_string(uid) + " may not register " + descriptor);
        }
    }

    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    const auto isSame = [&](const Registration& r) { return r.binder == binder; };
    std::vector<Registration> dropped;  // released after the lock
    Runnable runnable;
    uint64_t serial = 0;
    size_t stacked = 0;  // of the service's own name, when that is full
    pid_t replaced = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The service's own name refuses one more; the names of the
        // interfaces it extends, which every service of this instance name
        // shares, let their longest-replaced registration go instead.
        if (auto byName = registrations.find(chain.front()); byName != registrations.end()) {
            if (auto it = byName->second.find(name); it != byName->second.end()) {
                const Stack& own = it->second;
                // The object's own earlier entry doesn't count. With a limit of 2 and a stack of
                // A, B, a new C finds others = 2 and is refused, while A registering again finds
                // others = 1 and passes. The check comes before the first change to a table, so a
                // refusal never leaves half a chain registered.
                const size_t others = own.size() - static_cast<size_t>(std::count_if(own.begin(), own.end(), isSame));
                if (others >= limits.registrationsPerName) stacked = others;
            }
        }
        if (stacked == 0) {
            // One serial for the whole chain, so a single death notice or tryUnregister finds its
            // entries through namesBySerial.
            serial = nextSerial++;
            std::vector<std::pair<std::string, std::string>>& names = namesBySerial[serial];
            for (const std::string& descriptor : chain) {
                Stack& stack = registrations[descriptor][name];
                // The same object registering again moves to the top; it displaces nobody.
                auto same = std::stable_partition(stack.begin(), stack.end(),
                                                  [&](const Registration& r) { return !isSame(r); });
                // The old serial keeps its list in namesBySerial until its own death notice comes;
                // dropSerialLocked then finds no entry with that serial and leaves the new one
                // alone.
                std::move(same, stack.end(), std::back_inserter(dropped));
                stack.erase(same, stack.end());
                // Reached only for inherited interfaces, as the first descriptor was checked
                // above. With a limit of 2, a stack A, B loses A and becomes B, C.
                if (stack.size() >= limits.registrationsPerName) {
                    ALOGI("%s/%s holds %zu registrations (CAMRES_SM_REGISTRATIONS_PER_NAME): pid %d's, the oldest, "
                          "leaves it",
                          descriptor.c_str(), name.c_str(), stack.size(), stack.front().pid);
                    dropped.push_back(std::move(stack.front()));
                    stack.erase(stack.begin());
                }
                if (!stack.empty() && descriptor == chain.front()) replaced = stack.back().pid;
                stack.push_back(Registration{service, binder, serial, pid, uid});
                names.emplace_back(descriptor, name);
                notifyLocked(descriptor, name, &runnable);
            }
        }
    }
    if (stacked != 0) {
        static LogThrottle throttle;
        size_t heldBack = 0;
        const std::string why = chain.front() + "/" + std::string(name.c_str()) + " has " + std::to_string(stacked) +
                                " registrations stacked, the limit of " + std::to_string(limits.registrationsPerName) +
                                " per name (CAMRES_SM_REGISTRATIONS_PER_NAME raises it)";
        if (throttle.allow(&heldBack)) {
            ALOGW("refused %s from pid %d: %s (%zu more refused since the last line)", chain.front().c_str(), pid,
                  why.c_str(), heldBack);
        }
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, why);
    }
    schedule(runnable);
    if (replaced != 0) {
        ALOGI("%s/%s of pid %d is replaced by pid %d's; the first answers again if the second goes",
              chain.front().c_str(), name.c_str(), replaced, pid);
    }
    ALOGI("registered %s/%s for pid %d uid %u (%zu interfaces)", chain.front().c_str(), name.c_str(), pid, uid,
          chain.size());
    // A service that is dead already loses its registrations at once.
    Return<bool> linked = service->linkToDeath(serviceDeaths, serial);
    if (!linked.isOk() || !static_cast<bool>(linked)) serviceDied(serial);
    return true;
}

// The caller holds the lock. Listeners under the empty name want each instance, those under name
// only this one; name itself is never empty, since add refuses that, so no request is told twice.
// post takes only the queue's own lock and makes no call to the listener.
void ServiceManager::notifyLocked(const std::string& fqName, const std::string& name, Runnable* runnable) {
    auto byName = listenerIndex.find(fqName);
    if (byName == listenerIndex.end()) return;
    for (const std::string& key : {std::string(), name}) {
        auto it = byName->second.find(key);
        if (it == byName->second.end()) continue;
        for (const auto& [serial, watcher] : it->second) {
            // post returns true only when the queue turns from idle to runnable, so one that
            // already waits for delivery isn't scheduled a second time.
            if (watcher.queue->post(fqName, name, false)) runnable->push_back(watcher.queue);
        }
    }
}

// Call without the lock, since this can start a delivery thread. The pointers are moved out, so
// the vector is cleared of the null ones left behind.
void ServiceManager::schedule(Runnable& runnable) {
    for (std::shared_ptr<ListenerQueue>& q : runnable) deliveries.schedule(std::move(q));
    runnable.clear();
}

Return<void> ServiceManager::list(list_cb cb) {
    if (auto refused = refuseStranger("list")) return *refused;
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [fqName, byName] : registrations) {
            for (const auto& [name, stack] : byName) names.emplace_back(fqName + "/" + name);
        }
    }
    // Called after the lock is let go, so the tables don't wait for whatever the callback does
    // with the list.
    if (cb) cb(hidl_vec<hidl_string>(std::move(names)));
    return Void();
}

Return<void> ServiceManager::listByInterface(const hidl_string& fqName, listByInterface_cb cb) {
    if (auto refused = refuseStranger("listByInterface")) return *refused;
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = registrations.find(fqName); it != registrations.end()) {
            for (const auto& [name, stack] : it->second) names.emplace_back(name);
        }
    }
    if (cb) cb(hidl_vec<hidl_string>(std::move(names)));
    return Void();
}

Return<bool> ServiceManager::registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                      const sp<IServiceNotification>& callback) {
    if (auto refused = refuseStranger("registerForNotifications")) return *refused;
    if (callback == nullptr || fqName.size() == 0) return false;
    const pid_t pid = IPCThreadState::self()->getCallingPid();
    // Made before the lock: under it the request is only entered.
    auto queue = std::make_shared<ListenerQueue>(callback);
    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(callback.get());
    Runnable runnable;
    uint64_t serial = 0;
    size_t held = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Counts requests, not distinct listeners: the same callback registered twice takes two.
        size_t& mine = requestsByPid[pid];
        if (mine >= limits.notificationRequestsPerClient) {
            held = mine;
        } else {
            ++mine;
            serial = nextSerial++;
            // listeners holds the request by serial; listenerIndex finds it by interface and name.
            // Both, and the count in requestsByPid, are filled together here and undone together
            // in removeListenerLocked.
            listeners.emplace(serial, Listener{fqName.c_str(), name.c_str(), callback, binder, pid, queue});
            listenerIndex[fqName.c_str()][name.c_str()].emplace(serial, Watcher{binder.get(), queue});
            // Queued under the same lock as the new listener: every
            // registration is reported exactly once, as preexisting or as it happens.
            if (auto it = registrations.find(fqName); it != registrations.end()) {
                // With instances a and b, an empty name starts at a and visits both; the name a
                // starts at a and stops at b, whose key differs; an unknown name starts at end()
                // and visits none.
                for (auto i = name.size() == 0 ? it->second.begin() : it->second.find(name);
                     i != it->second.end() && (name.size() == 0 || i->first == name.c_str()); ++i) {
                    // Only the first post returns true, so the queue is scheduled once. A
                    // registration added by another thread before schedule runs just joins the
                    // queue.
                    if (queue->post(fqName.c_str(), i->first, true)) runnable.push_back(queue);
                }
            }
        }
    }
    if (held != 0) {
        static LogThrottle throttle;
        size_t heldBack = 0;
        const std::string why = "pid " + std::to_string(pid) + " holds " + std::to_string(held) +
                                " notification requests, the limit of " +
                                std::to_string(limits.notificationRequestsPerClient) +
                                " per client (CAMRES_SM_NOTIFICATION_REQUESTS raises it)";
        if (throttle.allow(&heldBack)) {
            ALOGW("refused registerForNotifications(%s/%s): %s (%zu more refused since the last line)", fqName.c_str(),
                  name.size() == 0 ? "*" : name.c_str(), why.c_str(), heldBack);
        }
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, why);
    }
    schedule(runnable);
    Return<bool> linked = callback->linkToDeath(listenerDeaths, serial);
    if (linked.isOk() && !static_cast<bool>(linked) && callback->isRemote()) {
        listenerDied(serial);
        return false;
    }
    return true;
}

// Undoes what registerForNotifications entered for this serial. nullopt means it was removed
// before, as when a death notice and an unregister cross, so each listener is handed out once. The
// caller holds the lock and closes the queue after letting it go.
std::optional<ServiceManager::Listener> ServiceManager::removeListenerLocked(uint64_t serial) {
    auto it = listeners.find(serial);
    if (it == listeners.end()) return std::nullopt;
    Listener l = std::move(it->second);
    listeners.erase(it);
    if (auto byName = listenerIndex.find(l.fqName); byName != listenerIndex.end()) {
        if (auto watchers = byName->second.find(l.name); watchers != byName->second.end()) {
            watchers->second.erase(serial);
            if (watchers->second.empty()) byName->second.erase(watchers);
        }
        if (byName->second.empty()) listenerIndex.erase(byName);
    }
    if (auto client = requestsByPid.find(l.pid); client != requestsByPid.end() && --client->second == 0) {
        requestsByPid.erase(client);
    }
    return l;
}

Return<bool> ServiceManager::unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                        const sp<IServiceNotification>& callback) {
    if (auto refused = refuseStranger("unregisterForNotifications")) return *refused;
    if (callback == nullptr) return false;
    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(callback.get());
    std::vector<Listener> removed;  // dropped after the lock
    {
        std::lock_guard<std::mutex> guard(lock);
        // Collected first, because removeListenerLocked erases from the very map this loop walks.
        std::vector<uint64_t> serials;
        if (auto byName = listenerIndex.find(fqName); byName != listenerIndex.end()) {
            // An exact match: an empty name withdraws only requests made with an empty name, not
            // those for single instances.
            if (auto watchers = byName->second.find(name); watchers != byName->second.end()) {
                for (const auto& [serial, watcher] : watchers->second) {
                    if (watcher.binder == binder.get()) serials.push_back(serial);
                }
            }
        }
        for (uint64_t serial : serials) {
            if (std::optional<Listener> l = removeListenerLocked(serial)) removed.push_back(std::move(*l));
        }
    }
    for (const Listener& l : removed) {
        // Drops what is still queued; a call already under way on a delivery thread is not
        // stopped.
        l.queue->close();
        Return<bool> unlinked = l.callback->unlinkToDeath(listenerDeaths);
        (void)unlinked.isOk();
    }
    return !removed.empty();
}

Return<void> ServiceManager::debugDump(debugDump_cb cb) {
    if (auto refused = refuseStranger("debugDump")) return *refused;
    std::vector<InstanceDebugInfo> entries;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [fqName, byName] : registrations) {
            for (const auto& [name, stack] : byName) {
                InstanceDebugInfo info;
                info.interfaceName = fqName;
                info.instanceName = name;
                info.pid = stack.back().pid;
                info.uid = stack.back().uid;
                entries.push_back(std::move(info));
            }
        }
    }
    if (cb) cb(hidl_vec<InstanceDebugInfo>(std::move(entries)));
    return Void();
}

// Removes what one add entered under the interfaces of its chain and moves it to removed, for the
// caller to release after the lock. With a stack A, B: if B goes, A answers again and listeners
// are told; if A goes, B keeps answering and nobody is told. how only fills in the log line. An
// unknown serial changes nothing.
void ServiceManager::dropSerialLocked(uint64_t serial, const char* how, std::vector<Registration>* removed,
                                      std::vector<std::string>* names, Runnable* runnable) {
    auto byAdd = namesBySerial.find(serial);
    if (byAdd == namesBySerial.end()) return;
    for (const auto& [fqName, name] : byAdd->second) {
        auto byName = registrations.find(fqName);
        // The stack may be gone already, if this entry was displaced there and the one that
        // displaced it has left since.
        if (byName == registrations.end()) continue;
        auto it = byName->second.find(name);
        if (it == byName->second.end()) continue;
        Stack& stack = it->second;
        // Has to be read before the partition moves the serial's entry.
        const bool wasAnswering = stack.back().serial == serial;
        auto gone = std::stable_partition(stack.begin(), stack.end(),
                                          [&](const Registration& r) { return r.serial != serial; });
        if (gone != stack.end()) {
            if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
            const pid_t leaving = gone->pid;
            std::move(gone, stack.end(), std::back_inserter(*removed));
            stack.erase(gone, stack.end());
            if (wasAnswering && !stack.empty()) {
                ALOGI("%s/%s goes back to pid %d: pid %d, which had replaced it, %s", fqName.c_str(), name.c_str(),
                      stack.back().pid, leaving, how);
                notifyLocked(fqName, name, runnable);
            }
        }
        if (stack.empty()) byName->second.erase(it);
        // Both levels are pruned, which keeps get, list and debugDump from meeting an empty stack.
        if (byName->second.empty()) registrations.erase(byName);
    }
    namesBySerial.erase(byAdd);
}

void ServiceManager::serviceDied(uint64_t serial) {
    std::vector<Registration> removed;  // dropped after the lock
    std::vector<std::string> dropped;   // instance names, for the log
    Runnable runnable;
    {
        std::lock_guard<std::mutex> guard(lock);
        dropSerialLocked(serial, "died", &removed, &dropped, &runnable);
    }
    schedule(runnable);
    if (!removed.empty()) {
        ALOGI("pid %d died: dropped its instance %s (%zu registrations)", removed.front().pid,
              joinNames(dropped).c_str(), removed.size());
    }
}

// The object is looked for under the one interface named, but its whole registration goes: naming
// a base interface also removes the derived ones entered by the same add. False means nothing
// matched; a match registered by another pid gives EX_SECURITY instead.
Return<bool> ServiceManager::tryUnregister(const hidl_string& fqName, const hidl_string& name,
                                           const sp<IBase>& service) {
    if (auto refused = refuseStranger("tryUnregister")) return *refused;
    if (service == nullptr || fqName.size() == 0 || name.size() == 0) return false;
    const pid_t pid = IPCThreadState::self()->getCallingPid();
    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    std::vector<Registration> removed;  // dropped after the lock
    std::vector<std::string> dropped;
    Runnable runnable;
    pid_t owner = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto byName = registrations.find(fqName);
        if (byName == registrations.end()) return false;
        auto it = byName->second.find(name);
        if (it == byName->second.end()) return false;
        // One object stands at most once in a stack (add moves it to the top).
        auto mine = std::find_if(it->second.begin(), it->second.end(),
                                 [&](const Registration& r) { return r.binder == binder; });
        if (mine == it->second.end()) return false;
        // Copied, since mine is invalid once dropSerialLocked has run or the lock is gone, and the
        // refusal below needs it.
        owner = mine->pid;
        // A pid is the one thing the transport vouches for; a uid may run
        // several registrants that must not remove each other's instances.
        if (owner == pid) dropSerialLocked(mine->serial, "removed its registration", &removed, &dropped, &runnable);
    }
    if (owner != pid) {
        ALOGW("refused tryUnregister(%s/%s) from pid %d: pid %d registered it", fqName.c_str(), name.c_str(), pid,
              owner);
        return Status::fromExceptionCode(Status::EX_SECURITY,
                                         "pid " + std::to_string(owner) + " registered " + std::string(fqName.c_str()) +
                                                 "/" + std::string(name.c_str()) + ", not pid " + std::to_string(pid));
    }
    schedule(runnable);
    // The death link stays: its notice finds the serial gone and does nothing,
    // and unlinking by recipient would also end the links of the object's
    // other registrations.
    ALOGI("pid %d removed its instance %s/%s (%zu registrations)", pid, fqName.c_str(), name.c_str(), removed.size());
    return true;
}

// Called for a death notice, and by registerForNotifications when it withdraws a listener it could
// not link; call it without the lock, which it takes itself.
void ServiceManager::listenerDied(uint64_t serial) {
    std::optional<Listener> removed;
    {
        std::lock_guard<std::mutex> guard(lock);
        removed = removeListenerLocked(serial);
    }
    if (!removed) return;
    ALOGD("a client waiting for %s/%s died", removed->fqName.c_str(),
          removed->name.empty() ? "*" : removed->name.c_str());
    removed->queue->close();
}

}  // namespace android::hidl::manager::implementation
