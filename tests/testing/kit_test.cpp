// The client test kit: the mock's actions as a client sees them through
// getService on both roads, and the environment's lifecycle (what it leaves
// behind, one after another in the same process).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <camres/testing/MockCameraResourceService.h>
#include <camres/testing/TestEnvironment.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child test runs with this process's environment.
extern char** environ;

namespace {

namespace camResource = ::vendor::tavro::hardware::camera::camResource;
using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::camres::testing::CallbackNever;
using ::camres::testing::CallbackWith;
using ::camres::testing::MockCameraResourceService;
using ::camres::testing::ReturnStatus;
using ::camres::testing::ReturnValue;
using ::camres::testing::Road;
using ::camres::testing::TestEnvironment;
using ::testing::_;
using ::testing::StrictMock;
using Service = camResource::V1_6::IHwCameraResourceService;

// Adds nothing to the interface; its distinct type is what lets the sub-service case recognise the
// test's own object with a dynamic_cast.
struct Dce : camResource::dceService::V1_0::IHwDceService {};

// What one case sets up on the mock and then sees as a client.
struct ActionCase {
    // Also becomes part of the instance name, so it must be unique in the table: serving a name
    // twice gives INVALID_OPERATION.
    const char* name;
    std::function<void(MockCameraResourceService&)> expect;
    // Gets the road because a client may rightly see different outcomes on each, as with a
    // callback that never comes.
    std::function<void(Service&, Road)> check;
};

// Built on first use and shared by both roads. The lambdas capture nothing, so no state passes
// from one run of a case to the next.
const std::vector<ActionCase>& actionCases() {
    static const std::vector<ActionCase> cases = {
            {"ReturnValueGivesTheValue",
             [](MockCameraResourceService& m) {
                 EXPECT_CALL(m, getCopybitDefaultOutFormat()).WillOnce(ReturnValue(0x23));
             },
             [](Service& s, Road) {
                 Return<int32_t> r = s.getCopybitDefaultOutFormat();
                 ASSERT_TRUE(r.isOk()) << r.description();
                 EXPECT_EQ(static_cast<int32_t>(r), 0x23);
             }},
            {"ArgumentsArriveAndSelectTheAction",
             [](MockCameraResourceService& m) {
                 // Repeated because the check asks for 17 twice; a WillOnce here would fail on the
                 // second call.
                 EXPECT_CALL(m, isCopybitSupportedOutFormat(17)).WillRepeatedly(ReturnValue(true));
                 EXPECT_CALL(m, isCopybitSupportedOutFormat(18)).WillOnce(ReturnValue(false));
                 EXPECT_CALL(m, jpegOpenClient(1920u, 1080u)).WillOnce(ReturnValue(7));
                 EXPECT_CALL(m, offLineAlgoQueryCap(hidl_string("hdr"))).WillOnce(ReturnValue(true));
             },
             [](Service& s, Road) {
                 EXPECT_TRUE(s.isCopybitSupportedOutFormat(17).withDefault(false));
                 // The fallbacks in this check are the opposite of, or differ from, what the mock
                 // returns (false for true, true for false, -1 for 7), so a failed call cannot
                 // pass as a right answer.
                 EXPECT_TRUE(s.isCopybitSupportedOutFormat(17).withDefault(false));
                 EXPECT_FALSE(s.isCopybitSupportedOutFormat(18).withDefault(true));
                 EXPECT_EQ(s.jpegOpenClient(1920, 1080).withDefault(-1), 7);
                 EXPECT_TRUE(s.offLineAlgoQueryCap("hdr").withDefault(false));
             }},
            {"ReturnStatusGivesTheException",
             [](MockCameraResourceService& m) {
                 EXPECT_CALL(m, copybit(_))
                         .WillOnce(ReturnStatus(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad format")));
             },
             [](Service& s, Road) {
                 Return<int32_t> r = s.copybit(camResource::V1_0::HwCopybitParam{});
                 ASSERT_FALSE(r.isOk());
                 // Code and message are checked separately, since both have to survive the way
                 // from the mock to the client.
                 EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
                 EXPECT_EQ(r.getStatus().exceptionMessage(), "bad format");
             }},
            {"ReturnStatusGivesATransportFailure",
             [](MockCameraResourceService& m) {
                 EXPECT_CALL(m, getDceService()).WillOnce(ReturnStatus(::android::DEAD_OBJECT));
             },
             [](Service& s, Road) {
                 Return<sp<camResource::dceService::V1_0::IHwDceService>> r = s.getDceService();
                 EXPECT_TRUE(r.isDeadObject()) << r.description();
             }},
            {"CallbackWithGivesTheResults",
             [](MockCameraResourceService& m) {
                 // The matcher compares whole structs. Only width and quality are set here and in
                 // the check below, so the other fields must arrive with their default values for
                 // the call to match.
                 camResource::V1_0::HwJpegEncoderConfig wanted;
                 wanted.width = 1920;
                 wanted.quality = 90;
                 EXPECT_CALL(m, jpegencode(wanted, _)).WillOnce(CallbackWith(uint64_t{280559}, int32_t{-5}));
             },
             [](Service& s, Road) {
                 camResource::V1_0::HwJpegEncoderConfig config;
                 config.width = 1920;
                 config.quality = 90;
                 // Counts the calls because a callback run twice would leave the same size and
                 // result as one run once. The zeros below differ from the expected 280559 and -5,
                 // so a callback that never ran shows too.
                 int calls = 0;
                 uint64_t size = 0;
                 int32_t result = 0;
                 Return<void> r = s.jpegencode(config, [&](uint64_t outSize, int32_t res) {
                     ++calls;
                     size = outSize;
                     result = res;
                 });
                 ASSERT_TRUE(r.isOk()) << r.description();
                 EXPECT_EQ(calls, 1);
                 EXPECT_EQ(size, 280559u);
                 EXPECT_EQ(result, -5);
             }},
            {"CallbackNeverLeavesTheClientWithoutResults",
             [](MockCameraResourceService& m) { EXPECT_CALL(m, jpegencode(_, _)).WillOnce(CallbackNever()); },
             [](Service& s, Road road) {
                 int calls = 0;
                 Return<void> r = s.jpegencode({}, [&](uint64_t, int32_t) { ++calls; });
                 EXPECT_EQ(calls, 0);
                 if (road == Road::kRemote) {
                     // The platform fails a call whose implementation never called back.
                     ASSERT_FALSE(r.isOk());
                     EXPECT_EQ(r.getStatus().exceptionCode(), ::android::hardware::Status::EX_ILLEGAL_STATE)
                             << r.description();
                 } else {
                     // In process the call itself succeeds, so the untouched counter is the only
                     // sign that no results came.
                     EXPECT_TRUE(r.isOk()) << r.description();
                 }
             }},
            {"ASubServiceComesBack",
             [](MockCameraResourceService& m) {
                 sp<camResource::dceService::V1_0::IHwDceService> dce = new Dce();
                 EXPECT_CALL(m, getDceService()).WillOnce(ReturnValue(dce));
             },
             [](Service& s, Road) {
                 // A failed call turns into null here and stops at the next assertion instead of
                 // being dereferenced.
                 sp<camResource::dceService::V1_0::IHwDceService> dce = s.getDceService().withDefault(nullptr);
                 ASSERT_NE(dce, nullptr);
                 // It lives in this process, whichever road brought it.
                 EXPECT_FALSE(dce->isRemote());
                 // Being local is not enough: the cast also shows that the object is the Dce made
                 // above and not some other implementation of the interface.
                 EXPECT_NE(dynamic_cast<Dce*>(dce.get()), nullptr);
             }},
            {"AMethodWithoutActionFailsNamingIt",
             [](MockCameraResourceService& m) { EXPECT_CALL(m, jpegCloseClient()); },
             [](Service& s, Road) {
                 Return<int32_t> r = s.jpegCloseClient();
                 ASSERT_FALSE(r.isOk());
                 EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_UNSUPPORTED_OPERATION);
                 // Searched as a part of the message, so the text around it may change, but the
                 // method's name has to stay in it.
                 EXPECT_NE(r.getStatus().exceptionMessage().find("jpegCloseClient has no action"), std::string::npos)
                         << r.description();
             }},
            {"ABaseQueryTakesTheTestsAction",
             [](MockCameraResourceService& m) {
                 EXPECT_CALL(m, ping()).WillOnce(ReturnStatus(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE)));
             },
             [](Service& s, Road) {
                 Return<void> r = s.ping();
                 ASSERT_FALSE(r.isOk());
                 EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_ILLEGAL_STATE);
             }},
            {"BaseQueriesAnswerAsThe16Interface", [](MockCameraResourceService&) {},
             [](Service& s, Road) {
                 std::vector<std::string> chain;
                 Return<void> r = s.interfaceChain([&](const hidl_vec<hidl_string>& v) {
                     // Copied into std::string because the vector belongs to the caller of the
                     // callback and is only lent for its duration.
                     for (const hidl_string& d : v) chain.emplace_back(d.c_str());
                 });
                 ASSERT_TRUE(r.isOk()) << r.description();
                 // ElementsAre checks order and length as well: the most derived interface first,
                 // each parent after it, and IBase last, eight entries in all.
                 EXPECT_THAT(chain, ::testing::ElementsAre(camResource::V1_6::IHwCameraResourceService::descriptor,
                                                           camResource::V1_5::IHwCameraResourceService::descriptor,
                                                           camResource::V1_4::IHwCameraResourceService::descriptor,
                                                           camResource::V1_3::IHwCameraResourceService::descriptor,
                                                           camResource::V1_2::IHwCameraResourceService::descriptor,
                                                           camResource::V1_1::IHwCameraResourceService::descriptor,
                                                           camResource::V1_0::IHwCameraResourceService::descriptor,
                                                           ::android::hidl::base::V1_0::IBase::descriptor));
             }},
            {"ABaseQueryCallbackCarriesTheTestsResults",
             [](MockCameraResourceService& m) {
                 ::android::hidl::base::V1_0::DebugInfo info;
                 // On the remote road the instance is served from another process, so a relay that
                 // answered for itself would report a different pid than this one.
                 info.pid = getpid();
                 info.ptr = 0x1234;
                 EXPECT_CALL(m, getDebugInfo(_)).WillOnce(CallbackWith(info));
             },
             [](Service& s, Road) {
                 ::android::hidl::base::V1_0::DebugInfo seen;
                 ASSERT_TRUE(s.getDebugInfo([&](const auto& info) { seen = info; }).isOk());
                 // The object's, also behind the relay.
                 EXPECT_EQ(seen.pid, getpid());
                 EXPECT_EQ(seen.ptr, 0x1234u);
             }},
    };
    return cases;
}

