// GlobalTestEnvironment: one system for every test of a binary, started
// before the first test and stopped after the last.

#include <unistd.h>

#include <camres/testing/MockCameraResourceService.h>
#include <camres/testing/TestEnvironment.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::camres::testing::GlobalTestEnvironment;
using ::camres::testing::MockCameraResourceService;
using ::camres::testing::ReturnValue;
using Service = ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

GlobalTestEnvironment* const gEnvironment =
        static_cast<GlobalTestEnvironment*>(::testing::AddGlobalTestEnvironment(new GlobalTestEnvironment()));

// The manager the first test saw; the others must see the same one.
pid_t gFirstManager = 0;

class GlobalEnvironmentTest : public ::testing::TestWithParam<int> {};

TEST_P(GlobalEnvironmentTest, EveryTestFindsTheSameRunningSystem) {
    ::camres::testing::TestEnvironment& env = gEnvironment->environment();
    ASSERT_TRUE(env.running());
    if (gFirstManager == 0) gFirstManager = env.managerPid();
    EXPECT_EQ(env.managerPid(), gFirstManager);

    // Each test serves under a name of its own and finds it by that name.
    const std::string instance = "global." + std::to_string(GetParam());
    android::sp<MockCameraResourceService> mock = new ::testing::StrictMock<MockCameraResourceService>();
    ASSERT_EQ(env.serve(instance, mock), android::OK) << env.error();
    EXPECT_CALL(*mock, getCopybitOutUsage(static_cast<uint32_t>(GetParam()))).WillOnce(ReturnValue(GetParam() * 10));
    android::sp<Service> client = Service::getService(instance);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->isRemote());
    EXPECT_EQ(client->getCopybitOutUsage(static_cast<uint32_t>(GetParam())).withDefault(-1), GetParam() * 10);
}

INSTANTIATE_TEST_SUITE_P(Tests, GlobalEnvironmentTest, ::testing::Values(1, 2, 3));

}  // namespace
