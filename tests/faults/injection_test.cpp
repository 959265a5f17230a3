// Faults injected into a real service's calls, seen from a real client: the
// status it gets, the time a delayed call takes, one-way calls that never
// run, calls held until their rule is cleared, the service ending, and the
// modifiers and selectors that pick which calls a rule takes. Rules come
// from CAMRES_FAULTS or are added at run time through the process's
// control topic.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/Faults.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ProcessControl.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>
#include <nlohmann/json.hpp>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "ProcessFixture.h"

// Starts services in child processes, installs fault rules in them or in this process, then makes
// calls and compares the statuses, the timing and the rules' own counters with what the rules ask
// for. The pid given to control() and its wrappers decides where a rule lives: the service's pid
// for server-side rules, getpid() for side=client ones. Rules in one process add up, so the
// table-driven tests clear them after each case. The fixture starts the processes before a test
// and clears this process's rules after it.
extern char** environ;

namespace camres::transport_test {
namespace {

using ::android::BAD_INDEX;
using ::android::BAD_VALUE;
using ::android::DEAD_OBJECT;
using ::android::FAILED_TRANSACTION;
using ::android::OK;
using ::android::PERMISSION_DENIED;
using ::android::sp;
using ::android::status_t;
using ::android::TIMED_OUT;
using ::android::UNKNOWN_ERROR;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using Clock = std::chrono::steady_clock;
namespace details = ::android::hardware::details;

// The text is JSON if the request asked for it and plain text otherwise; for a refused rule it
// holds the reason.
struct Answer {
    status_t status = OK;
    std::string text;
};

// One request to the "fault" topic of process `pid`.
Answer control(pid_t pid, const std::vector<std::string>& words, bool json = false) {
    Answer a;
    a.status = details::controlProcess(pid, "fault", words, json, &a.text);
    return a;
}

// Adds `rule` in process `pid`; its id, or 0 (with a test failure).
uint32_t addRule(pid_t pid, const std::string& rule) {
    // Asks for JSON because the new rule's id is read from the answer. Ids start at 1, which
    // leaves 0 free to mean failure.
    const Answer a = control(pid, {"add", rule}, true);
    EXPECT_EQ(a.status, OK) << rule << ": " << a.text;
    // EXPECT_EQ does not leave the function, so this return keeps the error text away from the
    // JSON parser, which would throw on it.
    if (a.status != OK) return 0;
    // A string with several rules separated by semicolons gives several entries in "added"; this
    // takes the id of the first.
    return nlohmann::json::parse(a.text)["added"][0]["id"].get<uint32_t>();
}

nlohmann::json rulesOf(pid_t pid) {
    const Answer a = control(pid, {"list"}, true);
    EXPECT_EQ(a.status, OK) << a.text;
    // A failed request gives an empty array, so a caller's check of the size fails instead of the
    // parser throwing.
    return a.status == OK ? nlohmann::json::parse(a.text)["rules"] : nlohmann::json::array();
}

void clearAll(pid_t pid) { EXPECT_EQ(control(pid, {"clear", "--all"}).status, OK); }

// Sends an empty request and gives back the transaction status. A caller that has no use for the
// reply can leave it out, and it then goes into a local parcel.
status_t call(const sp<IBinder>& binder, uint32_t code, Parcel* reply = nullptr) {
    Parcel request, own;
    return binder->transact(code, request, reply != nullptr ? reply : &own);
}

// Writes a sender (here 1) and then the sequence number, the pair that notesThatRan reads back. OK
// means that the call was sent, not that it ran: a note dropped by a rule gets OK too.
status_t note(const sp<IBinder>& binder, int32_t seq) {
    Parcel request;
    request.writeInt32(1);
    request.writeInt32(seq);
    return binder->transact(kOnewayNote, request, nullptr, IBinder::FLAG_ONEWAY);
}

// The sequence numbers of the one-way notes that ran, once `atLeast` did.
std::vector<int32_t> notesThatRan(const sp<IBinder>& binder, int32_t atLeast) {
    Parcel request, reply;
    request.writeInt32(atLeast);
    std::vector<int32_t> seqs;
    // No test sends the sequence number -1, so a failed query cannot be mistaken for an expected
    // list.
    if (binder->transact(kOnewayLog, request, &reply) != OK) return {-1};
    // The reply holds a flag, a count, and then one sender and sequence pair per note. The flag
    // and the senders are not used here but must be read to reach the values behind them.
    bool overlapped = false;
    int32_t n = 0;
    reply.readBool(&overlapped);
    reply.readInt32(&n);
    for (int32_t i = 0; i < n; ++i) {
        int32_t sender = 0, seq = 0;
        reply.readInt32(&sender);
        reply.readInt32(&seq);
        seqs.push_back(seq);
    }
    return seqs;
}

// The test's environment with `extra` ("NAME=value") replacing same-named
// entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The name is compared together with its '=', so that one name being the start of another
        // does no harm: an extra CAMRES_FAULTS_SEED=7 leaves an inherited CAMRES_FAULTS entry in
        // place.
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; });
        if (!replaced) all.push_back(entry);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// A service whose log (stderr) the test reads with its output. Everything