// One environment per test: each starts from nothing.
class KitTest : public ::testing::TestWithParam<Road> {
  protected:
    // A fatal failure here skips the test body, but gtest still runs TearDown, so stop() is also
    // called after a failed start.
    void SetUp() override { ASSERT_EQ(env.start(), OK) << env.error(); }
    // Stopping here and not leaving it to the destructor lets a failed stop be reported against
    // the test that caused it.
    void TearDown() override { EXPECT_EQ(env.stop(), OK) << env.error(); }

    TestEnvironment env;
};

// Runs the whole table in one environment per road. Each case serves a fresh mock under its own
// name, sets expectations, fetches the service as a client would, and checks what comes back.
// Mocks of earlier cases stay served until TearDown, which is why they need working defaults after
// their case.
TEST_P(KitTest, EveryActionReachesAClientThatGotTheServiceByName) {
    const Road road = GetParam();
    for (const ActionCase& c : actionCases()) {
        SCOPED_TRACE(c.name);
        const std::string instance = std::string("case.") + c.name;
        // Strict: whatever the platform or the client asks beyond the case's
        // expectations (base queries aside) fails the case.
        sp<StrictMock<MockCameraResourceService>> mock = new StrictMock<MockCameraResourceService>();
        ASSERT_EQ(env.serve(instance, mock, road), OK) << env.error();
        // Set after serving, so calls made on the mock during serve() cannot use up a WillOnce,
        // and before getService, so the client never meets a mock without them.
        c.expect(*mock);
        sp<Service> client = Service::getService(instance);
        ASSERT_NE(client, nullptr);
        // Shows that the requested road was really taken; otherwise both parameters could pass
        // over the same one.
        EXPECT_EQ(client->isRemote(), road == Road::kRemote);
        // A failed ASSERT inside returns only from the check, so the expectations are still
        // verified and the remaining cases still run.
        c.check(*client, road);
        // Each case's own expectations are met here; the defaults go back
        // for the calls that come with the environment's end.
        EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(mock.get()));
        mock->setDefaults();
    }
}

