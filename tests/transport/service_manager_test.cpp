// The service manager: lookup with and without waiting, notifications,
// registration under the chain, policy, and life without a manager. The
// daemon runs as a process; its registry is also driven in-process.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>

#include "AccessPolicy.h"
#include "ServiceManager.h"
#include "TestService.h"
#include "NotificationRecorder.h"
#include "ProcessFixture.h"
#include "RawWire.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::ServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

using Recorder = NotificationRecorder;

// Runs the service manager as a separate process for lookups, registrations and start-up, and
// calls its policy and registry classes directly in the rest. The process tests normally call
// world.start() first, then have peers register under an instance name and look at the result
// through the manager's proxy or through this lookup. The retry flag decides whether a lookup
// waits, and CAMRES_SERVICE_WAIT_MS bounds that wait, so a test sets it before the call it
// concerns. The directory tests leave world alone and spawn managers themselves, judging each by
// its "ready" line or its exit status.
sp<IBase> lookup(const std::string& instance, bool retry) {
    return ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, retry, false);
}

using ServiceManagerTest = ProcessFixture;

TEST_F(ServiceManagerTest, WithoutAManagerNothingIsFoundAndNothingRegisters) {
    // Lookups and registrations wait for a manager to come up; not for long here.
    ScopedEnv wait("CAMRES_SERVICE_WAIT_MS", "200");
    EXPECT_EQ(::android::hardware::defaultServiceManager(), nullptr);
    EXPECT_EQ(lookup("none", /*retry=*/true), nullptr);
    sp<IBase> service = new TestService();
    // NO_INIT sets a missing manager apart from a refusal by policy, which a peer further down
    // reports as PERMISSION_DENIED.
    EXPECT_EQ(::android::hardware::details::registerAsServiceInternal(service, "none"), ::android::NO_INIT);
}

TEST_F(ServiceManagerTest, ManagerComesAndGoes) {
    ASSERT_TRUE(world.start());
    EXPECT_NE(::android::hardware::defaultServiceManager(), nullptr);
    stopManager(world.manager);
    // A proxy kept from the first call must not be handed out once its process is gone.
    EXPECT_EQ(::android::hardware::defaultServiceManager(), nullptr);
    ASSERT_TRUE(world.start());
    sp<IServiceManager> again = ::android::hardware::defaultServiceManager();
    ASSERT_NE(again, nullptr);
    // A non-null proxy alone could be a leftover of the stopped manager; the ping shows that it
    // reaches the new one.
    EXPECT_TRUE(again->ping().isOk());
}

TEST_F(ServiceManagerTest, ExitWithFdEndsTheManagerWhenThePipeEnds) {
    // A descriptor that is not open is refused at start.
    const int closed = dup(STDERR_FILENO);
    ASSERT_GE(closed, 0);
    // Taking a number from dup and closing it again gives a descriptor number that was valid a
    // moment ago and is not open now.
    close(closed);
    EXPECT_FALSE(world.start({"--exit-with-fd", std::to_string(closed)}));

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // pipe2 set close-on-exec on both ends and this clears it on the read end. The write end must
    // keep it: a manager that inherited its own copy would hold the pipe open, and the close below
    // would never end it.
    ASSERT_EQ(fcntl(fds[0], F_SETFD, 0), 0);  // only the read end goes to the manager
    ASSERT_TRUE(world.start({"--exit-with-fd", std::to_string(fds[0])}));
    close(fds[0]);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_TRUE(sm->ping().isOk());  // serving while the other end is held

    // This is the last write end, so the manager's read end now reports end of file.
    close(fds[1]);
    const std::optional<int> status = world.manager->waitExit();
    ASSERT_TRUE(status.has_value());
    // The manager must leave by itself with status 0; death by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(waitForDeath(sm));
    world.manager.reset();
}