// the child needs is made before the fork: it only calls execve.
class LoggedService {
  public:
    // Members are initialized in the order of their declaration, not of this list. Both orders
    // agree: the strings, then the pointers into them, then the child, whose construction forks
    // and needs the pointer arrays finished.
    LoggedService(const std::string& instance, const std::vector<std::string>& env)
        : args{CAMRES_TRANSPORT_PEER_PATH, "serve", instance},
          envs(environmentWith(env)),
          argv(pointersTo(args)),
          envp(pointersTo(envs)),
          child([this] { execve(CAMRES_TRANSPORT_PEER_PATH, argv.data(), envp.data()); }, /*withStderr=*/true) {}

    pid_t pid() const { return child.pid(); }
    // Everything it wrote, once that holds `marker` (or at the deadline).
    std::string waitFor(const std::string& marker) { return child.readUntil(marker); }
    // Looks through everything written so far, so a marker that an earlier wait has already passed
    // is still found. False means that the deadline came first.
    bool has(const std::string& marker) { return waitFor(marker).find(marker) != std::string::npos; }

  private:
    // Takes the strings by non-const reference because execve wants char* entries. The pointers
    // stay good only while the vector and its strings are left unchanged.
    static std::vector<char*> pointersTo(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (std::string& s : strings) out.push_back(s.data());
        // execve finds the end of both arrays by this null entry.
        out.push_back(nullptr);
        return out;
    }

    // Keep this order of declaration: argv points into args and envp into envs, and child uses
    // both arrays as soon as it is constructed.
    std::vector<std::string> args;
    std::vector<std::string> envs;
    std::vector<char*> argv;
    std::vector<char*> envp;
    ForkedChild child;
};

// Shared by the tests below, which reach their services through the world that the base fixture
// provides.
class FaultInjectionTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a
        // started world for granted.
        ASSERT_TRUE(world.start());
    }
    void TearDown() override {
        // Client-side rules live in the test process itself and do not end with the services, so
        // they are cleared here, even after a test that stopped halfway.
        details::clearFaultRules();
        ProcessFixture::TearDown();
    }

    // A service started by the world, and its binder.
    sp<IBinder> serve(const std::string& instance, Child** child) {
        *child = world.startService(instance);
        // Null here and null from binderOf look the same to the tests, which check the binder
        // alone before they use the child.
        if (*child == nullptr) return nullptr;
        return world.binderOf(instance);
    }
};