// Compares two independent answers about who serves the instance, the environment's and the
// service manager's, and then tries the two kinds of call that serve() must refuse.
TEST_P(KitTest, TheInstanceIsServedFromTheRoadsProcess) {
    sp<MockCameraResourceService> mock = new ::testing::NiceMock<MockCameraResourceService>();
    ASSERT_EQ(env.serve("default", mock, GetParam()), OK) << env.error();
    const pid_t serving = env.servingPid("default");
    if (GetParam() == Road::kRemote) {
        EXPECT_NE(serving, getpid());
        // Needed beside the check above, since zero or a negative value would also differ from
        // this process's pid.
        EXPECT_GT(serving, 0);
    } else {
        EXPECT_EQ(serving, getpid());
    }
    sp<::android::hidl::manager::V1_0::IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    // Stays empty when no entry matches, and an empty optional equals no pid, so a missing
    // registration fails the comparison below.
    std::optional<pid_t> recorded;
    ASSERT_TRUE(sm->debugDump([&](const auto& entries) {
                      for (const auto& e : entries) {
                          // Both parts are compared, as an instance name identifies a service only
                          // together with its interface.
                          if (e.interfaceName == Service::descriptor && e.instanceName == "default") recorded = e.pid;
                      }
                  }).isOk());
    EXPECT_EQ(recorded, serving);
    // Served once per name.
    EXPECT_EQ(env.serve("default", mock, GetParam()), ::android::INVALID_OPERATION);
    // Uses a name not served yet, so the refusal can only come from the null object and not from
    // the name.
    EXPECT_EQ(env.serve("other", nullptr, GetParam()), ::android::BAD_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Roads, KitTest, ::testing::Values(Road::kRemote, Road::kInProcess),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             // gtest appends this to the test name, as in
                             // Roads/KitTest.TheInstanceIsServedFromTheRoadsProcess/Remote. It
                             // must be unique per parameter and hold only letters, digits or
                             // underscores.
                             return info.param == Road::kRemote ? "Remote" : "InProcess";
                         });

