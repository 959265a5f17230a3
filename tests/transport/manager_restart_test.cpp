// A service manager that dies and is started again: services, notification
// requests and waiting lookups of the processes that outlive it carry over to
// the new one without any of them being restarted.

#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>

#include "NotificationRecorder.h"
#include "TestService.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;

sp<IBase> lookup(const std::string& instance) {
    return ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false);
}

// (instance, pid) of every registration of the test interface.
std::vector<std::pair<std::string, pid_t>> registeredTestServices(const sp<IServiceManager>& sm) {
    std::vector<std::pair<std::string, pid_t>> out;
    Return<void> dumped = sm->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& all) {
        for (const auto& e : all) {
            if (e.interfaceName == kTestServiceDescriptor) out.emplace_back(e.instanceName.c_str(), e.pid);
        }
    });
    if (!dumped.isOk()) out.clear();
    std::sort(out.begin(), out.end());
    return out;
}

using ManagerRestartTest = ProcessFixture;

TEST_F(ManagerRestartTest, ServicesListenersAndWaitingLookupsCarryOverToANewManager) {
    ScopedEnv wait("CAMRES_SERVICE_WAIT_MS", "20000");
    ASSERT_TRUE(world.start());
    Child* first = world.startService("r1");
    Child* second = world.startService("r2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<std::pair<std::string, pid_t>> before{{"r1", first->pid()}, {"r2", second->pid()}};

    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(registeredTestServices(sm), before);
    sp<NotificationRecorder> listener = new NotificationRecorder();
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "", listener)));
    ASSERT_TRUE(listener->waitFor(2));  // both, as registered before the request

    stopManager(world.manager);  // kill -9, and this process has seen it die
    // Waits through the gap: it is answered once r1 is registered again.
    auto waiting = std::async(std::launch::async, [] { return lookup("r1"); });
    ASSERT_TRUE(world.start());

    // The listener hears of both again, from the new manager.
    ASSERT_TRUE(listener->waitFor(4));
    std::vector<std::string> heardAgain;
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(std::get<0>(listener->all()[i]), kTestServiceDescriptor);
        heardAgain.push_back(std::get<1>(listener->all()[i]));
    }
    std::sort(heardAgain.begin(), heardAgain.end());
    EXPECT_EQ(heardAgain, (std::vector<std::string>{"r1", "r2"}));

    sp<IServiceManager> fresh = ::android::hardware::defaultServiceManager();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, sm);
    // Registered by the very same processes: none was restarted.
    EXPECT_EQ(registeredTestServices(fresh), before);
    for (Child* service : {first, second}) EXPECT_EQ(kill(service->pid(), 0), 0);

    ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
    sp<IBase> found = waiting.get();
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->ping().isOk());

    // New clients find both.
    for (const char* instance : {"r1", "r2"}) {
        SCOPED_TRACE(instance);
        Child* client = world.startPeer({"holder", instance});
        ASSERT_NE(client, nullptr);
        EXPECT_TRUE(client->waitForLine("holding"));
    }
}

TEST_F(ManagerRestartTest, AWithdrawnNotificationRequestIsNotMadeAgain) {
    ASSERT_TRUE(world.start());
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<NotificationRecorder> kept = new NotificationRecorder();
    sp<NotificationRecorder> withdrawn = new NotificationRecorder();
    // Made in this order, so a remembered `withdrawn` would be made again first.
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "", withdrawn)));
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "", kept)));
    ASSERT_TRUE(static_cast<bool>(sm->unregisterForNotifications(kTestServiceDescriptor, "", withdrawn)));

    stopManager(world.manager);
    ASSERT_TRUE(world.start());
    ASSERT_NE(world.startService("later"), nullptr);
    ASSERT_TRUE(kept->waitFor(1));
    EXPECT_EQ(std::get<1>(kept->all()[0]), "later");
    EXPECT_TRUE(withdrawn->all().empty());
}

}  // namespace
}  // namespace camres::transport_test
