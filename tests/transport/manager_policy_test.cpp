// Registrations and requests of other uids: the manager lets a uid use it
// only when it is the runtime directory's owner or the policy names it, and
// takes each registration only from a uid the policy allows for every
// interface of the service's chain. In-process, callers of other uids are
// played by setting the calling identity; across processes, a registrant
// really runs as another uid (root only).

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Status.h>
#include <hwbinder/IPCThreadState.h>

#include "AccessPolicy.h"
#include "ServiceManager.h"
#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::kWaitingRegistrations;
using ::android::hidl::manager::implementation::kWaitingRegistrationsPerUid;
using ::android::hidl::manager::implementation::ServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;

constexpr uid_t kCamera = 4242;    // may register the test interface
constexpr uid_t kReader = 4243;    // named, but only for the base interface
constexpr uid_t kStranger = 4244;  // named nowhere

std::string policyText() {
    return std::string(kTestServiceDescriptor) + " " + std::to_string(kCamera) + "\n" + IBase::descriptor + " " +
           std::to_string(kCamera) + "," + std::to_string(kReader) + "\n";
}

// Plays a caller of `uid` on this thread for the scope's life.
class AsCaller {
  public:
    explicit AsCaller(uid_t uid) : token(IPCThreadState::self()->setCallingIdentity(getpid(), uid)) {}
    ~AsCaller() { IPCThreadState::self()->restoreCallingIdentity(token); }
    AsCaller(const AsCaller&) = delete;
    AsCaller& operator=(const AsCaller&) = delete;

  private:
    long long token;
};

// The in-process registry needs the test stub too (it tells objects apart by
// their binders), so the whole suite is on the process fixture.
using ManagerPolicyTest = ProcessFixture;

TEST_F(ManagerPolicyTest, OtherUidsGetWhatThePolicyGivesThem) {
    AccessPolicy policy(getuid());
    std::string error;
    ASSERT_EQ(policy.parse(policyText(), &error), ::android::OK) << error;
    sp<ServiceManager> sm = new ServiceManager(policy);

    struct Case {
        const char* what;
        uid_t uid;
        bool mayRegister;
        bool mayLookUp;
    };
    const Case cases[] = {
            {"the owner", getuid(), false, true},  // rules replace the owner default
            {"a uid the policy allows", kCamera, true, true},
            {"a uid allowed part of the chain only", kReader, false, true},
            {"a uid named nowhere", kStranger, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AsCaller caller(c.uid);
        const std::string instance = "as" + std::to_string(c.uid);
        Return<bool> added = sm->add(instance, new TestService());
        EXPECT_EQ(added.isOk() && static_cast<bool>(added), c.mayRegister);
        if (!c.mayRegister) {
            EXPECT_EQ(added.getStatus().exceptionCode(), Status::EX_SECURITY);
        }

        Return<sp<IBase>> found = sm->get(kTestServiceDescriptor, instance);
        EXPECT_EQ(found.isOk(), c.mayLookUp);
        if (c.mayLookUp) {
            EXPECT_EQ(static_cast<sp<IBase>>(found) != nullptr, c.mayRegister);
        }
        Return<void> listed = sm->list([](const hidl_vec<hidl_string>&) {});
        EXPECT_EQ(listed.isOk(), c.mayLookUp);
        if (!c.mayLookUp) {
            EXPECT_EQ(listed.getStatus().exceptionCode(), Status::EX_SECURITY);
        }
    }
    // The registration that was taken records its registrant's uid.
    std::vector<uid_t> uids;
    ASSERT_TRUE(sm->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& all) {
                      for (const auto& e : all) uids.push_back(e.uid);
                  }).isOk());
    EXPECT_EQ(uids, (std::vector<uid_t>{kCamera, kCamera}));  // both interfaces of its chain
}

TEST_F(ManagerPolicyTest, TheUidsThatMayReachTheManager) {
    AccessPolicy policy(1000);
    std::string error;
    ASSERT_EQ(policy.parse("a@1.0::IA 2000,1000\n* 3000\n", &error), ::android::OK) << error;
    EXPECT_EQ(policy.otherUids(), (std::set<uid_t>{2000, 3000}));
    for (uid_t uid : {1000u, 2000u, 3000u}) EXPECT_TRUE(policy.mayReach(uid)) << uid;
    EXPECT_FALSE(policy.mayReach(4000));
    EXPECT_TRUE(AccessPolicy(1000).otherUids().empty());
}