// A mock that says when it is gone.
struct CountedMock : ::testing::NiceMock<MockCameraResourceService> {
    // The flag belongs to the test and is written from the destructor, so it must outlive the last
    // reference to the mock.
    explicit CountedMock(bool* gone) : gone(gone) {}
    ~CountedMock() override { *gone = true; }
    bool* gone;
};

// Signal 0 delivers nothing and only looks the process up. ESRCH is required because EPERM would
// mean that it exists but may not be signalled. A process that ended but was not reaped is still
// found, so true also means that its parent collected it.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Serves one object on each road, stops the environment while a client still holds a proxy, then
// looks for leftovers in three places: the processes, the references to the mocks, and the
// registrations seen by a following environment.
TEST(KitLifecycleTest, StopLeavesNoProcessNoRegistrationAndLetsGoOfTheObjects) {
    // Declared outside the block, like the two flags: the pids are examined after the environment
    // is destroyed, and the mocks' destructors write to the flags.
    std::vector<pid_t> pids;
    bool remoteGone = false;
    bool localGone = false;
    {
        TestEnvironment first;
        ASSERT_EQ(first.start(), OK) << first.error();
        TestEnvironment second;
        // The refused start must not disturb the running environment, which the calls on first
        // below go on to use.
        EXPECT_EQ(second.start(), ::android::INVALID_OPERATION);  // one per process at a time
        sp<MockCameraResourceService> remote = new CountedMock(&remoteGone);
        sp<MockCameraResourceService> local = new CountedMock(&localGone);
        ASSERT_EQ(first.serve("remote", remote), OK) << first.error();
        ASSERT_EQ(first.serve("local", local, Road::kInProcess), OK) << first.error();
        // A default and not an expectation, so the number of calls is left open.
        ON_CALL(*remote, getCopybitDefaultOutFormat()).WillByDefault(ReturnValue(1));
        sp<Service> client = Service::getService("remote");
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->getCopybitDefaultOutFormat().withDefault(0), 1);
        // Noted while both processes still run. The local instance is left out because its serving
        // process is this one, which cannot be gone.
        pids = {first.managerPid(), first.servingPid("remote")};

        ASSERT_EQ(first.stop(), OK) << first.error();
        EXPECT_FALSE(first.running());
        // The client's proxy may outlive the environment; its calls fail.
        EXPECT_FALSE(client->getCopybitDefaultOutFormat().isOk());
        // Nothing holds the served objects any more but the test.
        remote.clear();
        local.clear();
        // Dropping the last strong reference runs the destructor on the spot, so no wait is
        // needed. A reference kept anywhere else in this process would leave the flag false.
        EXPECT_TRUE(remoteGone);
        EXPECT_TRUE(localGone);
    }
    // Checked without any waiting, so stop() must have seen both processes end before it returned.
    for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << "pid " << pid;

    // The next environment of this process starts clean.
    TestEnvironment next;
    ASSERT_EQ(next.start(), OK) << next.error();
    EXPECT_NE(next.managerPid(), pids[0]);
    // Asked for only after the restart: a handle left over from the first environment would lead
    // to a dead manager, and the list call would fail.
    sp<::android::hidl::manager::V1_0::IServiceManager> sm = ::android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    std::vector<std::string> names;
    ASSERT_TRUE(sm->list([&](const hidl_vec<hidl_string>& v) {
                      for (const hidl_string& n : v) names.emplace_back(n.c_str());
                  }).isOk());
    EXPECT_THAT(names, ::testing::IsEmpty());
    // The try form returns null at once for an absent name, where getService could wait for it to
    // appear.
    EXPECT_EQ(Service::tryGetService("remote"), nullptr);
    EXPECT_EQ(next.stop(), OK) << next.error();
}

