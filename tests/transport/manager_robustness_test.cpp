// The service manager against registrants and listeners that misbehave:
// registrants that never answer its questions or take over a name a live
// service holds, listeners that never return from a notification.
// The manager's log (its stderr) comes on the same pipe as its ready line,
// so tests wait for its lines as events.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/Parcel.h>

#include "AccessPolicy.h"
#include "NotificationRecorder.h"
#include "ProcessFixture.h"
#include "ServiceManager.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::ServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

sp<IBase> lookup(const std::string& instance, bool retry) {
    return ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, retry, false);
}

// The pid the manager records for `instance` of the test interface; 0 if none.
pid_t registrantOf(const std::string& instance) {
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    pid_t pid = 0;
    if (sm == nullptr) return 0;
    Return<void> ret = sm->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& all) {
        for (const auto& e : all) {
            if (e.interfaceName == kTestServiceDescriptor && e.instanceName == instance) pid = e.pid;
        }
    });
    return ret.isOk() ? pid : 0;
}

class ManagerRobustnessTest : public ProcessFixture {
  protected:
    // The manager with its log on its output pipe and 4 serving threads.
    bool startLoggingManager(const std::vector<std::string>& env = {}) {
        return world.start({"--threads", "4"}, World::ManagerLog::kToPipe, env);
    }
    std::string awaitLog(const std::string& text) { return world.awaitManagerLog(text); }
    Child* spawn(const std::string& path, const std::vector<std::string>& args) { return world.spawn(path, args); }
    Child* startService(const std::string& instance) {
        return world.spawnRegistered(CAMRES_TRANSPORT_PEER_PATH, {"serve", instance});
    }
};

TEST_F(ManagerRobustnessTest, RegistrantsThatNeverAnswerAreRefusedAndHoldUpNobody) {
    // As many registrants as the manager has threads, each holding one.
    constexpr int kStalled = 4;
    // Far longer than a lookup takes: they are all still waiting when it is done.
    constexpr int kBoundMs = 10000;
    ASSERT_TRUE(startLoggingManager({"CAMRES_SM_CALL_TIMEOUT_MS=" + std::to_string(kBoundMs)}));
    Child* service = startService("steady");
    ASSERT_NE(service, nullptr);
    std::vector<Child*> stalled;
    for (int i = 0; i < kStalled; ++i) {
        Child* c = spawn(CAMRES_MANAGER_PEER_PATH, {"stall-chain", "stalled" + std::to_string(i)});
        ASSERT_NE(c, nullptr);
        stalled.push_back(c);
    }
    for (Child* c : stalled) ASSERT_TRUE(c->waitForLine("in-chain"));

    // Every registrant is being asked now; a lookup and a call still go through.
    const auto start = std::chrono::steady_clock::now();
    sp<IBase> found = lookup("steady", /*retry=*/false);
    ASSERT_NE(found, nullptr);
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(found.get());
    Parcel data, reply;
    const char text[] = "still served";
    data.writeBuffer(text, sizeof(text));
    ASSERT_EQ(binder->transact(kEcho, data, &reply), ::android::OK);
    const auto servedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("lookup and call served %lld ms after %d registrants stalled (bound %d ms)\n",
                static_cast<long long>(servedMs), kStalled, kBoundMs);

    for (Child* c : stalled) {
        std::string line;
        EXPECT_FALSE(c->readLine(&line, 0ms)) << "refused before the lookup was served: " << line;
    }
    for (Child* c : stalled) {
        EXPECT_TRUE(c->waitForLine("register-failed " + std::to_string(::android::TIMED_OUT)));
    }
    for (int i = 0; i < kStalled; ++i) EXPECT_EQ(lookup("stalled" + std::to_string(i), false), nullptr);
    EXPECT_NE(awaitLog("did not answer interfaceChain within " + std::to_string(kBoundMs) + " ms"), "");
}