// Each case installs a rule, makes one kEcho call (code 1) and one kCaller call (code 2), clears
// the rule and checks that echo works again.
TEST_F(FaultInjectionTest, StatusRulesFailMatchingCallsWithTheirStatus) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("status", &service);
    ASSERT_NE(binder, nullptr);
    struct Case {
        bool inClient;  // installed in this process (side=client) or in the service
        std::string rule;
        status_t seen;
        bool sparesCaller;  // a kCaller call goes through
    };
    // A rule with code=1 spares kCaller, while one without a code takes both calls. A status can
    // be a name or a number: -110 is TIMED_OUT on Linux. Where OK is expected, the rule must not
    // match, because of its interface or because it sits on the wrong side.
    const Case cases[] = {
            {false, "code=1,status:DEAD_OBJECT", DEAD_OBJECT, true},
            {false, "code=1,status:-110", TIMED_OUT, true},
            {false, "status:PERMISSION_DENIED", PERMISSION_DENIED, false},
            {false, "code=1,status:BAD_INDEX,caller=" + std::to_string(getpid()), BAD_INDEX, true},
            // The test interface's requests carry no interface token (the
            // camera test below selects by interface).
            {false, "interface=ITestService,status:BAD_INDEX", OK, true},
            {true, "side=client,code=1,status:FAILED_TRANSACTION", FAILED_TRANSACTION, true},
            {true, "side=client,status:UNKNOWN_ERROR", UNKNOWN_ERROR, false},
            // A client-side rule does nothing to calls this process serves, and back.
            {true, "code=1,status:DEAD_OBJECT", OK, true},
            {false, "side=client,code=1,status:DEAD_OBJECT", OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // The last two cases put a rule on purpose in the process where its side never applies to
        // these calls.
        const pid_t where = c.inClient ? getpid() : service->pid();
        ASSERT_NE(addRule(where, c.rule), 0u);
        EXPECT_EQ(echo(binder, {1, 2, 3}), c.seen);
        EXPECT_EQ(call(binder, kCaller), c.sparesCaller ? OK : c.seen);
        clearAll(where);
        // The bytes are compared as well as the status, to show that the call reached the service
        // again and brought back its own reply.
        std::vector<uint8_t> back;
        EXPECT_EQ(echo(binder, {4, 5}, &back), OK);
        EXPECT_EQ(back, (std::vector<uint8_t>{4, 5}));
    }
}

// Two things must hold at once: the caller sees the rule's status, and the service prints the line
// that shows its handler ran.
TEST_F(FaultInjectionTest, AtTheEndTheHandlerHasRunAndItsReplyIsReplaced) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("end", &service);
    ASSERT_NE(binder, nullptr);
    ASSERT_NE(addRule(service->pid(), "code=14,phase=end,status:BAD_INDEX"), 0u);
    Parcel request, reply;
    // kHoldObject takes an object to hold, so the request carries a fresh local binder.
    request.writeStrongBinder(sp<IBinder>(new ::android::hardware::BHwBinder()));
    EXPECT_EQ(binder->transact(kHoldObject, request, &reply), BAD_INDEX);
    // This is what tells phase=end apart from a rule that fails the call before the handler: the
    // caller's status would be the same for both.
    EXPECT_TRUE(service->waitForLine("held"));
}

TEST_F(FaultInjectionTest, DelayedCallsTakeAtLeastTheirDelay) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("delay", &service);
    ASSERT_NE(binder, nullptr);
    using std::chrono::milliseconds;
    // The rules string may hold several rules separated by a semicolon; one "add" request installs
    // them together.
    struct Case {
        bool inClient;
        std::string rules;
        milliseconds atLeast;
    };
    // Delays of several matching rules add up: 100 ms and 150 ms make at least 250 ms. The
    // client-side case gives its time in microseconds, 200000 us being 200 ms.
    const Case cases[] = {
            {false, "code=1,delay:300ms", milliseconds(300)},
            {true, "side=client,code=1,delay:200000us", milliseconds(200)},
            {false, "code=1,delay:100ms;code=1,delay:150ms", milliseconds(250)},
            {false, "code=1,phase=end,delay:1s", milliseconds(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const pid_t where = c.inClient ? getpid() : service->pid();
        ASSERT_EQ(control(where, {"add", c.rules}).status, OK);
        const Clock::time_point start = Clock::now();
        // A delay must not change the outcome, so the status is still OK.
        EXPECT_EQ(echo(binder, {9}), OK);
        const Clock::duration took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast);
        // The upper bound is loose, a whole kDeadline of slack, so that a busy machine does not
        // fail the test.
        EXPECT_LT(took, c.atLeast + kDeadline);
        clearAll(where);
    }
}