TEST_F(ServiceManagerTest, LookupWithoutRetryAnswersAtOnce) {
    ASSERT_TRUE(world.start());
    // The long bound is what makes the check below tell: with 200 ms, a lookup that wrongly waited
    // would still finish well within 30 seconds.
    ScopedEnv wait("CAMRES_SERVICE_WAIT_MS", "60000");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup("missing", /*retry=*/false), nullptr);
    // Far below the one-minute bound that a waiting lookup would sit out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ServiceManagerTest, LookupWithRetryGivesUpAtTheBound) {
    ASSERT_TRUE(world.start());
    ScopedEnv wait("CAMRES_SERVICE_WAIT_MS", "200");
    EXPECT_EQ(lookup("never", /*retry=*/true), nullptr);
}

TEST_F(ServiceManagerTest, LookupWithRetryFindsALaterRegistration) {
    ASSERT_TRUE(world.start());
    ScopedEnv wait("CAMRES_SERVICE_WAIT_MS", "60000");
    // The async policy forces a thread of its own. A deferred task would not start until get(),
    // and wait_for below would never report ready. Registration may overtake the lookup; the
    // result is the same in either order.
    auto found = std::async(std::launch::async, [] { return lookup("later", /*retry=*/true); });
    ASSERT_NE(world.startPeer({"serve", "later"}), nullptr);
    ASSERT_EQ(found.wait_for(kDeadline), std::future_status::ready);
    sp<IBase> service = found.get();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->ping().isOk());
}

TEST_F(ServiceManagerTest, NotificationsReportLaterAndPreexistingRegistrations) {
    ASSERT_TRUE(world.start());
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);

    sp<Recorder> early = new Recorder();
    // The request is placed before any service exists under the name, so the event that follows
    // has false as its last field: the registration was not there beforehand.
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "n1", early)));
    Child* service = world.startService("n1");
    ASSERT_NE(service, nullptr);
    // Waiting comes first because the event arrives asynchronously, and all()[0] on an empty list
    // would be out of range.
    ASSERT_TRUE(early->waitFor(1));
    EXPECT_EQ(early->all()[0], Recorder::Event(kTestServiceDescriptor, "n1", false));

    sp<Recorder> late = new Recorder();
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "n1", late)));
    ASSERT_TRUE(late->waitFor(1));
    // The same registration is reported with true this time, since it was in place before this
    // recorder asked.
    EXPECT_EQ(late->all()[0], Recorder::Event(kTestServiceDescriptor, "n1", true));

    // Withdrawn requests hear nothing more.
    EXPECT_TRUE(static_cast<bool>(sm->unregisterForNotifications(kTestServiceDescriptor, "n1", late)));
    // The first withdrawal removed the request, so a second one finds nothing to remove and
    // answers false.
    EXPECT_FALSE(static_cast<bool>(sm->unregisterForNotifications(kTestServiceDescriptor, "n1", late)));
    EXPECT_FALSE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "n1", nullptr)));
}

TEST_F(ServiceManagerTest, RegistrationCoversTheWholeChainAndRecordsTheRegistrant) {
    ASSERT_TRUE(world.start());
    Child* service = world.startService("chain");
    ASSERT_NE(service, nullptr);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);

    std::vector<std::string> names;
    ASSERT_TRUE(sm->list([&](const hidl_vec<hidl_string>& all) {
                      // The vector is valid only during the callback, so the strings are copied
                      // out.
                      for (const auto& n : all) names.emplace_back(n.c_str());
                  }).isOk());
    // One registration gives one entry for each interface in the chain, here two. The comparison
    // is ordered, so the base interface has to be listed first.
    EXPECT_EQ(names, (std::vector<std::string>{std::string(IBase::descriptor) + "/chain",
                                               std::string(kTestServiceDescriptor) + "/chain"}));
    std::vector<IServiceManager::InstanceDebugInfo> dump;
    ASSERT_TRUE(sm->debugDump([&](const auto& all) { dump.assign(all.begin(), all.end()); }).isOk());
    ASSERT_EQ(dump.size(), 2u);
    for (const auto& entry : dump) {
        // Both entries must name the peer that registered, not the manager or this test process.
        EXPECT_EQ(entry.pid, service->pid());
        EXPECT_EQ(entry.uid, getuid());
    }
    EXPECT_NE(::android::hardware::details::getRawServiceInternal(IBase::descriptor, "chain", false, false), nullptr);
}