TEST_F(ManagerRobustnessTest, ABoundThatIsNotAPositiveNumberIsWarnedAboutAndTheDefaultServes) {
    for (const char* bound : {"soon", "0", "-5", "10ms", "99999999999999999999"}) {
        SCOPED_TRACE(bound);
        // Its log and its "ready" on one pipe: the warning comes before it.
        auto manager = Child::spawn("/bin/sh", {"-c", "exec \"$0\" --ready-fd 1 2>&1", CAMRES_HWSERVICEMANAGER_PATH},
                                    {std::string("CAMRES_SM_CALL_TIMEOUT_MS=") + bound});
        ASSERT_NE(manager, nullptr);
        std::string line, log;
        bool ready = false;
        while (!ready && manager->readLine(&line)) {
            log += line + "\n";
            ready = line == "ready";
        }
        EXPECT_TRUE(ready) << log;
        EXPECT_NE(log.find(std::string("CAMRES_SM_CALL_TIMEOUT_MS=\"") + bound +
                           "\" is not a number of ms in 1..86400000; using 5000 ms"),
                  std::string::npos)
                << log;
    }
}

TEST_F(ManagerRobustnessTest, ANameGoesBackToTheServiceItWasTakenFrom) {
    ASSERT_TRUE(startLoggingManager());
    Child* a = startService("shared");
    ASSERT_NE(a, nullptr);
    Child* b = startService("shared");
    ASSERT_NE(b, nullptr);
    const std::string replaced = awaitLog("is replaced by pid " + std::to_string(b->pid()));
    EXPECT_NE(replaced.find("of pid " + std::to_string(a->pid())), std::string::npos) << replaced;
    EXPECT_EQ(registrantOf("shared"), b->pid());
    sp<IBase> fromB = lookup("shared", false);
    ASSERT_NE(fromB, nullptr);

    b->kill9();
    ASSERT_TRUE(waitForDeath(fromB));
    const std::string back = awaitLog("goes back to pid " + std::to_string(a->pid()));
    EXPECT_NE(back.find("pid " + std::to_string(b->pid()) + ", which had replaced it, died"), std::string::npos)
            << back;
    sp<IBase> fromA = lookup("shared", true);
    ASSERT_NE(fromA, nullptr);
    EXPECT_TRUE(fromA->ping().isOk());
    EXPECT_EQ(registrantOf("shared"), a->pid());

    // With A gone as well, nobody offers the name any more.
    a->kill9();
    ASSERT_TRUE(waitForDeath(fromA));
    EXPECT_NE(awaitLog("pid " + std::to_string(a->pid()) + " died: dropped its instance shared"), "");
    EXPECT_EQ(lookup("shared", false), nullptr);
}

// A listener that takes a notification and never returns holds up neither
// the registration that told it nor the listeners after it.
class StuckListener : public IServiceNotification {
  public:
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        std::unique_lock<std::mutex> guard(lock);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [this] { return released; });
        return ::android::hardware::Void();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [this] { return entered > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
};

TEST(ManagerListenerTest, AListenerThatNeverReturnsHoldsUpNoRegistrationAndNoOtherListener) {
    registerTestStub();
    sp<ServiceManager> sm = new ServiceManager(AccessPolicy(getuid()));
    sp<StuckListener> stuck = new StuckListener();
    sp<NotificationRecorder> other = new NotificationRecorder();
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "", stuck)));
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "", other)));

    auto added = std::async(std::launch::async, [&] {
        const bool first = static_cast<bool>(sm->add("one", new TestService()));
        const bool second = static_cast<bool>(sm->add("two", new TestService()));
        return first && second;
    });
    ASSERT_EQ(added.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(added.get());
    ASSERT_TRUE(stuck->waitEntered());
    // Still inside the first notification, and the other listener heard both.
    ASSERT_TRUE(other->waitFor(2));
    EXPECT_EQ(std::get<1>(other->all()[0]), "one");
    EXPECT_EQ(std::get<1>(other->all()[1]), "two");
    EXPECT_NE(static_cast<sp<IBase>>(sm->get(kTestServiceDescriptor, "two")), nullptr);
    stuck->release();
}

}  // namespace
}  // namespace camres::transport_test