TEST(KitLifecycleTest, TheProgramsHoldNoDescriptorOfTheTest) {
    // A pipe this process holds without close-on-exec, as one inherited
    // from a test runner would be: a child that kept its write end would keep
    // the reader from ever seeing its end.
    int fds[2];
    // Made before the environment starts, since a child can inherit only what is open when it is
    // created. Plain pipe() sets no close-on-exec flag, which pipe2 with O_CLOEXEC would, and the
    // test would then prove nothing.
    ASSERT_EQ(pipe(fds), 0);
    TestEnvironment env;
    ASSERT_EQ(env.start(), OK) << env.error();
    sp<MockCameraResourceService> mock = new ::testing::NiceMock<MockCameraResourceService>();
    // Serving on the default road brings up the relay, so that both programs are covered and not
    // just the manager.
    ASSERT_EQ(env.serve("default", mock), OK) << env.error();
    // With this process's own write end closed, any write end still open would have to be held by
    // a child.
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    // At once: the manager and the relay run, and neither holds the pipe.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    // POLLHUP is reported without being asked for. It is tested by itself because poll() also
    // returns 1 for an invalid descriptor.
    EXPECT_TRUE(p.revents & POLLHUP);
    close(fds[0]);
    EXPECT_EQ(env.stop(), OK) << env.error();
}

