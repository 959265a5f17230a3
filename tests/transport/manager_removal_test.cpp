// Removing a registration: only the process that made it may, it goes under
// every descriptor of its chain, a registration it had replaced answers (and
// is announced) again, and a new manager does not get it back.

#include <algorithm>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>

#include "NotificationRecorder.h"
#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::details::registerAsServiceInternal;
using ::android::hardware::details::unregisterService;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;

using ManagerRemovalTest = ProcessFixture;

// Asks once without waiting, so a name nobody holds comes back as null at once. The tests below
// read null as "not registered"; with retry on, those checks would wait for a service that is not
// coming.
sp<IBase> lookup(const std::string& descriptor, const std::string& instance) {
    return ::android::hardware::details::getRawServiceInternal(descriptor, instance, /*retry=*/false, false);
}

// Each name is copied into a std::string because the vector handed to the callback is only valid
// while the callback runs. A failed call marks the test as failed but still returns an empty list,
// so a caller's "not contained" check passes on it without proving anything.
std::vector<std::string> namesUnder(const sp<IServiceManager>& sm, const std::string& fqName) {
    std::vector<std::string> names;
    Return<void> ret = sm->listByInterface(fqName, [&](const hidl_vec<hidl_string>& v) {
        for (const hidl_string& n : v) names.emplace_back(n.c_str());
    });
    EXPECT_TRUE(ret.isOk()) << ret.description();
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Wrong attempts come first and must change nothing, then the real removal, then the same removal
// again, which finds nothing left to remove.
TEST_F(ManagerRemovalTest, TheRegistrantRemovesItsOwnUnderEveryDescriptorOnce) {
    ASSERT_TRUE(world.start());
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<IBase> mine = new TestService();
    // Serves twice: as the wrong object for "mine", and as a registration of the same process that
    // must survive the removal.
    sp<IBase> other = new TestService();
    ASSERT_EQ(registerAsServiceInternal(mine, "mine"), OK);
    ASSERT_EQ(registerAsServiceInternal(other, "other"), OK);
    // "mine" was registered once, yet it is listed under the base interface too. Without this
    // check, its absence there after the removal would prove nothing.
    ASSERT_TRUE(contains(namesUnder(sm, IBase::descriptor), "mine"));

    // Another object under that name, or the right object under another
    // name, is not that registration.
    EXPECT_EQ(unregisterService(kTestServiceDescriptor, "mine", other), ::android::NAME_NOT_FOUND);
    EXPECT_EQ(unregisterService(kTestServiceDescriptor, "nothing", mine), ::android::NAME_NOT_FOUND);
    EXPECT_NE(lookup(kTestServiceDescriptor, "mine"), nullptr);

    // Named by any descriptor of its chain, it goes under all of them.
    EXPECT_EQ(unregisterService(IBase::descriptor, "mine", mine), OK);
    EXPECT_EQ(lookup(kTestServiceDescriptor, "mine"), nullptr);
    EXPECT_EQ(lookup(IBase::descriptor, "mine"), nullptr);
    EXPECT_FALSE(contains(namesUnder(sm, IBase::descriptor), "mine"));
    EXPECT_FALSE(contains(namesUnder(sm, kTestServiceDescriptor), "mine"));
    // A repeated removal is reported as not found, not as a silent success.
    EXPECT_EQ(unregisterService(kTestServiceDescriptor, "mine", mine), ::android::NAME_NOT_FOUND);
    // The other registration of this process stays.
    EXPECT_NE(lookup(kTestServiceDescriptor, "other"), nullptr);
    EXPECT_TRUE(contains(namesUnder(sm, IBase::descriptor), "other"));
}

TEST_F(ManagerRemovalTest, AnotherProcessMayNotRemoveIt) {
    ASSERT_TRUE(world.start());
    ASSERT_NE(world.startService("theirs"), nullptr);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<IBase> theirs = lookup(kTestServiceDescriptor, "theirs");
    ASSERT_NE(theirs, nullptr);
    ASSERT_TRUE(theirs->isRemote());

    // Asks the manager directly, since its exception code and message are checked here;
    // unregisterService further down gives only a status code.
    Return<bool> asked = sm->tryUnregister(kTestServiceDescriptor, "theirs", theirs);
    ASSERT_FALSE(asked.isOk());
    EXPECT_EQ(asked.getStatus().exceptionCode(), ::android::hardware::Status::EX_SECURITY);
    // The refusal must name the process that holds the registration. That is the child started
    // last, so starting another one after "theirs" would make this compare the wrong pid.
    EXPECT_NE(asked.getStatus().exceptionMessage().find(std::to_string(world.children.back()->pid())),
              std::string::npos)
            << asked.getStatus().exceptionMessage();
    EXPECT_EQ(unregisterService(kTestServiceDescriptor, "theirs", theirs), ::android::PERMISSION_DENIED);
    // Still there, and still theirs.
    sp<IBase> still = lookup(kTestServiceDescriptor, "theirs");
    ASSERT_NE(still, nullptr);
    EXPECT_TRUE(still->isRemote());
}

TEST_F(ManagerRemovalTest, AReplacedRegistrationAnswersAgainAndIsAnnounced) {
    ASSERT_TRUE(world.start());
    ASSERT_NE(world.startService("shared"), nullptr);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<NotificationRecorder> heard = new NotificationRecorder();
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "shared", heard)));
    // Waiting after each step fixes the order of events: index 0 is the peer's registration, 1 is
    // ours, 2 is the peer's return.
    ASSERT_TRUE(heard->waitFor(1));  // the peer's, preexisting

    sp<IBase> mine = new TestService();
    ASSERT_EQ(registerAsServiceInternal(mine, "shared"), OK);
    ASSERT_TRUE(heard->waitFor(2));
    sp<IBase> answering = lookup(kTestServiceDescriptor, "shared");
    ASSERT_NE(answering, nullptr);
    EXPECT_FALSE(answering->isRemote());  // ours, on top

    ASSERT_EQ(unregisterService(kTestServiceDescriptor, "shared", mine), OK);
    ASSERT_TRUE(heard->waitFor(3));
    const std::vector<NotificationRecorder::Event> events = heard->all();
    // The last field is false: the return is announced as a new registration, not as a preexisting
    // one, although the peer registered before ours.
    EXPECT_EQ(events[2], NotificationRecorder::Event(kTestServiceDescriptor, "shared", false));
    answering = lookup(kTestServiceDescriptor, "shared");
    ASSERT_NE(answering, nullptr);
    EXPECT_TRUE(answering->isRemote());  // the peer's again
    // A process makes its remaining notification requests again to a new manager, so this one is
    // withdrawn before the test ends.
    EXPECT_TRUE(static_cast<bool>(sm->unregisterForNotifications(kTestServiceDescriptor, "shared", heard)));
}

TEST_F(ManagerRemovalTest, ANewManagerDoesNotGetARemovedRegistrationBack) {
    ASSERT_TRUE(world.start());
    // Held until the end of the test, so its absence later cannot come from the object having been
    // destroyed.
    sp<IBase> removed = new TestService();
    sp<IBase> kept = new TestService();
    // In this order: a process registers again in the order it registered.
    ASSERT_EQ(registerAsServiceInternal(removed, "removed"), OK);
    ASSERT_EQ(registerAsServiceInternal(kept, "kept"), OK);
    ASSERT_EQ(unregisterService(kTestServiceDescriptor, "removed", removed), OK);

    stopManager(world.manager);
    // The new manager starts without the old one's registrations; "kept" gets there only because
    // this process registers it again.
    ASSERT_TRUE(world.start());
    // Once "kept" is back, "removed" would have been registered before it.
    ASSERT_NE(
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "kept", /*retry=*/true, false),
            nullptr);
    // One lookup without retry settles it, because "kept" is already back and comes later in the
    // order.
    EXPECT_EQ(lookup(kTestServiceDescriptor, "removed"), nullptr);
}

}  // namespace
}  // namespace camres::transport_test
