// A runtime directory shared with a group (CAMRES_RUNTIME_GROUP): processes
// of other uids that are members of the group reach the manager, which then
// takes from each what the policy gives its uid; a uid outside the group is
// kept out by the directory and, were it to get past file modes, by the
// manager's check of its socket credentials. The manager's place belongs to
// one uid (the owner, or CAMRES_MANAGER_UID): only it serves, it takes its
// lock and socket back from a member who came first, and every process
// refuses a manager of another uid. Running as another uid needs root;
// without it every test of the shared directory is skipped. A private
// directory serves as it always did.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>

#include "ProcessFixture.h"
#include "RawWire.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::sp;
using ::android::hidl::base::V1_0::IBase;

constexpr gid_t kSharedGid = 4250;  // the group the directory is shared with
constexpr uid_t kNobody = 65534;

// A directory under /tmp, root's, group kSharedGid, mode 3770: the runtime
// directory of this process, the manager and every child. Removed at exit.
std::string gSharedDir;

void removeSharedDir() {
    if (gSharedDir.empty()) return;
    const std::string command = "rm -rf '" + gSharedDir + "'";
    (void)!std::system(command.c_str());
}

class SharedDirTest : public ProcessFixture {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || !gSharedDir.empty()) return;
        char tmpl[] = "/tmp/camres-shared-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        if (chown(tmpl, 0, kSharedGid) != 0 || chmod(tmpl, 03770) != 0) return;
        gSharedDir = tmpl;
        std::atexit(removeSharedDir);
        setenv("CAMRES_RUNTIME_DIR", tmpl, 1);
        setenv("CAMRES_RUNTIME_GROUP", std::to_string(kSharedGid).c_str(), 1);
    }

    // Not the fixture's own: testRuntimeDir() would move this process off the
    // shared directory, and nothing here hands out a local test object.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another uid";
        ASSERT_FALSE(gSharedDir.empty()) << "cannot make the shared runtime directory";
    }

    void startWithPolicy(const std::string& text) {
        const std::string path = gSharedDir + "/policy-" + std::to_string(++policies);
        {
            std::ofstream out(path);
            out << text;
        }
        ASSERT_TRUE(world.start({"--policy", path}));
    }

    int policies = 0;
};

// transport_peer <mode> <instance>, run as `uid` with `groups` for its
// supplementary groups; killed when this goes.
class PeerAs {
  public:
    PeerAs(uid_t uid, const std::vector<gid_t>& groups, const char* mode, const std::string& instance)
        : child([&] {
              if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
              setenv("CAMRES_SERVICE_WAIT_MS", "2000", 1);
              execl(CAMRES_TRANSPORT_PEER_PATH, CAMRES_TRANSPORT_PEER_PATH, mode, instance.c_str(), nullptr);
          }) {
        const std::string text = child.readUntil("\n");
        firstLine = text.substr(0, text.find('\n'));
    }

    ForkedChild child;
    std::string firstLine;
};

// Permission bits and group of the socket in the shared directory whose name
// starts with `prefix`.
std::pair<mode_t, gid_t> modeAndGroup(const std::string& prefix) {
    DIR* d = opendir(gSharedDir.c_str());
    std::pair<mode_t, gid_t> found{0, static_cast<gid_t>(-1)};
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name.compare(0, prefix.size(), prefix) == 0 && lstat((gSharedDir + "/" + name).c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode)) {
            found = {st.st_mode & 07777, st.st_gid};
        }
    }
    if (d != nullptr) closedir(d);
    return found;
}