TEST_F(FaultInjectionTest, DroppedOnewayCallsNeverRunAndTwoWayCallsStillArrive) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("drop", &service);
    ASSERT_NE(binder, nullptr);
    // drop takes one-way calls only: the two-way kEcho of the same code set
    // is not a match.
    ASSERT_NE(addRule(service->pid(), "code=16,drop,after=2,count=3"), 0u);
    ASSERT_NE(addRule(service->pid(), "code=1,drop"), 0u);
    // Of ten notes, after=2 lets 0 and 1 pass, count=3 then drops 2, 3 and 4, and the spent rule
    // lets 5 to 9 run.
    constexpr int32_t kNotes = 10;
    for (int32_t seq = 0; seq < kNotes; ++seq) ASSERT_EQ(note(binder, seq), OK);
    // The second rule also names code 1, yet this two-way call must come through.
    EXPECT_EQ(echo(binder, {7}), OK);
    const std::vector<int32_t> expected{0, 1, 5, 6, 7, 8, 9};
    // Waits for exactly the seven notes that can run; waiting for ten would mean waiting for the
    // three dropped ones.
    EXPECT_EQ(notesThatRan(binder, static_cast<int32_t>(expected.size())), expected);
    const nlohmann::json rules = rulesOf(service->pid());
    ASSERT_EQ(rules.size(), 2u);
    // Matching goes on being counted after the rule is spent, so all ten notes are matched though
    // three fired.
    EXPECT_EQ(rules[0]["matched"], kNotes);
    EXPECT_EQ(rules[0]["fired"], 3);
    EXPECT_EQ(rules[0]["spent"], true);
    EXPECT_EQ(rules[1]["matched"], 0);
}

TEST_F(FaultInjectionTest, HeldCallsGoOnOnceTheirRuleIsCleared) {
    // The rule is in the child's environment, so it is in place from the start and gets id 1, the
    // id used below to clear it.
    LoggedService service("hang", {"CAMRES_FAULTS=code=1,hang"});
    ASSERT_TRUE(service.has("registered"));
    const sp<IBinder> binder = world.binderOf("hang");
    ASSERT_NE(binder, nullptr);

    // Written by the calling thread and read by the test thread, hence atomic.
    std::atomic<bool> returned{false};
    auto held = std::async(std::launch::async, [&] {
        const status_t status = echo(binder, {1});
        // Taken on the calling thread right after echo returns. Taking it after held.get() would
        // measure the test thread instead.
        const Clock::time_point at = Clock::now();
        returned = true;
        return std::make_pair(status, at);
    });
    // Wait for this line before looking at the counters: until it is logged, the call may not have
    // reached the rule. The log shows the rule with side=server filled in, which the setting left
    // out.
    ASSERT_TRUE(service.has("fault rule 1 (side=server,code=1,hang) fires for the first time"));
    nlohmann::json rules = rulesOf(service.pid());
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["holding"], 1);
    EXPECT_NE(control(service.pid(), {"list"}).text.find("holding 1 calls"), std::string::npos);
    // Other calls go on meanwhile.
    EXPECT_EQ(call(binder, kCaller), OK);
    // By now another call has made a full round trip, so a hold that did not work would probably
    // have shown itself.
    EXPECT_FALSE(returned.load());

    // Read before the request is sent, so a call released by the clearing cannot carry an earlier
    // time.
    const Clock::time_point cleared = Clock::now();
    ASSERT_EQ(control(service.pid(), {"clear", "1"}).status, OK);
    ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready);
    const auto [status, at] = held.get();
    EXPECT_EQ(status, OK);
    EXPECT_GE(at, cleared);
    // With the rule gone, the next echo is not held.
    EXPECT_EQ(echo(binder, {2}), OK);
}