TEST_F(ServiceManagerTest, PolicyFileDecidesWhoMayRegister) {
    const std::string policy = testRuntimeDir() + "/policy";
    {
        // The inner scope closes the stream, so the rule is fully written before the manager reads
        // the file.
        std::ofstream out(policy);
        // The peer runs under this test's uid. With uid 1000 the rule names 1001, so the peer is
        // not on the list for this interface.
        out << "# only another uid may register the test interface\n"
            << kTestServiceDescriptor << " " << getuid() + 1 << "\n";
    }
    ASSERT_TRUE(world.start({"--policy", policy}));
    Child* refused = world.startPeer({"serve", "policed"});
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->waitForLine("register-failed " + std::to_string(::android::PERMISSION_DENIED)));
    EXPECT_EQ(lookup("policed", false), nullptr);
}

TEST(AccessPolicyTest, RulesReplaceTheOwnerDefaultPerInterface) {
    AccessPolicy policy(/*owner=*/1000);
    std::string error;
    ASSERT_EQ(policy.parse("a@1.0::IA 2000,2001\n* 3000  # the rest\n\n", &error), OK) << error;
    struct Case {
        uid_t uid;
        const char* descriptor;
        bool allowed;
    };
    const Case cases[] = {
            {2000, "a@1.0::IA", true}, {2001, "a@1.0::IA", true},  {1000, "a@1.0::IA", false},
            {3000, "b@1.0::IB", true}, {1000, "b@1.0::IB", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + c.descriptor);
        EXPECT_EQ(policy.mayRegister(c.uid, c.descriptor), c.allowed);
    }
    // With nothing parsed the owner alone may register: 1000 passes and 1001 does not.
    AccessPolicy fallback(1000);
    EXPECT_TRUE(fallback.mayRegister(1000, "any@1.0::I"));
    EXPECT_FALSE(fallback.mayRegister(1001, "any@1.0::I"));
}

TEST(AccessPolicyTest, MalformedRulesAreRefusedWhole) {
    // In turn: no uid at all, a uid that is not a number, an empty item between commas, a second
    // field after the uid list, and a negative uid.
    const char* bad[] = {"a@1.0::IA\n", "a@1.0::IA x\n", "a@1.0::IA 1,,2\n", "a@1.0::IA 1 2\n", "a@1.0::IA -1\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        AccessPolicy policy(1000);
        std::string error;
        EXPECT_EQ(policy.parse(text, &error), ::android::BAD_VALUE);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(policy.mayRegister(1000, "a@1.0::IA")) << "a refused file must leave the default";
    }
}

// Where the sockets live: a directory of the user's own that nobody else may
// enter. Each case runs a manager in a directory of its own.
class RuntimeDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = testRuntimeDir() + "/dirs";
        // The result is not checked, so a directory left by an earlier case will do. The cases
        // therefore use different names beneath it.
        mkdir(base.c_str(), 0700);
    }
    static std::unique_ptr<Child> managerIn(const std::string& dir) {
        // Descriptor 1 is the manager's standard output, where the tests read the "ready" line.
        return Child::spawn(CAMRES_HWSERVICEMANAGER_PATH, {"--ready-fd", "1"}, {"CAMRES_RUNTIME_DIR=" + dir});
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        // lstat looks at a link itself and not at its target. A failure yields 0, which matches
        // none of the modes expected below.
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string base;
};

TEST_F(RuntimeDirectoryTest, OfTwoManagersStartedTogetherExactlyOneServes) {
    // Who wins depends on timing, so the race is run five times, each in a directory that does not
    // exist yet.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string dir = base + "/race" + std::to_string(round);
        auto first = managerIn(dir);
        // Both are spawned before either is read from; waiting for the first to be ready would
        // leave no race.
        auto second = managerIn(dir);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Each either says it is ready or ends; exactly one of each.
        int ready = 0, refused = 0;
        for (Child* m : {first.get(), second.get()}) {
            std::string line;
            if (m->readLine(&line) && line == "ready") {
                ++ready;
                continue;
            }
            std::optional<int> status = m->waitExit();
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
            ++refused;
        }
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(refused, 1);
        // The one that is ready answers at the manager's address.
        RawSocket probe(dir + "/hwservicemanager");
        // By now the loser has exited, so this also shows that it did not take the winner's
        // address away on its way out.
        EXPECT_TRUE(probe.connected);
    }
}