TEST_F(SharedDirTest, AMemberOfTheGroupRegistersWhatThePolicyGivesItsUid) {
    struct Case {
        const char* what;
        std::string policy;
        std::vector<gid_t> groups;
        std::string first;  // its first line
    };
    const std::string nobody = std::to_string(kNobody);
    const std::string both =
            std::string(kTestServiceDescriptor) + " " + nobody + "\n" + IBase::descriptor + " " + nobody + "\n";
    const Case cases[] = {
            {"named for its whole chain", both, {kSharedGid}, "registered"},
            // Reaches the manager (named for the base), may not register the test interface.
            {"named for part of its chain",
             std::string(IBase::descriptor) + " " + nobody + "\n",
             {kSharedGid},
             "register-failed " + std::to_string(::android::PERMISSION_DENIED)},
            // Named by the policy, but not in the group: the directory keeps it out.
            {"named, outside the group", both, {}, "register-failed " + std::to_string(::android::NO_INIT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.stop();
        startWithPolicy(c.policy);
        const std::string instance = "shared" + std::to_string(policies);
        PeerAs server(kNobody, c.groups, "serve", instance);
        EXPECT_EQ(server.firstLine, c.first);
        sp<IBase> found =
                ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, false, false);
        if (c.first != "registered") {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        // Its socket is the group's; the owner and another member of the
        // group call it, and the manager records who registered it.
        EXPECT_EQ(modeAndGroup("p" + std::to_string(server.child.pid()) + "-"),
                  (std::pair<mode_t, gid_t>{0660, kSharedGid}));
        EXPECT_EQ(modeAndGroup("hwservicemanager"), (std::pair<mode_t, gid_t>{0660, kSharedGid}));
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->ping().isOk());
        PeerAs client(kNobody, c.groups, "holder", instance);
        EXPECT_EQ(client.firstLine, "holding");
        std::vector<uid_t> uids;
        ASSERT_TRUE(::android::hardware::defaultServiceManager()
                            ->debugDump([&](const auto& all) {
                                for (const auto& e : all) {
                                    if (e.instanceName == instance) uids.push_back(e.uid);
                                }
                            })
                            .isOk());
        EXPECT_EQ(uids, (std::vector<uid_t>{kNobody, kNobody}));  // both interfaces of its chain
    }
}

// A manager run as root in `dir` with CAMRES_RUNTIME_GROUP=`group` and
// `groups` for its supplementary groups: everything it wrote by the time it
// was ready (then it is killed) or had ended.
std::string managerOutput(const std::string& dir, const std::string& group, const std::vector<gid_t>& groups) {
    ForkedChild manager(
            [&] {
                if (setgroups(groups.size(), groups.data()) != 0) _exit(126);
                setenv("CAMRES_RUNTIME_DIR", dir.c_str(), 1);
                setenv("CAMRES_RUNTIME_GROUP", group.c_str(), 1);
                execl(CAMRES_HWSERVICEMANAGER_PATH, CAMRES_HWSERVICEMANAGER_PATH, "--ready-fd", "1", nullptr);
            },
            /*withStderr=*/true);
    return manager.readUntil("ready\n");
}

TEST_F(SharedDirTest, OnlyADirectoryOfTheGroupWithTheRightModeIsServed) {
    const std::string base = gSharedDir + "/dirs";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    const std::string gid = std::to_string(kSharedGid);
    struct Case {
        const char* what;
        bool exists;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string setting;
        std::vector<gid_t> managerGroups;
        std::string expected;  // in the manager's output
    };
    const Case cases[] = {
            {"absent: made for the group", false, 0, 0, 0, gid, {}, "ready\n"},
            {"the group's, sticky", true, 0, kSharedGid, 01770, gid, {}, "ready\n"},
            {"private, not shared", true, 0, kSharedGid, 0700, "", {}, "ready\n"},
            {"the group's, not shared", true, 0, kSharedGid, 03770, "", {}, "so other users could reach"},
            {"not sticky", true, 0, kSharedGid, 02770, gid, {}, "it must be 1770 or 3770"},
            {"open to others", true, 0, kSharedGid, 03775, gid, {}, "it must be 1770 or 3770"},
            {"private", true, 0, kSharedGid, 0700, gid, {}, "it must be 1770 or 3770"},
            {"another group's", true, 0, 0, 03770, gid, {}, "not to the group it is shared with"},
            {"another uid's, not a member", true, kNobody, kSharedGid, 03770, gid, {}, "nor is a member"},
            {"another uid's, a member",
             true,
             kNobody,
             kSharedGid,
             03770,
             gid,
             {kSharedGid},
             "must run as uid 65534, the directory's owner, not as uid 0"},
            {"an unknown group name", true, 0, kSharedGid, 03770, "no-such-camres-group", {}, "names no known group"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = base + "/" + std::to_string(++n);
        if (c.exists) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        }
        EXPECT_NE(managerOutput(dir, c.setting, c.managerGroups).find(c.expected), std::string::npos);
        if (!c.exists) {
            struct stat st {};
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 03770u);
            EXPECT_EQ(st.st_gid, kSharedGid);
        }
    }
}