// Uses two rules with one held call each, so that releasing only the first rule's call would be
// noticed.
TEST_F(FaultInjectionTest, ClearingEveryRuleReleasesEveryHeldCall) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("hang-all", &service);
    ASSERT_NE(binder, nullptr);
    // This process holds its own calls before they are sent.
    const uint32_t echoes = addRule(getpid(), "side=client,code=1,hang");
    // Each call gets its own rule and id, so the waits below can tell when both are held.
    const uint32_t callers = addRule(getpid(), "side=client,code=2,hang");
    ASSERT_NE(echoes, 0u);
    ASSERT_NE(callers, 0u);
    auto first = std::async(std::launch::async, [&] { return echo(binder, {1}); });
    auto second = std::async(std::launch::async, [&] { return call(binder, kCaller); });
    // Both calls run on other threads; without these waits the checks below could run before
    // either call is held.
    ASSERT_EQ(details::waitForHeldCalls(echoes, 1, kDeadline), OK);
    ASSERT_EQ(details::waitForHeldCalls(callers, 1, kDeadline), OK);
    // A one-way call of another code is not held; after its round trip a
    // call that was let go would be back.
    EXPECT_EQ(note(binder, 0), OK);
    EXPECT_EQ(notesThatRan(binder, 1), std::vector<int32_t>{0});
    const nlohmann::json rules = rulesOf(getpid());
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["holding"], 1);
    EXPECT_EQ(rules[1]["holding"], 1);
    // A wait of zero only polls: timeout means that the call has not returned yet.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ASSERT_EQ(control(getpid(), {"clear", "--all"}).status, OK);
    ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(first.get(), OK);
    EXPECT_EQ(second.get(), OK);
    // The id went away with its rule, so the wait reports an unknown name instead of waiting for
    // the deadline.
    EXPECT_EQ(details::waitForHeldCalls(echoes, 1, kDeadline), ::android::NAME_NOT_FOUND);
}

// Three views of one death are checked: the status of the call that set it off, the death notice,
// and the exit status of the process.
TEST_F(FaultInjectionTest, DieEndsTheServiceWithSigkillAndItsClientsHearOfIt) {
    Child* service = world.startService("mortal");
    ASSERT_NE(service, nullptr);
    // Looked up as an object and not just a binder, because linkToDeath is called on the object.
    // The binder used for the calls is taken from the same object below.
    sp<::android::hidl::base::V1_0::IBase> object =
            details::getRawServiceInternal(kTestServiceDescriptor, "mortal", true, false);
    ASSERT_NE(object, nullptr);
    sp<DeathLatch> latch = new DeathLatch();
    // Linked before the rule is added, so the latch is in place when the process ends.
    ASSERT_TRUE(object->linkToDeath(latch, 1).isOk());
    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(object.get());
    ASSERT_NE(addRule(service->pid(), "code=1,die,after=1"), 0u);

    // after=1 lets this first call through; the second one kills the service and gets DEAD_OBJECT.
    EXPECT_EQ(echo(binder, {1}), OK);
    EXPECT_EQ(echo(binder, {2}), DEAD_OBJECT);
    EXPECT_TRUE(latch->waitFor(1));
    // The value is a raw wait status, so the W macros are needed to get the signal out of it.
    const std::optional<int> exit = service->waitExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(WIFSIGNALED(*exit));
    EXPECT_EQ(WTERMSIG(*exit), SIGKILL);
}