TEST_F(RuntimeDirectoryTest, MadeOwnerOnlyWhenNew) {
    const std::string fresh = base + "/fresh";
    auto manager = managerIn(fresh);
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->waitForLine("ready"));
    // The test never creates this directory, so its mode is the manager's doing; the "ready" line
    // ensures that it exists by now.
    EXPECT_EQ(modeOf(fresh), 0700u);
}

TEST_F(RuntimeDirectoryTest, ForeignOrIndirectDirectoriesAreRefused) {
    const std::string target = base + "/target";
    const std::string link = base + "/link";
    // The target is itself acceptable, owned by this user with mode 0700, so only the link can be
    // the reason for refusing the path through it.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A directory that others may enter is refused, not tightened behind its owner's back.
    const std::string loose = base + "/loose";
    ASSERT_EQ(mkdir(loose.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, whereas chmod sets it exactly. 0750 lets the
    // group read and enter.
    ASSERT_EQ(chmod(loose.c_str(), 0750), 0);
    const std::string file = base + "/file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::vector<std::string> refused{link, "relative/dir", loose, file};
    const std::string foreign = base + "/foreign";
    if (geteuid() == 0) {
        // Only root can hand a directory to another uid.
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
        refused.push_back(foreign);
    }
    for (const std::string& dir : refused) {
        SCOPED_TRACE(dir);
        auto manager = managerIn(dir);
        ASSERT_NE(manager, nullptr);
        std::optional<int> status = manager->waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
    }
    EXPECT_EQ(modeOf(loose), 0750u);
}

// The registry itself, in-process, with local objects.
TEST(ServiceManagerRegistryTest, AddGetListAndNotify) {
    // The default rule admits the owner alone, so the owner has to be this process's uid for add
    // to succeed.
    sp<ServiceManager> sm = new ServiceManager(AccessPolicy(getuid()));
    sp<IBase> service = new TestService();
    sp<Recorder> before = new Recorder();
    // An empty instance name asks for every instance of the interface, which is why this recorder
    // hears of "x" without having named it.
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "", before)));
    ASSERT_TRUE(static_cast<bool>(sm->add("x", service)));
    ASSERT_TRUE(before->waitFor(1));
    EXPECT_EQ(before->all()[0], Recorder::Event(kTestServiceDescriptor, "x", false));

    sp<IBase> got = sm->get(kTestServiceDescriptor, "x");
    // With no process in between, the very same object comes back, so pointers can be compared.
    EXPECT_EQ(got, service);
    EXPECT_EQ(static_cast<sp<IBase>>(sm->get(IBase::descriptor, "x")), service);
    EXPECT_EQ(static_cast<sp<IBase>>(sm->get(kTestServiceDescriptor, "y")), nullptr);

    sp<Recorder> after = new Recorder();
    ASSERT_TRUE(static_cast<bool>(sm->registerForNotifications(kTestServiceDescriptor, "x", after)));
    ASSERT_TRUE(after->waitFor(1));
    EXPECT_EQ(after->all()[0], Recorder::Event(kTestServiceDescriptor, "x", true));

    std::vector<std::string> instances;
    ASSERT_TRUE(sm->listByInterface(kTestServiceDescriptor, [&](const hidl_vec<hidl_string>& all) {
                      for (const auto& n : all) instances.emplace_back(n.c_str());
                  }).isOk());
    // This listing gives bare instance names, unlike list, whose entries have the form
    // descriptor/instance.
    EXPECT_EQ(instances, std::vector<std::string>{"x"});
    // The empty name that serves as a wildcard for notifications is refused as a name to register
    // under.
    EXPECT_FALSE(static_cast<bool>(sm->add("", service)));
    EXPECT_FALSE(static_cast<bool>(sm->add("z", nullptr)));
}

}  // namespace
}  // namespace camres::transport_test