// A process outside the group that gets past file modes (here: root's file
// access kept through fsuid 0 while its credentials say uid nobody) is
// dropped by the manager as it connects.
TEST_F(SharedDirTest, ThePeersCredentialsAreCheckedNotJustTheDirectory) {
    startWithPolicy(std::string("* ") + std::to_string(kNobody) + "\n");
    const std::string path = gSharedDir + "/hwservicemanager";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size());

    struct Case {
        const char* what;
        std::vector<gid_t> groups;
        int exit;  // 0 closed unanswered, 3 answered
    };
    const Case cases[] = {
            {"outside the group", {}, 0},
            {"a member of the group", {kSharedGid}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saved uid 0 keeps the capabilities fsuid 0 gives back for file access.
            if (setgroups(c.groups.size(), c.groups.data()) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, 0) != 0) {
                _exit(10);
            }
            setfsuid(0);
            if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != 0) _exit(11);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(12);
            // A peer that is let in gets an answer to a call, if only that
            // its target is unknown; one that is not is closed unanswered.
            RawSocket raw(fd);
            if (!raw.send(hello(ourName())) || !raw.send(transaction(0x5eed, 1))) {
                _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 15);  // closed before it was heard
            }
            const std::optional<RawMessage> answer = raw.receive(kDeadline);
            _exit(!answer.has_value() ? 0 : answer->type == kWireReply ? 3 : 13);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
    }
}

// A member of the group whom the policy names for nothing reaches the
// manager and is refused every request: its lookup says so at once, and
// does not take the refusal for a service that is not registered yet.
TEST_F(SharedDirTest, ALookupThePolicyRefusesIsReportedAsRefused) {
    startWithPolicy(std::string("* 12345\n"));
    ForkedChild client(
            [] {
                const std::vector<gid_t> groups{kSharedGid};
                if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                    _exit(126);
                }
                setenv("CAMRES_SERVICE_WAIT_MS", "20000", 1);
                execl(CAMRES_TRANSPORT_PEER_PATH, CAMRES_TRANSPORT_PEER_PATH, "holder", "refused", nullptr);
            },
            /*withStderr=*/true);
    const std::string text = client.readUntil("refused to look up");
    EXPECT_NE(text.find("the service manager refused to look up camres.test@1.0::ITestService/refused: uid " +
                        std::to_string(kNobody) + " may not use this service manager"),
              std::string::npos)
            << text;
    EXPECT_EQ(text.find("is its service running"), std::string::npos) << text;
    EXPECT_EQ(text.find("waiting for"), std::string::npos) << "a refused lookup waited: " << text;
}

// An environment variable a child sets (or, empty, unsets) before it execs.
struct Env {
    const char* name;
    std::string value;
};

// `argv` run as `uid` with `groups` for its supplementary groups (unchanged
// when none are given, and its uid when it is ours already), its stdout and
// stderr read here.
std::unique_ptr<ForkedChild> runAs(uid_t uid, const std::optional<std::vector<gid_t>>& groups,
                                   const std::vector<Env>& env, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return std::make_unique<ForkedChild>(
            [&] {
                if (groups.has_value() && setgroups(groups->size(), groups->data()) != 0) _exit(126);
                if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
                for (const Env& e : env) {
                    if (e.value.empty()) {
                        unsetenv(e.name);
                    } else {
                        setenv(e.name, e.value.c_str(), 1);
                    }
                }
                execv(args[0], args.data());
                _exit(127);
            },
            /*withStderr=*/true);
}

