// A peer process for the service manager tests.
//
//   manager_peer stall-chain <instance>
//       Registers a TestService as <instance> whose interfaceChain never
//       answers: prints "in-chain" when the manager asks it, then
//       "registered" or "register-failed <status>", and waits to be killed.
//   manager_peer stall-add <instance>
//       The same, through the manager's add() itself: prints "in-chain" when
//       asked, then "add <exception code> <message>" (exception 0: taken).
//   manager_peer stack <instance> <count>
//       Adds <count> distinct TestService objects as <instance>, then the
//       first one again: prints "stacked <taken>", "refused <exception code>
//       <message>" for the first one refused (if any), "again <0|1>" for the
//       first object's second add, and waits to be killed.
//   manager_peer flood <requests> <threads>
//       Asks to hear of the test interface <requests> times from <threads>
//       threads (one callback object each), then prints "flood-done <taken>
//       <refused> <exception code> <message>" of the first refusal; after
//       that "heard <taken>" once its callbacks together heard as many
//       notifications as requests were taken, and waits to be killed.
//
// Output lines are the events the tests wait on.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <utils/ParseInt.h>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

#include "TestService.h"

namespace {

using namespace camres::transport_test;
using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

struct StallingService : TestService {
    Return<void> interfaceChain(interfaceChain_cb) override {
        say("in-chain");
        std::unique_lock<std::mutex> guard(lock);
        never.wait(guard, [] { return false; });
        return ::android::hardware::Void();
    }
    std::mutex lock;
    std::condition_variable never;
};

int stallChain(const std::string& instance) {
    registerTestStub();
    ::android::hardware::configureRpcThreadpool(2, true);
    sp<TestService> service = new StallingService();
    const ::android::status_t err = ::android::hardware::details::registerAsServiceInternal(service, instance);
    say(err == OK ? "registered" : "register-failed " + std::to_string(err));
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// "<exception code> <message>" of a manager call's status.
template <typename T>
std::string outcome(const Return<T>& ret) {
    return std::to_string(ret.getStatus().exceptionCode()) + " " + ret.getStatus().exceptionMessage();
}

int stallAdd(const std::string& instance) {
    registerTestStub();
    ::android::hardware::configureRpcThreadpool(2, true);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return 3;
    sp<TestService> service = new StallingService();
    Return<bool> added = sm->add(instance, service);
    say("add " + outcome(added));
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

int stack(const std::string& instance, int count) {
    registerTestStub();
    ::android::hardware::configureRpcThreadpool(2, true);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return 3;
    std::vector<sp<TestService>> services;
    int taken = 0;
    std::string refused;
    for (int i = 0; i < count; ++i) {
        services.push_back(new TestService());
        Return<bool> added = sm->add(instance, services.back());
        if (added.isOk() && static_cast<bool>(added)) {
            ++taken;
        } else if (refused.empty()) {
            refused = "refused " + outcome(added);
        }
    }
    say("stacked " + std::to_string(taken));
    if (!refused.empty()) say(refused);
    Return<bool> again = sm->add(instance, services.front());
    say(std::string("again ") + (again.isOk() && static_cast<bool>(again) ? "1" : "0"));
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Counts what all its kind hear together; says "heard <n>" once they heard `wanted`.
struct CountingListener : IServiceNotification {
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        const int n = ++heard + 1;
        if (n == wanted.load()) say("heard " + std::to_string(n));
        return ::android::hardware::Void();
    }
    static inline std::atomic<int> heard{0};
    static inline std::atomic<int> wanted{-1};
};

int flood(int requests, int threads) {
    ::android::hardware::configureRpcThreadpool(2, true);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr || threads <= 0) return 3;
    std::atomic<int> next{0};
    std::atomic<int> taken{0};
    std::atomic<int> refusals{0};
    std::mutex lock;
    std::string firstRefusal;
    std::vector<std::thread> workers;
    say("flooding");
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            sp<IServiceNotification> listener = new CountingListener();
            while (next.fetch_add(1) < requests) {
                Return<bool> asked = sm->registerForNotifications(kTestServiceDescriptor, "", listener);
                if (asked.isOk() && static_cast<bool>(asked)) {
                    ++taken;
                    continue;
                }
                ++refusals;
                std::lock_guard<std::mutex> guard(lock);
                if (firstRefusal.empty()) firstRefusal = outcome(asked);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // Notifications heard so far (none, unless a registration came meanwhile) count too.
    CountingListener::wanted = taken.load();
    if (CountingListener::heard.load() >= taken.load()) say("heard " + std::to_string(taken.load()));
    say("flood-done " + std::to_string(taken.load()) + " " + std::to_string(refusals.load()) + " " +
        (firstRefusal.empty() ? "0 -" : firstRefusal));
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (argc == 3 && mode == "stall-chain") return stallChain(argv[2]);
    if (argc == 3 && mode == "stall-add") return stallAdd(argv[2]);
    if (argc == 4 && mode == "stack") return stack(argv[2], android::parseInt<int>(argv[3]).value_or(0));
    if (argc == 4 && mode == "flood") {
        return flood(android::parseInt<int>(argv[2]).value_or(0), android::parseInt<int>(argv[3]).value_or(0));
    }
    return 2;
}
