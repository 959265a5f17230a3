// A runtime directory shared with a group (CAMRES_RUNTIME_GROUP): processes
// of other uids that are members of the group reach the manager, which then
// takes from each what the policy gives its uid; a uid outside the group is
// kept out by the directory and, were it to get past file modes, by the
// manager's check of its socket credentials. Running as another uid needs
// root; without it every test here is skipped.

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
             "must run as the owner of runtime directory"},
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

}  // namespace
}  // namespace camres::transport_test