// Counts the calls from 0 and works out for each whether the rule should fire, then compares the
// rule's counters with the same sum.
TEST_F(FaultInjectionTest, AfterAndCountChooseWhichMatchingCallsFail) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("count", &service);
    ASSERT_NE(binder, nullptr);
    struct Case {
        uint64_t after;
        uint64_t count;  // 0: no count=
    };
    // Of eight calls, {0, 1} fails call 0, {3, 0} fails 3 to 7, {2, 3} fails 2 to 4, {0, 0} fails
    // all of them, and {9, 2} fails none because its start lies beyond the last call.
    const Case cases[] = {{0, 1}, {3, 0}, {2, 3}, {0, 0}, {9, 2}};
    constexpr uint64_t kCalls = 8;
    for (const Case& c : cases) {
        std::string rule = "code=1,status:BAD_VALUE";
        // A zero is left out of the rule text, so these cases also cover the defaults: start at
        // once, and no limit.
        if (c.after != 0) rule += ",after=" + std::to_string(c.after);
        if (c.count != 0) rule += ",count=" + std::to_string(c.count);
        SCOPED_TRACE(rule);
        ASSERT_NE(addRule(service->pid(), rule), 0u);
        uint64_t failed = 0;
        for (uint64_t i = 0; i < kCalls; ++i) {
            const bool fires = i >= c.after && (c.count == 0 || i < c.after + c.count);
            EXPECT_EQ(echo(binder, {1}), fires ? BAD_VALUE : OK) << "call " << i;
            failed += fires ? 1 : 0;
            // Calls of other codes are no matches and count for nothing.
            EXPECT_EQ(call(binder, kCaller), OK);
        }
        const nlohmann::json rules = rulesOf(service->pid());
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0]["matched"], kCalls);
        EXPECT_EQ(rules[0]["fired"], failed);
        // A rule is spent once it has fired count times. Without a count it never is, and {9, 2}
        // is not spent either, with 0 firings of 2.
        EXPECT_EQ(rules[0]["spent"], c.count != 0 && failed == c.count);
        clearAll(service->pid());
    }
}

// Runs the same rule in three services, two with the same seed, and compares which calls fail, not
// just how many.
TEST_F(FaultInjectionTest, PercentPicksTheSameCallsForTheSameSeed) {
    constexpr int kCalls = 200;
    constexpr int kPercent = 30;
    const std::string rule = "code=1,status:BAD_VALUE,percent=" + std::to_string(kPercent);
    // The calls a service fails, in order.
    auto pattern = [](const sp<IBinder>& binder) {
        std::vector<bool> failed;
        // Calls go out one after another, so the place in the vector is the number of the call.
        for (int i = 0; i < kCalls; ++i) failed.push_back(echo(binder, {1}) == BAD_VALUE);
        return failed;
    };
    struct Run {
        std::string instance;
        std::string seed;
        std::vector<bool> failed;  // with the process's seed
        std::vector<bool> seeded;  // with the rule's own
    };
    // The third seed is written in hexadecimal, a form that the setting takes as well.
    Run runs[] = {{"seven-a", "7", {}, {}}, {"seven-b", "7", {}, {}}, {"eight", "0x8", {}, {}}};
    for (Run& run : runs) {
        SCOPED_TRACE(run.instance);
        Child* child = world.spawn(CAMRES_TRANSPORT_PEER_PATH, {"serve", run.instance},
                                   {"CAMRES_FAULTS=" + rule, "CAMRES_FAULTS_SEED=" + run.seed});
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(child->waitForLine("registered"));
        const sp<IBinder> binder = world.binderOf(run.instance);
        ASSERT_NE(binder, nullptr);
        run.failed = pattern(binder);
        const auto failures = std::count(run.failed.begin(), run.failed.end(), true);
        // The bounds are half and one and a half times the expected 60 failures: 200 * 30 / 200 =
        // 30 and 200 * 30 * 3 / 200 = 90.
        EXPECT_GT(failures, kCalls * kPercent / 200);
        EXPECT_LT(failures, kCalls * kPercent * 3 / 200);
        // The rule from the environment must go first, or both rules would fail calls and the
        // second pattern would be a mix.
        clearAll(child->pid());
        ASSERT_NE(addRule(child->pid(), rule + ",seed=5"), 0u);
        run.seeded = pattern(binder);
    }
    EXPECT_EQ(runs[0].failed, runs[1].failed);
    EXPECT_NE(runs[0].failed, runs[2].failed);
    // A rule's own seed= wins over the process's.
    EXPECT_EQ(runs[0].seeded, runs[2].seeded);
    // Guards against a seed= that is accepted but ignored: the pattern would then be that of the
    // process's seed again.
    EXPECT_NE(runs[0].seeded, runs[0].failed);
}