// A service whose interfaceChain waits until the gate opens, counting the calls.
class ChainGate {
  public:
    struct Service : TestService {
        explicit Service(ChainGate* gate) : gate(gate) {}
        Return<void> interfaceChain(interfaceChain_cb cb) override {
            gate->enter();
            return TestService::interfaceChain(cb);
        }
        ChainGate* gate;
    };
    void enter() {
        std::unique_lock<std::mutex> guard(lock);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [this] { return open; });
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [&] { return entered >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(lock);
        return entered;
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
};

TEST_F(ManagerPolicyTest, EachUidWaitsOnItsOwnShareOfTheRegistrationSlots) {
    constexpr uid_t kOther = 4245;
    constexpr uid_t kThird = 4246;
    AccessPolicy policy(getuid());
    std::string error;
    const std::string allowed = std::to_string(kCamera) + "," + std::to_string(kOther) + "," + std::to_string(kThird);
    // The owner keeps nothing: "*" names only the others.
    ASSERT_EQ(policy.parse("* " + allowed + "\n", &error), ::android::OK) << error;
    sp<ServiceManager> sm = new ServiceManager(policy, std::chrono::milliseconds(60000));
    ChainGate gate;
    const auto addAs = [&](uid_t uid, const std::string& instance) {
        return std::async(std::launch::async, [&sm, &gate, uid, instance] {
            AsCaller caller(uid);
            Return<bool> added = sm->add(instance, new ChainGate::Service(&gate));
            return added.isOk() ? (static_cast<bool>(added) ? 1 : 0) : added.getStatus().exceptionCode();
        });
    };
    const auto refusedAs = [&](uid_t uid, const std::string& instance) {
        AsCaller caller(uid);
        Return<bool> added = sm->add(instance, new ChainGate::Service(&gate));
        return added.getStatus();
    };

    std::vector<std::future<int>> waiting;
    // Opened before the futures are waited for, however the test ends.
    struct OpenAtEnd {
        ChainGate& gate;
        ~OpenAtEnd() { gate.release(); }
    } openAtEnd{gate};
    for (int i = 0; i < kWaitingRegistrationsPerUid; ++i)
        waiting.push_back(addAs(kCamera, "camera" + std::to_string(i)));
    ASSERT_TRUE(gate.waitEntered(kWaitingRegistrationsPerUid));
    // That uid is at its share; another uid is not.
    const Status full = refusedAs(kCamera, "camera-more");
    EXPECT_EQ(full.exceptionCode(), Status::EX_ILLEGAL_STATE) << full.description();
    EXPECT_NE(full.exceptionMessage().find("limit per uid"), std::string::npos) << full.description();
    // A uid the policy gives nothing is refused before it is asked anything or holds a slot.
    for (int i = 0; i < kWaitingRegistrations; ++i) {
        const Status refused = refusedAs(getuid(), "owner" + std::to_string(i));
        EXPECT_EQ(refused.exceptionCode(), Status::EX_SECURITY) << refused.description();
    }
    EXPECT_EQ(gate.count(), kWaitingRegistrationsPerUid);
    for (int i = 0; i < kWaitingRegistrations - kWaitingRegistrationsPerUid; ++i) {
        waiting.push_back(addAs(kOther, "other" + std::to_string(i)));
    }
    ASSERT_TRUE(gate.waitEntered(kWaitingRegistrations));
    // Every slot waits now: the overall bound refuses a third uid.
    const Status overall = refusedAs(kThird, "third");
    EXPECT_EQ(overall.transactionError(), ::android::TIMED_OUT) << overall.description();

    gate.release();
    for (std::future<int>& w : waiting) {
        ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(w.get(), 1);
    }
    EXPECT_EQ(gate.count(), kWaitingRegistrations);
    // With the slots back, the third uid registers.
    AsCaller third(kThird);
    Return<bool> added = sm->add("third", new TestService());
    EXPECT_TRUE(added.isOk() && static_cast<bool>(added)) << added.description();
}

// A registrant that really runs as a uid the policy does not name is refused.
// (A private runtime directory keeps every other uid out, so this one does
// not even reach the manager; manager_shared_dir_test shows what the manager
// decides for uids that reach it through a directory shared with a group.)
TEST_F(ManagerPolicyTest, ARegistrantRunningAsAnUnnamedUidIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another uid";
    const std::string policyPath = testRuntimeDir() + "/uid-policy";
    {
        std::ofstream out(policyPath);
        out << policyText();
    }
    ASSERT_TRUE(world.start({"--policy", policyPath}));

    // Not a child of the world: it changes its uid before it runs the peer.
    std::string text;
    {
        ForkedChild child([] {
            if (setgid(kStranger) != 0 || setuid(kStranger) != 0) _exit(126);
            setenv("CAMRES_SERVICE_WAIT_MS", "2000", 1);
            execl(CAMRES_TRANSPORT_PEER_PATH, CAMRES_TRANSPORT_PEER_PATH, "serve", "stranger", nullptr);
        });
        text = child.readUntil("\n");
    }
    EXPECT_EQ(text.rfind("register-failed ", 0), 0u) << text;
    EXPECT_EQ(::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "stranger", false, false),
              nullptr);
}

}  // namespace
}  // namespace camres::transport_test