// Run by the next test in a child process of its own: serves, says the pids
// of its manager and relay and its runtime directory, and waits to be killed.
TEST(KitLifecycleTest, DISABLED_ServesUntilKilled) {
    TestEnvironment env;
    ASSERT_EQ(env.start(), OK) << env.error();
    sp<MockCameraResourceService> mock = new ::testing::NiceMock<MockCameraResourceService>();
    ASSERT_EQ(env.serve("default", mock), OK) << env.error();
    // The next test parses this line, so the leading word and the order of the fields must match
    // its sscanf. The directory comes last and is read up to the first blank.
    std::printf("serving %d %d %s\n", env.managerPid(), env.servingPid("default"),
                TestEnvironment::runtimeDirectory().c_str());
    // Standard output is a pipe here and so is buffered in full. As the process never exits
    // normally, an unflushed line would never reach the reader.
    std::fflush(stdout);
    // pause() returns after a handled signal, so the loop keeps the environment from being stopped
    // in an orderly way.
    for (;;) pause();
}

// Starts this same binary again with only the test above enabled, reads the pids that it prints,
// kills it with SIGKILL, and waits for its manager and relay to end. Those two are not children of
// this process, so waitpid cannot watch them and pidfds are used instead.
TEST(KitLifecycleTest, AKilledTestLeavesNoProcessBehind) {
    int out[2];
    // Both ends close on exec, so the child keeps just the copy that the file action below puts on
    // its standard output; dup2 leaves the flag off that copy.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator and returns the length, so the buffer shrinks from 4096 to
    // exactly the path; leftover zeros would otherwise stay part of the string.
    self.resize(static_cast<size_t>(n));
    // The filter alone would select the test but leave it skipped, because of its DISABLED_
    // prefix.
    std::vector<std::string> args{self, "--gtest_filter=KitLifecycleTest.DISABLED_ServesUntilKilled",
                                  "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must therefore stay unchanged until the
    // spawn is done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t child = 0;
    const int rc = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this copy of the write end is open, read() below could never report the end of the
    // output if the child died early.
    close(out[1]);
    ASSERT_EQ(rc, 0);
    // Killed and reaped however the test ends.
    struct Reaper {
        // Built only once the spawn is known to have worked: pid starts as 0, and kill() with 0
        // would signal this whole process group.
        pid_t pid;
        int output;
        ~Reaper() {
            // Harmless when the test has already killed the child: until waitpid collects it, its
            // pid cannot pass to another process.
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            close(output);
        }
    } reaper{child, out[0]};

    // Its line, among gtest's own.
    pid_t manager = 0, relay = 0;
    std::string dir, text;
    pollfd p{out[0], POLLIN, 0};
    // One deadline for the whole loop, not for each read: if output arrives after 3 seconds, the
    // next poll waits 17 at most.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manager == 0) {
        // Parsed only once the newline is there too, as a read may end in the middle of the line:
        // "serving 12" could be the start of "serving 1234" and would give a wrong pid.
        if (const size_t at = text.find("serving ");
            at != std::string::npos && text.find('\n', at) != std::string::npos) {
            char path[4096] = {};
            if (std::sscanf(text.c_str() + at, "serving %d %d %4095s", &manager, &relay, path) != 3) break;
            dir = path;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A timeout (0) and an error (-1) both end the loop; the assertion after it then fails and
        // shows the text read so far.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char chunk[512];
        const ssize_t got = read(out[0], chunk, sizeof(chunk));
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    ASSERT_GT(manager, 0) << "the child did not serve: " << text;
    // Opened while both processes still run. A pidfd stays tied to its process, whereas after the
    // kill the bare number could vanish or be given to another one.
    const int managerFd = static_cast<int>(syscall(SYS_pidfd_open, manager, 0));
    const int relayFd = static_cast<int>(syscall(SYS_pidfd_open, relay, 0));
    ASSERT_GE(managerFd, 0);
    ASSERT_GE(relayFd, 0);

    // SIGKILL cannot be caught, so neither stop() nor a destructor runs in the child and nothing
    // there can end the two programs.
    kill(child, SIGKILL);
    // Both end on their own once the test's process is gone.
    for (int fd : {managerFd, relayFd}) {
        // A pidfd turns readable when its process terminates. Each gets up to 20 seconds, and
        // since the check is not fatal, a first process that hangs does not keep the second from
        // being checked.
        pollfd ended{fd, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 20000), 1);
        close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);  // what a killed process cannot remove itself
}

}  // namespace