TEST_F(FaultInjectionTest, InstanceAndCallerSelectTheCallsOfARule) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("chosen", &service);
    ASSERT_NE(binder, nullptr);
    struct Case {
        std::string selector;
        bool fires;
    };
    // An instance can be given by its bare name or as interface/name. The form with IBase does not
    // match, although the name is right. The caller is the process that makes the call, so the
    // service's own pid selects nothing here.
    const Case cases[] = {
            {"instance=chosen", true},
            {"instance=other", false},
            {"instance=camres.test@1.0::ITestService/chosen", true},
            {"instance=android.hidl.base@1.0::IBase/chosen", false},
            {"caller=" + std::to_string(getpid()), true},
            {"caller=" + std::to_string(service->pid()), false},
            {"instance=chosen,caller=" + std::to_string(getpid()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        ASSERT_NE(addRule(service->pid(), c.selector + ",code=1,status:BAD_VALUE"), 0u);
        EXPECT_EQ(echo(binder, {1}), c.fires ? BAD_VALUE : OK);
        clearAll(service->pid());
    }
}

TEST_F(FaultInjectionTest, BadRulesOfTheSettingAreRefusedAndTheOthersInstalled) {
    // The second of the three rules is bad, and so is the seed. The service must still start and
    // register.
    LoggedService service("refusing", {"CAMRES_FAULTS=code=1,status:DEAD_OBJECT; code=2,delay:5parsecs ;code=3,hang",
                                       "CAMRES_FAULTS_SEED=seven"});
    ASSERT_TRUE(service.has("registered"));
    // The refusals are logged before "registered", so the text read up to that marker already
    // holds them.
    const std::string log = service.waitFor("registered");
    // Columns count from 1 within the trimmed rule: "code=2," takes seven characters, so the delay
    // starts at column 8.
    EXPECT_NE(log.find("E HwBinderFaults: CAMRES_FAULTS: fault rule 2 \"code=2,delay:5parsecs\" refused at column 8 "
                       "(\"delay:5parsecs\"): expected delay:DURATION"),
              std::string::npos)
            << log;
    EXPECT_NE(log.find("the rule is not installed"), std::string::npos) << log;
    EXPECT_NE(log.find("CAMRES_FAULTS_SEED=\"seven\" is not a whole number"), std::string::npos) << log;

    const nlohmann::json rules = rulesOf(service.pid());
    ASSERT_EQ(rules.size(), 2u);
    // Rules are listed in their full form, with the side filled in.
    EXPECT_EQ(rules[0]["rule"], "side=server,code=1,status:DEAD_OBJECT");
    EXPECT_EQ(rules[1]["rule"], "side=server,code=3,hang");
    const sp<IBinder> binder = world.binderOf("refusing");
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(echo(binder, {1}), DEAD_OBJECT);
    // kCaller is code 2, the code of the refused rule, so this shows that no part of that rule
    // took effect.
    EXPECT_EQ(call(binder, kCaller), OK);

    // At run time a bad rule refuses its whole request.
    const Answer refused = control(service.pid(), {"add", "code=2,status:BAD_VALUE;code=2,side=sideways,hang"});
    EXPECT_EQ(refused.status, BAD_VALUE);
    EXPECT_NE(refused.text.find("fault rule 2 \"code=2,side=sideways,hang\" refused at column 8 (\"side=sideways\")"),
              std::string::npos)
            << refused.text;
    // The first rule of that request was good. Had it been installed, there would be three rules
    // here and kCaller would fail below.
    EXPECT_EQ(rulesOf(service.pid()).size(), 2u);
    EXPECT_EQ(call(binder, kCaller), OK);
}

// Unlike the test interface, the camera interface sends its interface token, so rules can select
// by interface and by method name.
TEST_F(FaultInjectionTest, CameraResourceMethodsAreSelectedByName) {
    Child* service = world.spawnRegistered(CAMRES_TRANSPORT_CAMERA_PEER_PATH, {"serve", "cam"});
    ASSERT_NE(service, nullptr);
    namespace V1_6 = ::vendor::tavro::hardware::camera::camResource::V1_6;
    sp<V1_6::IHwCameraResourceService> camera = V1_6::IHwCameraResourceService::getService("cam");
    ASSERT_NE(camera, nullptr);
    struct Case {
        std::string rule;
        bool dceFails;
        bool formatFails;
    };
    // A method belongs to the version that declared it, even when called through a 1.6 handle:
    // getCopybitDefaultOutFormat is selected by the 1.0 interface and getDceService by the 1.6
    // one.
    const Case cases[] = {
            {"method=getDceService,status:DEAD_OBJECT", true, false},
            {"interface=IHwCameraResourceService,method=getCopybitDefaultOutFormat,status:DEAD_OBJECT", false, true},
            {"interface=vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService,status:DEAD_OBJECT",
             false, true},
            {"interface=vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService,status:DEAD_OBJECT",
             true, false},
            {"method=ping,status:DEAD_OBJECT", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_NE(addRule(service->pid(), c.rule), 0u);
        const auto dce = camera->getDceService();
        EXPECT_EQ(!dce.isOk(), c.dceFails) << dce.description();
        if (!dce.isOk()) {
            EXPECT_EQ(dce.getStatus().transactionError(), DEAD_OBJECT);
        }
        const auto format = camera->getCopybitDefaultOutFormat();
        EXPECT_EQ(!format.isOk(), c.formatFails) << format.description();
        // The interface rules leave ping alone, so it may fail only under the rule that names it.
        EXPECT_EQ(camera->ping().isOk(), c.rule.find("ping") == std::string::npos);
        clearAll(service->pid());
    }
}

// Records the kEnd of every call this process makes as a client.
class EndRecorder : public details::TransactionObserver {
  public:
    void onTransaction(const details::CallEvent& e, details::CallAction*) override {
        // Observers also hear of other phases and of calls that this process serves; keeping one
        // event per client call makes the list comparable with the calls made.
        if (e.side != details::CallSide::kClient || e.phase != details::CallPhase::kEnd) return;
        // The lock lets events come from whichever thread made the call.
        std::lock_guard<std::mutex> guard(lock);
        ends.emplace_back(e.code, e.injected);
    }
    std::vector<std::pair<uint32_t, bool>> taken() {
        std::lock_guard<std::mutex> guard(lock);
        // The vector is moved out while the lock is still held, as the return value is built
        // before guard is destroyed.
        return std::move(ends);
    }

  private:
    std::mutex lock;
    std::vector<std::pair<uint32_t, bool>> ends;
};

TEST_F(FaultInjectionTest, InjectedFaultsAreMarkedForObservers) {
    Child* service = nullptr;
    const sp<IBinder> binder = serve("marked", &service);
    ASSERT_NE(binder, nullptr);
    // A delay leaves the status at OK, so the observer's mark is the only sign, apart from the
    // time, that a rule touched the call.
    ASSERT_NE(addRule(getpid(), "side=client,code=1,delay:1ms"), 0u);
    ASSERT_NE(addRule(getpid(), "side=client,code=2,status:BAD_VALUE,after=1"), 0u);
    sp<EndRecorder> recorder = sp<EndRecorder>::make();
    // Added after both rules are in place and removed before the list is read, so the list covers
    // the four calls between.
    details::addTransactionObserver(recorder);
    EXPECT_EQ(echo(binder, {1}), OK);
    EXPECT_EQ(call(binder, kCaller), OK);
    EXPECT_EQ(call(binder, kCaller), BAD_VALUE);
    EXPECT_EQ(note(binder, 0), OK);
    details::removeTransactionObserver(recorder);
    // The delayed echo is marked although it succeeded. after=1 spares the first kCaller and the
    // second is failed by the rule; no rule matches the note.
    const std::vector<std::pair<uint32_t, bool>> expected{
            {kEcho, true}, {kCaller, false}, {kCaller, true}, {kOnewayNote, false}};
    EXPECT_EQ(recorder->taken(), expected);
}

}  // namespace
}  // namespace camres::transport_test