std::unique_ptr<ForkedChild> managerAs(uid_t uid, const std::optional<std::vector<gid_t>>& groups,
                                       const std::vector<Env>& env = {}) {
    return runAs(uid, groups, env, {CAMRES_HWSERVICEMANAGER_PATH, "--ready-fd", "1"});
}

// Everything a child writes until it ends (or the deadline passes).
std::string untilEnd(ForkedChild& child) { return child.readUntil(std::string(1, '\0')); }

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Empties the manager's place in the shared directory: a member's manager may
// not remove what another uid left there.
void clearManagersPlace() {
    unlink((gSharedDir + "/hwservicemanager.lock").c_str());
    unlink((gSharedDir + "/hwservicemanager").c_str());
}

TEST_F(SharedDirTest, OnlyTheUidExpectedToRunTheManagerStartsIt) {
    const std::string nobody = std::to_string(kNobody);
    struct Case {
        const char* what;
        uid_t uid;
        std::vector<gid_t> groups;
        std::string setting;                // CAMRES_MANAGER_UID; empty: unset
        std::vector<std::string> expected;  // in its output
        bool serves;
    };
    const Case cases[] = {
            {"the owner", 0, {}, "", {"ready\n"}, true},
            {"the owner, when the setting names a member",
             0,
             {},
             nobody,
             {"must run as uid 65534, which CAMRES_MANAGER_UID names, not as uid 0: start it as uid 65534"},
             false},
            {"a member, by default",
             kNobody,
             {kSharedGid},
             "",
             {"must run as uid 0, the directory's owner, not as uid 65534", "CAMRES_MANAGER_UID"},
             false},
            {"the owner, when the setting names nobody known",
             0,
             {},
             "camres-no-such-user",
             {"CAMRES_MANAGER_UID=\"camres-no-such-user\" is not a uid or a known user name", "ready\n"},
             true},
            {"the member the setting names", kNobody, {kSharedGid}, nobody, {"ready\n"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearManagersPlace();
        std::unique_ptr<ForkedChild> manager = managerAs(c.uid, c.groups, {{"CAMRES_MANAGER_UID", c.setting}});
        const std::string text = c.serves ? manager->readUntil("ready\n") : untilEnd(*manager);
        for (const std::string& e : c.expected) EXPECT_NE(text.find(e), std::string::npos) << text;
        EXPECT_EQ(text.find("cannot serve") == std::string::npos, c.serves) << text;
        if (c.serves) {
            EXPECT_EQ(ownerOf(gSharedDir + "/hwservicemanager"), c.uid);
            EXPECT_EQ(ownerOf(gSharedDir + "/hwservicemanager.lock"), c.uid);
        }
    }
}

// A member that ran a manager first (here a real manager of uid nobody, told
// by its own setting that it may) holds the lock and listens at the socket.
// The owner's processes refuse it; the owner's manager then takes both back
// while it still runs, and the owner's processes reach that one.
TEST_F(SharedDirTest, AMembersManagerIsRefusedAndItsPlaceTakenBackByTheOwners) {
    const std::string socket = gSharedDir + "/hwservicemanager";
    const std::string lock = socket + ".lock";
    clearManagersPlace();
    std::unique_ptr<ForkedChild> member =
            managerAs(kNobody, std::vector<gid_t>{kSharedGid}, {{"CAMRES_MANAGER_UID", std::to_string(kNobody)}});
    ASSERT_NE(member->readUntil("ready\n").find("ready\n"), std::string::npos);
    ASSERT_EQ(ownerOf(socket), kNobody);
    ASSERT_EQ(ownerOf(lock), kNobody);

    // This process expects the owner, uid 0.
    testing::internal::CaptureStderr();
    sp<IBase> found = ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "x", false, false);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, nullptr);
    EXPECT_NE(refused.find("the service manager at " + socket + " runs as uid 65534 (pid " +
                           std::to_string(member->pid()) + "), not as uid 0, the owner of runtime directory " +
                           gSharedDir),
              std::string::npos)
            << refused;
    EXPECT_NE(refused.find("start hwservicemanager as uid 0"), std::string::npos) << refused;
    EXPECT_NE(refused.find("cannot look up camres.test@1.0::ITestService/x"), std::string::npos) << refused;

    std::unique_ptr<ForkedChild> owner = managerAs(0, std::nullopt);
    const std::string text = owner->readUntil("ready\n");
    ASSERT_NE(text.find("ready\n"), std::string::npos) << text;
    EXPECT_NE(text.find("removed lock file " + lock + " of uid 65534"), std::string::npos) << text;
    EXPECT_NE(text.find("removed socket " + socket + " of uid 65534"), std::string::npos) << text;
    EXPECT_EQ(ownerOf(socket), 0u);
    EXPECT_EQ(ownerOf(lock), 0u);

    sp<::android::hidl::manager::V1_0::IServiceManager> manager = ::android::hardware::defaultServiceManager();
    ASSERT_NE(manager, nullptr);
    size_t entries = 0;
    EXPECT_TRUE(manager->debugDump([&](const auto& all) { entries = all.size(); }).isOk());
    EXPECT_EQ(entries, 0u) << "the owner's own manager, new and empty";
}

