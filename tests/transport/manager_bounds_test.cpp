// The bounds the service manager keeps against one hostile local client:
// notification requests per client, registrations stacked under one name,
// registrations waiting for their registrant per uid; and a flood of
// requests holds up no unrelated call. Hostile clients are manager_peer
// processes; the test process is the well-behaved other client.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Status.h>
#include <utils/ParseInt.h>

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
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::kDefaultNotificationRequests;
using ::android::hidl::manager::implementation::kDefaultRegistrationsPerName;
using ::android::hidl::manager::implementation::kWaitingRegistrationsPerUid;
using ::android::hidl::manager::implementation::ManagerLimits;
using ::android::hidl::manager::implementation::ServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using Clock = std::chrono::steady_clock;

// Splits on single spaces, so "flood-done 300 100" gives three words with the prefix at index 0.
// Two spaces in a row give an empty word between them, a trailing space adds nothing, and an empty
// line gives an empty vector; callers therefore check the size before they index.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Reads lines of `child` until one starts with `prefix`: that line, or empty.
std::string lineStartingWith(Child* child, const std::string& prefix) {
    // Lines that do not match are read and dropped, so prefixes must be asked for in the order the
    // peer prints them; asking for a later line first loses the earlier ones.
    std::string line;
    while (child->readLine(&line)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    // No more lines could be read. Callers see a line without the prefix and fail on its content.
    return "";
}

// "<exception code> <message>" after `prefix` in a peer's line.
struct Outcome {
    // 0 means the manager took the call; refusals carry one of the Status::EX_ codes.
    int exception = 0;
    std::string message;
};
// Turns "add -5 some text" with prefix "add " into exception -5 and message "some text". The
// prefix must include its trailing space, or the number would be cut off at the wrong place.
Outcome outcomeAfter(const std::string& line, const std::string& prefix) {
    Outcome o;
    // Status codes are zero or negative, so 1 can match neither success nor an expected refusal,
    // and the message carries the line that came instead.
    if (line.rfind(prefix, 0) != 0) return {1, "no such line: " + line};
    const std::string rest = line.substr(prefix.size());
    const size_t space = rest.find(' ');
    // Without a space the whole rest is taken as the number. Text that does not parse becomes 1
    // and not 0, which would read as a registration that was taken.
    o.exception = android::parseInt<int>(rest.substr(0, space)).value_or(1);
    o.message = space == std::string::npos ? "" : rest.substr(space + 1);
    return o;
}

// Measured on the steady clock, so a change of the system time cannot distort a bound; fractions
// of a millisecond are dropped.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

sp<IBase> lookup(const std::string& instance) {
    // The status is looked at before the value is taken out: converting a failed Return to its
    // value aborts the process, while a nullptr only fails the expectation.
    Return<sp<IBase>> found = ::android::hardware::defaultServiceManager()->get(kTestServiceDescriptor, instance);
    return found.isOk() ? static_cast<sp<IBase>>(found) : nullptr;
}

using ManagerBoundsTest = ProcessFixture;

TEST_F(ManagerBoundsTest, OneClientsRequestsStopAtTheBoundWhileAnotherClientIsServed) {
    // Small enough that the flooder passes it quickly: of 400 requests from 4 threads 300 are
    // taken and 100 refused. Each thread has a callback object of its own, so the exact 300 also
    // shows that the bound covers the whole client and not one callback.
    constexpr int kBound = 300;
    ASSERT_TRUE(world.start({}, World::ManagerLog::kToStderr,
                            {"CAMRES_SM_NOTIFICATION_REQUESTS=" + std::to_string(kBound)}));
    Child* flooder = world.spawn(CAMRES_MANAGER_PEER_PATH, {"flood", std::to_string(kBound + 100), "4"});
    ASSERT_NE(flooder, nullptr);
    // The words are the prefix, the taken count, the refused count, the exception code, and then
    // the message, itself split at its spaces.
    const std::vector<std::string> done = words(lineStartingWith(flooder, "flood-done "));
    ASSERT_GE(done.size(), 4u);
    EXPECT_EQ(done[1], std::to_string(kBound));
    EXPECT_EQ(done[2], "100");
    EXPECT_EQ(done[3], std::to_string(Status::EX_ILLEGAL_STATE));
    std::string message;
    // Puts the message back together from its words, so that the phrases below, which contain
    // spaces, can be found in it.
    for (size_t i = 4; i < done.size(); ++i) message += done[i] + " ";
    for (const std::string& part :
         {"pid " + std::to_string(flooder->pid()) + " holds " + std::to_string(kBound),
          "limit of " + std::to_string(kBound), std::string("CAMRES_SM_NOTIFICATION_REQUESTS")}) {
        EXPECT_NE(message.find(part), std::string::npos) << message;
    }

    // Another client still asks, and hears; so do the flooder's taken requests, each once.
    sp<NotificationRecorder> recorder = new NotificationRecorder();
    // The empty instance name asks for every instance of the interface, which is why the service
    // started below under a new name reaches both this recorder and the flooder.
    Return<bool> asked = ::android::hardware::defaultServiceManager()->registerForNotifications(kTestServiceDescriptor,
                                                                                                "", recorder);
    ASSERT_TRUE(asked.isOk()) << asked.description();
    EXPECT_TRUE(static_cast<bool>(asked));
    ASSERT_NE(world.startService("heard"), nullptr);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(std::get<1>(recorder->all()[0]), "heard");
    // The flooder adds up what its callbacks hear and prints this line when the sum equals the
    // number of requests taken, so a lost notification would keep it from coming.
    EXPECT_TRUE(flooder->waitForLine("heard " + std::to_string(kBound)));
}

TEST_F(ManagerBoundsTest, AFloodOfRequestsHoldsUpNeitherALookupNorAnotherClientsRegistration) {
    constexpr int kRequests = 100000;
    constexpr long long kBoundMs = 2000;
    ASSERT_TRUE(world.start());
    ASSERT_NE(world.startService("steady"), nullptr);
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    Child* flooder = world.spawn(CAMRES_MANAGER_PEER_PATH, {"flood", std::to_string(kRequests), "4"});
    ASSERT_NE(flooder, nullptr);
    // Printed just before the flooder starts its threads, so the measurements below begin with the
    // flood and not with the process still starting.
    ASSERT_TRUE(flooder->waitForLine("flooding"));

    // Lookups and registrations of our own while the flood goes on; each
    // registration is told to every request of the flooder's the manager took.
    long long worstLookupMs = 0;
    long long worstAddMs = 0;
    constexpr int kAdds = 20;
    int rounds = 0;
    int adds = 0;
    std::vector<sp<TestService>> ours;
    std::string line;
    bool flooding = true;
    // Keeps the loop finite should the flooder never report that it is done.
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (flooding && Clock::now() < deadline) {
        Clock::time_point start = Clock::now();
        EXPECT_NE(lookup("steady"), nullptr);
        worstLookupMs = std::max(worstLookupMs, msSince(start));
        // Each one sends the flooder thousands of notifications: a few do.
        if (adds < kAdds) {
            // The vector keeps a strong reference to each service for the rest of the test, so
            // none goes away while its registration is still looked up.
            ours.push_back(new TestService());
            start = Clock::now();
            Return<bool> added = sm->add("during" + std::to_string(adds), ours.back());
            worstAddMs = std::max(worstAddMs, msSince(start));
            EXPECT_TRUE(added.isOk() && static_cast<bool>(added)) << added.description();
            ++adds;
        }
        // After each round the flooder's pending lines are drained without waiting. Reading stops
        // at "flood-done", so that line is still in `line` after the loop.
        ++rounds;
        while (flooding && flooder->readLine(&line, 0ms)) flooding = line.rfind("flood-done ", 0) != 0;
    }
    // Reached only when the deadline ended the loop first; `line` then holds something else or
    // nothing, and the final report must still be fetched.
    if (flooding) line = lineStartingWith(flooder, "flood-done ");
    std::printf("during a flood of %d requests: worst of %d lookups %lld ms, worst of %d registrations %lld ms\n",
                kRequests, rounds, worstLookupMs, adds, worstAddMs);
    // With no registration made, the worst time would still be 0 and the bound below would pass
    // without having measured anything.
    EXPECT_GT(adds, 0);
    EXPECT_LT(worstLookupMs, kBoundMs);
    EXPECT_LT(worstAddMs, kBoundMs);
    const std::vector<std::string> done = words(line);
    ASSERT_GE(done.size(), 4u) << line;
    EXPECT_EQ(done[1], std::to_string(kDefaultNotificationRequests));
    // Every request is either taken or refused, so the two counts must add up to kRequests.
    EXPECT_EQ(done[2], std::to_string(kRequests - kDefaultNotificationRequests));
    EXPECT_EQ(done[3], std::to_string(Status::EX_ILLEGAL_STATE));
    // A lookup after the flood still finds what was registered during it.
    EXPECT_NE(lookup("during0"), nullptr);
}

TEST_F(ManagerBoundsTest, RegistrationsStackedUnderOneNameStopAtTheBound) {
    constexpr int kBound = 3;
    ASSERT_TRUE(world.start({}, World::ManagerLog::kToStderr,
                            {"CAMRES_SM_REGISTRATIONS_PER_NAME=" + std::to_string(kBound)}));
    // Five adds against a bound of three: three are taken and two refused, of which the peer
    // reports the first.
    Child* stacker = world.spawn(CAMRES_MANAGER_PEER_PATH, {"stack", "shared", std::to_string(kBound + 2)});
    ASSERT_NE(stacker, nullptr);
    EXPECT_EQ(lineStartingWith(stacker, "stacked "), "stacked " + std::to_string(kBound));
    const Outcome refused = outcomeAfter(lineStartingWith(stacker, "refused "), "refused ");
    EXPECT_EQ(refused.exception, Status::EX_ILLEGAL_STATE);
    for (const std::string& part :
         {std::string(kTestServiceDescriptor) + "/shared has " + std::to_string(kBound),
          "limit of " + std::to_string(kBound), std::string("CAMRES_SM_REGISTRATIONS_PER_NAME")}) {
        EXPECT_NE(refused.message.find(part), std::string::npos) << refused.message;
    }
    // The same object again is no new registration: it moves to the top.
    EXPECT_EQ(lineStartingWith(stacker, "again "), "again 1");
    EXPECT_NE(lookup("shared"), nullptr);
    // Other names are not touched by the full one.
    ASSERT_NE(world.startService("other"), nullptr);

    // With the stacker gone its whole stack goes, and the name takes a registration again.
    sp<IBase> top = lookup("shared");
    // The proxy is taken while the stacker is alive, since its death is what the wait below
    // watches for.
    ASSERT_NE(top, nullptr);
    stacker->kill9();
    ASSERT_TRUE(waitForDeath(top));
    ASSERT_NE(world.startService("shared"), nullptr);
    EXPECT_NE(lookup("shared"), nullptr);
}

TEST_F(ManagerBoundsTest, OneUidsStalledRegistrantsHoldOnlyItsShareOfTheWaitingSlots) {
    // The long call timeout keeps the stalled calls from expiring during the test, which would
    // free their slots early. The log goes to a pipe because the test waits on its lines below.
    ASSERT_TRUE(world.start({}, World::ManagerLog::kToPipe, {"CAMRES_SM_CALL_TIMEOUT_MS=60000"}));
    ASSERT_NE(world.startService("steady"), nullptr);
    std::vector<Child*> stalled;
    for (int i = 0; i < kWaitingRegistrationsPerUid; ++i) {
        Child* c = world.spawn(CAMRES_MANAGER_PEER_PATH, {"stall-add", "stalled" + std::to_string(i)});
        ASSERT_NE(c, nullptr);
        stalled.push_back(c);
    }
    // "in-chain" is printed from within the manager's call, so from here on each registrant is
    // known to occupy its slot.
    for (Child* c : stalled) ASSERT_TRUE(c->waitForLine("in-chain"));

    // One more of this uid is refused at once, without being asked its chain.
    Child* extra = world.spawn(CAMRES_MANAGER_PEER_PATH, {"stall-add", "extra"});
    ASSERT_NE(extra, nullptr);
    std::string first;
    ASSERT_TRUE(extra->readLine(&first));
    // Had the manager asked for the chain, the first line would be "in-chain" and the outcome
    // would be 1.
    const Outcome refused = outcomeAfter(first, "add ");
    EXPECT_EQ(refused.exception, Status::EX_ILLEGAL_STATE) << first;
    EXPECT_NE(refused.message.find("uid " + std::to_string(getuid()) + " has " +
                                   std::to_string(kWaitingRegistrationsPerUid) + " registrations waiting"),
              std::string::npos)
            << refused.message;
    // Lookups are served meanwhile.
    const Clock::time_point start = Clock::now();
    EXPECT_NE(lookup("steady"), nullptr);
    // Far below the 60 second call timeout, so a lookup queued behind a stalled registration would
    // miss it.
    EXPECT_LT(msSince(start), 2000);

    // The slots come back as the stalled registrants go: each of their
    // registrations ends when the manager sees its registrant die.
    for (Child* c : stalled) c->kill9();
    // One log line is awaited for each killed registrant before the next add; sooner, the slots
    // might still be taken.
    for (size_t i = 0; i < stalled.size(); ++i) ASSERT_NE(world.awaitManagerLog("its interfaceChain failed"), "");
    // The test process runs under the same uid as the peers, so this add draws on the share they
    // had filled.
    Return<bool> added = ::android::hardware::defaultServiceManager()->add("late", new TestService());
    EXPECT_TRUE(added.isOk() && static_cast<bool>(added)) << added.description();
}

TEST_F(ManagerBoundsTest, AUidThePolicyRefusesIsNotAskedItsChainAndTakesNoSlot) {
    const std::string policyPath = testRuntimeDir() + "/others-only";
    {
        std::ofstream out(policyPath);
        // Grants every interface to the next uid only, which leaves this one with nothing it may
        // register.
        out << "* " << (getuid() + 1) << "\n";
    }
    ASSERT_TRUE(world.start({"--policy", policyPath}));
    // One more than the share. Refused peers stay alive, so if refusals took slots, the last would
    // get EX_ILLEGAL_STATE instead of EX_SECURITY.
    for (int i = 0; i < kWaitingRegistrationsPerUid + 1; ++i) {
        SCOPED_TRACE(i);
        Child* c = world.spawn(CAMRES_MANAGER_PEER_PATH, {"stall-add", "refused" + std::to_string(i)});
        ASSERT_NE(c, nullptr);
        std::string first;
        ASSERT_TRUE(c->readLine(&first));  // "in-chain" would come first had it been asked
        const Outcome refused = outcomeAfter(first, "add ");
        EXPECT_EQ(refused.exception, Status::EX_SECURITY) << first;
        EXPECT_NE(refused.message.find("may not register any interface"), std::string::npos) << refused.message;
    }
}

// In-process: the settings, and the stacks of the interfaces a service
// extends, which every service of one instance name shares.
struct ChainService : TestService {
    explicit ChainService(std::string own) : own(std::move(own)) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // The chain names only the service's own interface and IBase, so IBase is the one name
        // these services have in common.
        cb(hidl_vec<hidl_string>{hidl_string(own), hidl_string(IBase::descriptor)});
        return ::android::hardware::Void();
    }
    const std::string own;
};