// A manager of the uid the setting names, not the directory's owner, may not
// remove another uid's files from the sticky directory: it says whose file
// is in its way and what to do, and leaves it.
TEST_F(SharedDirTest, AMembersManagerRefusesAnotherUidsFileItMayNotRemove) {
    constexpr uid_t kOtherMember = 4251;
    const std::string socket = gSharedDir + "/hwservicemanager";
    struct Case {
        const char* what;
        std::string path;
        const char* kind;
    };
    const Case cases[] = {
            {"the lock file", socket + ".lock", "lock file"},
            {"the socket", socket, "socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearManagersPlace();
        {
            const ::android::UniqueFd fd(open(c.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd.isValid()) << std::strerror(errno);
            ASSERT_EQ(fchown(fd.get(), kOtherMember, kSharedGid), 0);
        }
        std::unique_ptr<ForkedChild> manager =
                managerAs(kNobody, std::vector<gid_t>{kSharedGid}, {{"CAMRES_MANAGER_UID", std::to_string(kNobody)}});
        const std::string text = untilEnd(*manager);
        EXPECT_NE(text.find(std::string(c.kind) + " " + c.path +
                            " belongs to uid 4251, not to uid 65534 that runs the service manager"),
                  std::string::npos)
                << text;
        EXPECT_NE(text.find("remove it as uid 4251, as the directory's owner (uid 0) or as root"), std::string::npos)
                << text;
        EXPECT_EQ(text.find("ready\n"), std::string::npos) << text;
        EXPECT_EQ(ownerOf(c.path), kOtherMember) << "left where it was";
    }
}

// A process holds whoever listens at the manager's socket to the uid it
// expects: the lookup or registration fails at once, not at the end of its
// wait, and the stranger is logged once however often it is met (a lookup
// that waits for the manager tries again at every change of the directory).
TEST_F(SharedDirTest, AProcessRefusesAManagerOfAnotherUidAndSaysSoOnce) {
    const std::string nobody = std::to_string(kNobody);
    struct Case {
        const char* what;
        uid_t managerUid;
        std::vector<gid_t> managerGroups;
        std::string managerSetting;
        std::string clientSetting;  // the client's CAMRES_MANAGER_UID
        const char* mode;           // transport_peer's
        bool managerFirst;
        std::string waitMs;  // CAMRES_SERVICE_WAIT_MS
        std::string expectedUid;
        std::string end;  // the client's last words
    };
    const Case cases[] = {
            {"a member's manager, a lookup expecting the owner",
             kNobody,
             {kSharedGid},
             nobody,
             "",
             "holder",
             true,
             "60000",
             "0",
             "cannot look up camres.test@1.0::ITestService/"},
            // The stranger simulated: the owner runs it, the process is told
            // to expect another uid.
            {"the owner's manager, a registration expecting another uid",
             0,
             {},
             "",
             "4711",
             "serve",
             true,
             "60000",
             "4711, which CAMRES_MANAGER_UID names",
             "register-failed"},
            {"the manager comes while a lookup waits",
             0,
             {},
             "",
             "4711",
             "holder",
             false,
             "4000",
             "4711, which CAMRES_MANAGER_UID names",
             "cannot look up camres.test@1.0::ITestService/"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string instance = "stranger" + std::to_string(++n);
        clearManagersPlace();
        std::unique_ptr<ForkedChild> manager;
        auto bringUpManager = [&] {
            manager = managerAs(c.managerUid, c.managerGroups, {{"CAMRES_MANAGER_UID", c.managerSetting}});
            return manager->readUntil("ready\n").find("ready\n") != std::string::npos;
        };
        if (c.managerFirst) {
            ASSERT_TRUE(bringUpManager());
        }
        std::unique_ptr<ForkedChild> client =
                runAs(0, std::nullopt, {{"CAMRES_MANAGER_UID", c.clientSetting}, {"CAMRES_SERVICE_WAIT_MS", c.waitMs}},
                      {CAMRES_TRANSPORT_PEER_PATH, c.mode, instance});
        if (!c.managerFirst) {
            ASSERT_NE(client->readUntil("waiting for the service manager").find("waiting for the service manager"),
                      std::string::npos);
            ASSERT_TRUE(bringUpManager());
        }
        const std::string text = client->readUntil(c.end);
        ASSERT_NE(text.find(c.end), std::string::npos) << text;
        const std::string found = c.managerUid == 0 ? "0" : nobody;
        const std::string refusal = "the service manager at " + gSharedDir + "/hwservicemanager runs as uid " + found +
                                    " (pid " + std::to_string(manager->pid()) + "), not as uid " + c.expectedUid;
        EXPECT_NE(text.find(refusal), std::string::npos) << text;
        EXPECT_NE(text.find("start hwservicemanager as uid " + c.expectedUid.substr(0, c.expectedUid.find(','))),
                  std::string::npos)
                << text;
        EXPECT_EQ(countOf(text, " E HwBinder: " + refusal), 1u) << text;
        if (c.managerFirst) {
            EXPECT_EQ(text.find("waiting for the service manager"), std::string::npos)
                    << "a refused manager was waited for: " << text;
        }
    }
}

// A private directory, its own for this test: only its owner is there, the
// setting of a shared directory is ignored with a warning, and a manager that
// was killed leaves its lock and socket to the next one as it always did.
TEST(PrivateDirTest, AManagersPlaceIsTakenAsBefore) {
    char tmpl[] = "/tmp/camres-private-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* what;
        std::string setting;  // CAMRES_MANAGER_UID for every process
        const char* warning;  // in the manager's output, or null
    };
    const std::string other = std::to_string(geteuid() == 4711 ? 4712 : 4711);
    const Case cases[] = {
            {"by default", "", nullptr},
            {"with a manager uid of another", other, "is ignored: runtime directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Env> env{
                {"CAMRES_RUNTIME_DIR", dir}, {"CAMRES_RUNTIME_GROUP", ""}, {"CAMRES_MANAGER_UID", c.setting}};
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "the first manager" : "the next one, where the first was killed");
            std::unique_ptr<ForkedChild> manager =
                    runAs(geteuid(), std::nullopt, env, {CAMRES_HWSERVICEMANAGER_PATH, "--ready-fd", "1"});
            const std::string text = manager->readUntil("ready\n");
            ASSERT_NE(text.find("ready\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("removed"), std::string::npos) << "nothing of another uid: " << text;
            if (c.warning != nullptr) {
                EXPECT_NE(text.find(c.warning), std::string::npos) << text;
            }
            std::unique_ptr<ForkedChild> service =
                    runAs(geteuid(), std::nullopt, env, {CAMRES_TRANSPORT_PEER_PATH, "serve", "private"});
            EXPECT_NE(service->readUntil("registered\n").find("registered\n"), std::string::npos);
            EXPECT_EQ(ownerOf(dir + "/hwservicemanager"), geteuid());
            EXPECT_EQ(ownerOf(dir + "/hwservicemanager.lock"), geteuid());
        }  // killed (SIGKILL): socket and lock stay
    }
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace camres::transport_test