TEST_F(ManagerBoundsTest, TheSharedBaseNameKeepsItsNewestRegistrationsAndEveryServiceItsOwn) {
    ManagerLimits limits;
    // Four services follow, so the shared IBase name gets twice as many registrations as it may
    // keep, while each own name gets one.
    limits.registrationsPerName = 2;
    sp<ServiceManager> sm = new ServiceManager(AccessPolicy(getuid()), std::chrono::milliseconds(5000), limits);
    const std::vector<std::string> own = {"a@1.0::IA", "b@1.0::IB", "c@1.0::IC", "d@1.0::ID"};
    std::vector<sp<IBase>> services;
    for (const std::string& d : own) {
        services.push_back(new ChainService(d));
        Return<bool> added = sm->add("default", services.back());
        ASSERT_TRUE(added.isOk() && static_cast<bool>(added)) << d << ": " << added.description();
    }
    for (size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(static_cast<sp<IBase>>(sm->get(own[i], "default")), services[i]) << own[i];
    }
    // The older entries gave way under the shared name without any add failing, and the last
    // service is on top.
    EXPECT_EQ(static_cast<sp<IBase>>(sm->get(IBase::descriptor, "default")), services.back());
}

TEST(ManagerLimitsTest, SettingsThatAreNotPositiveNumbersKeepTheDefaults) {
    struct Case {
        const char* value;
        size_t requests;
        size_t stacked;
    };
    const Case cases[] = {
            {"7", 7, 7},
            {"0", kDefaultNotificationRequests, kDefaultRegistrationsPerName},
            {"-3", kDefaultNotificationRequests, kDefaultRegistrationsPerName},
            {"lots", kDefaultNotificationRequests, kDefaultRegistrationsPerName},
            {"12x", kDefaultNotificationRequests, kDefaultRegistrationsPerName},
            {"", kDefaultNotificationRequests, kDefaultRegistrationsPerName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Both variables get the same value and must stay set until fromEnvironment has read them.
        ScopedEnv requests("CAMRES_SM_NOTIFICATION_REQUESTS", c.value);
        ScopedEnv stacked("CAMRES_SM_REGISTRATIONS_PER_NAME", c.value);
        const ManagerLimits limits = ManagerLimits::fromEnvironment();
        EXPECT_EQ(limits.notificationRequestsPerClient, c.requests);
        EXPECT_EQ(limits.registrationsPerName, c.stacked);
    }
}

}  // namespace
}  // namespace camres::transport_test
