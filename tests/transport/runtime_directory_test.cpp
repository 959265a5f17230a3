// The runtime directory's own checks, on temporary directories: what is made,
// what is refused (and never tightened) with a message that names the path
// and the remedy, the group it may be shared with, who is admitted, the uid
// that runs the manager with its claim on the directory (another uid's files
// in the manager's place taken back), and who is trusted at the manager's
// socket.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utils/UniqueFd.h>

#include "RuntimeDirectory.h"
#include "Transport.h"

namespace android::hardware::details {
namespace {

using testing::HasSubstr;

// Sets (or, with null, unsets) a variable of the environment for its scope.
class ScopedEnv {
  public:
    // Any earlier value is copied into a string before setenv or unsetenv runs, because the
    // pointer from getenv may stop being valid once the environment changes.
    ScopedEnv(const char* name, const char* value) : name(name) {
        if (const char* old = std::getenv(name); old != nullptr) before = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that was not set before is unset again rather than left empty. Scopes on the
        // same variable nest, since they end in reverse order: an inner one puts back the outer
        // one's value, then the outer one puts back what the process started with.
        if (before.has_value()) {
            setenv(name, before->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A copy would restore the variable a second time, possibly after a later scope had changed
    // it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object. The callers here pass string
    // literals.
    const char* name;
    // Nothing held means the variable was unset, which is kept apart from one that was set to an
    // empty string.
    std::optional<std::string> before;
};

// A fresh directory of its own per test, removed with everything in it.
class RuntimeDirectoryTest : public testing::Test {
  protected:
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal. A failed assertion here skips the test body but not TearDown, which then
    // finds `base` still empty.
    void SetUp() override {
        char tmpl[] = "/tmp/camres-rundir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
        base = tmpl;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not turn a passed test into a failed one.
        std::error_code ignored;
        if (!base.empty()) std::filesystem::remove_all(base, ignored);
    }

    std::string base;
};

// lstat looks at a symbolic link itself, not at its target. The result holds the file type as well
// as the permission bits, so it is non-zero for whatever exists, and the tests read 0 as "nothing
// at this path".
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

::testing::AssertionResult makeDir(const std::string& path, mode_t mode) {
    // chmod after mkdir: the umask does not take bits away.
    if (mkdir(path.c_str(), 0700) != 0 || chmod(path.c_str(), mode) != 0) {
        return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// One row of a table of directories to open. `because` may be null only when `expected` is OK,
// since the loops turn it into a matcher for every refused row.
struct Case {
    const char* what;
    // Makes what the case needs under `base`; returns the path to open, or
    // an empty string when it could not (the test fails there).
    std::function<std::string(const std::string& base)> setUp;
    status_t expected;
    const char* because;  // in `why` (with the path) when refused
};

// Gives a path in an existing parent without making anything there, so that opening it has to
// create the directory.
std::string absent(const std::string& base) { return base + "/run"; }
std::string dirWithMode(const std::string& base, mode_t mode) {
    const std::string path = base + "/run";
    return makeDir(path, mode) ? path : "";
}

TEST_F(RuntimeDirectoryTest, APrivateDirectoryIsOursAloneOrRefusedUntouched) {
    // Unset for the whole test, so that a group set in the environment of whoever runs it cannot
    // turn these directories into shared ones.
    const ScopedEnv privateDir("CAMRES_RUNTIME_GROUP", nullptr);
    const Case cases[] = {
            {"absent: made 0700", absent, OK, nullptr},
            {"ours, 0700", [](const std::string& b) { return dirWithMode(b, 0700); }, OK, nullptr},
            {"ours, 0755", [](const std::string& b) { return dirWithMode(b, 0755); }, PERMISSION_DENIED,
             "make it private with `chmod 700 "},
            {"ours, 0770", [](const std::string& b) { return dirWithMode(b, 0770); }, PERMISSION_DENIED,
             "make it private with `chmod 700 "},
            {"ours, 0701", [](const std::string& b) { return dirWithMode(b, 0701); }, PERMISSION_DENIED,
             "make it private with `chmod 700 "},
            {"a symbolic link to a good directory",
             [](const std::string& b) {
                 // The target is a directory that would be accepted under its own name, so the
                 // link is the only reason left for a refusal.
                 const std::string real = dirWithMode(b, 0700), link = b + "/link";
                 return !real.empty() && symlink(real.c_str(), link.c_str()) == 0 ? link : "";
             },
             PERMISSION_DENIED, "is a symbolic link"},
            {"a regular file",
             [](const std::string& b) {
                 const std::string path = b + "/file";
                 // The descriptor is closed when the lambda returns. Only the file left at the
                 // path matters.
                 const UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                 return fd.isValid() ? path : "";
             },
             PERMISSION_DENIED, "exists but is not a directory"},
            {"its parent missing", [](const std::string& b) { return b + "/no/such"; }, -ENOENT,
             "its parent directory must exist"},
            {"a relative path", [](const std::string&) { return std::string("camres-relative-run"); }, BAD_VALUE,
             "is not an absolute path"},
    };
    // Each case gets a numbered parent of its own, because most of them use the same name `run`
    // below it and would otherwise find the directory of the case before.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string caseBase = base + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(caseBase.c_str(), 0700), 0);
        const std::string path = c.setUp(caseBase);
        ASSERT_FALSE(path.empty()) << "setting up: " << std::strerror(errno);
        // 0 when the case leaves the path absent. For the refused cases without a file, such as
        // the missing parent, the comparison at the end then also shows that nothing was made.
        const mode_t modeBefore = modeOf(path);

        RuntimeDirectory dir;
        std::string why;
        EXPECT_EQ(RuntimeDirectory::open(path, &dir, &why), c.expected) << why;
        if (c.expected == OK) {
            EXPECT_EQ(dir.path, path);
            EXPECT_EQ(dir.owner, geteuid());
            EXPECT_FALSE(dir.shared);
            const mode_t mode = modeOf(path);
            EXPECT_TRUE(S_ISDIR(mode));
            // All twelve bits are compared, so a set-gid or sticky bit on a private directory
            // would fail here too, not only access for the group or others.
            EXPECT_EQ(mode & 07777, 0700u);
            // An accepted case must not go on to the checks below: its `because` is null.
            continue;
        }
        EXPECT_THAT(why, HasSubstr(path)) << "names the path";
        EXPECT_THAT(why, HasSubstr(c.because));
        EXPECT_EQ(dir.path, "") << "nothing given back";
        // The file type is part of both values, so this also catches a link or a regular file
        // replaced by a directory.
        EXPECT_EQ(modeOf(path), modeBefore) << "refused, never tightened";
    }
    // A relative path would be resolved against the working directory of the test, outside `base`,
    // so it is looked for there.
    struct stat st {};
    EXPECT_NE(lstat("camres-relative-run", &st), 0) << "nothing made for a relative path";
}

TEST_F(RuntimeDirectoryTest, ASharedDirectoryIsTheGroupsAndSticky) {
    // Our own effective group needs no privilege: directories made under `base` normally belong to
    // it already, which leaves the mode as the only thing that differs between the cases.
    const gid_t gid = getegid();
    const std::string gidText = std::to_string(gid);
    const Case cases[] = {
            {"absent: made 3770", absent, OK, nullptr},
            {"3770", [](const std::string& b) { return dirWithMode(b, 03770); }, OK, nullptr},
            {"1770", [](const std::string& b) { return dirWithMode(b, 01770); }, OK, nullptr},
            {"0770: not sticky", [](const std::string& b) { return dirWithMode(b, 0770); }, PERMISSION_DENIED,
             "it must be 1770 or 3770, sticky"},
            {"0700", [](const std::string& b) { return dirWithMode(b, 0700); }, PERMISSION_DENIED,
             "it must be 1770 or 3770, sticky"},
            {"1777: open to others", [](const std::string& b) { return dirWithMode(b, 01777); }, PERMISSION_DENIED,
             "it must be 1770 or 3770, sticky"},
            {"a symbolic link",
             [](const std::string& b) {
                 // As in the private test, the target alone would pass, so only the link can cause
                 // the refusal.
                 const std::string real = dirWithMode(b, 03770), link = b + "/link";
                 return !real.empty() && symlink(real.c_str(), link.c_str()) == 0 ? link : "";
             },
             PERMISSION_DENIED, "is a symbolic link"},
    };
    // getgrgid returns storage that a later lookup may overwrite, so the name is copied out on the
    // next line. A gid without an entry in the group database gives an empty name, and the pass by
    // name is then skipped.
    const group* entry = getgrgid(gid);
    const std::string groupName = entry != nullptr ? entry->gr_name : "";
    // The group by number and by name alike.
    for (const std::string& setting : {gidText, groupName}) {
        if (setting.empty()) continue;
        SCOPED_TRACE("CAMRES_RUNTIME_GROUP=" + setting);
        const ScopedEnv shared("CAMRES_RUNTIME_GROUP", setting.c_str());
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The setting is part of the name, so the pass by number and the pass by name never
            // meet each other's directories.
            const std::string caseBase = base + "/" + setting + "-" + std::to_string(n++);
            ASSERT_EQ(mkdir(caseBase.c_str(), 0700), 0);
            const std::string path = c.setUp(caseBase);
            ASSERT_FALSE(path.empty()) << "setting up: " << std::strerror(errno);
            const mode_t modeBefore = modeOf(path);

            RuntimeDirectory dir;
            std::string why;
            EXPECT_EQ(RuntimeDirectory::open(path, &dir, &why), c.expected) << why;
            if (c.expected == OK) {
                EXPECT_TRUE(dir.shared);
                EXPECT_EQ(dir.group, gid);
                EXPECT_EQ(dir.owner, geteuid());
                struct stat st {};
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_gid, gid);
                // A directory that was absent must come out as 3770, while one that already
                // existed keeps its own bits: 1770 is accepted and stays 1770, without gaining the
                // set-gid bit.
                EXPECT_EQ(st.st_mode & 07777, modeBefore == 0 ? 03770u : modeBefore & 07777);
                continue;
            }
            EXPECT_THAT(why, HasSubstr(path));
            EXPECT_THAT(why, HasSubstr(c.because));
            EXPECT_EQ(modeOf(path), modeBefore) << "refused, never changed";
        }
    }
    // The remedy of a directory that is not sticky is spelt out.
    const ScopedEnv shared("CAMRES_RUNTIME_GROUP", gidText.c_str());
    // The mode is right apart from the missing sticky bit. The table above only checks the general
    // wording; here the whole command has to appear, with the path filled in, ready to be pasted.
    const std::string path = base + "/plain";
    ASSERT_TRUE(makeDir(path, 0770));
    RuntimeDirectory dir;
    std::string why;
    EXPECT_EQ(RuntimeDirectory::open(path, &dir, &why), PERMISSION_DENIED);
    EXPECT_THAT(why, HasSubstr("`chmod 3770 " + path + "`"));
}

// Only root can give a directory to another uid or group.
TEST_F(RuntimeDirectoryTest, ADirectoryOfAnotherUidOrGroupIsRefused) {
    // chown to another owner needs root, so for an ordinary user the test is skipped and not
    // failed.
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    // With 65534 as our own group, the "shared" row would describe a directory of the right group,
    // and the refusal it expects would not come.
    if (getegid() == kNogroup) GTEST_SKIP() << "our own group is the other group";
    struct Owned {
        const char* what;
        const char* group;  // CAMRES_RUNTIME_GROUP; null: private
        mode_t mode;
        uid_t uid;
        gid_t gid;
        const char* because;
    };
    const std::string ownGid = std::to_string(getegid());
    // Each row changes one id only: -1 tells chown to leave the other as it is. The first
    // directory has the right mode and the wrong owner, the second the right owner and mode and
    // the wrong group.
    const Owned cases[] = {
            {"private, 0700 of another uid", nullptr, 0700, kNobody, static_cast<gid_t>(-1), "belongs to uid 65534"},
            {"shared, 3770 of another group", ownGid.c_str(), 03770, static_cast<uid_t>(-1), kNogroup,
             "belongs to group 65534"},
    };
    int n = 0;
    for (const Owned& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv group("CAMRES_RUNTIME_GROUP", c.group);
        const std::string path = base + "/" + std::to_string(n++);
        ASSERT_TRUE(makeDir(path, c.mode));
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0) << std::strerror(errno);
        // chown takes the set-gid bit away: give it back.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        RuntimeDirectory dir;
        std::string why;
        EXPECT_EQ(RuntimeDirectory::open(path, &dir, &why), PERMISSION_DENIED);
        EXPECT_THAT(why, HasSubstr(path));
        EXPECT_THAT(why, HasSubstr(c.because));
        // Compared with the mode of the row, since that was set last, just before the call.
        EXPECT_EQ(modeOf(path) & 07777, c.mode);
    }
}

TEST_F(RuntimeDirectoryTest, AGroupSettingThatNamesNoGroupIsRefused) {
    struct Setting {
        const char* value;
        const char* because;
    };
    // The three values fail in different ways: a name that no group has; 4294967295, which fits in
    // 32 bits but equals (gid_t)-1, the value chown takes as "no change"; and a number too large
    // even for 64 bits, which is reported as an unknown name.
    const Setting settings[] = {
            {"camres-no-such-group", "names no known group \"camres-no-such-group\""},
            {"4294967295", "CAMRES_RUNTIME_GROUP=4294967295 is not a gid"},
            {"99999999999999999999", "names no known group"},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.value);
        const ScopedEnv shared("CAMRES_RUNTIME_GROUP", s.value);
        // The same path serves every setting because none of them may create it. The open with an
        // empty setting at the end then starts from an absent directory.
        const std::string path = base + "/run";
        RuntimeDirectory dir;
        std::string why;
        EXPECT_EQ(RuntimeDirectory::open(path, &dir, &why), BAD_VALUE);
        EXPECT_THAT(why, HasSubstr(s.because));
        EXPECT_EQ(modeOf(path), 0u) << "nothing made";
    }
    // Empty is the same as unset: private.
    const ScopedEnv empty("CAMRES_RUNTIME_GROUP", "");
    RuntimeDirectory dir;
    std::string why;
    ASSERT_EQ(RuntimeDirectory::open(base + "/run", &dir, &why), OK) << why;
    EXPECT_FALSE(dir.shared);
    EXPECT_EQ(modeOf(base + "/run") & 07777, 0700u);
}

// A gid this process is not a member of, if one can be found.
std::optional<gid_t> foreignGid() {
    // The first call only counts the groups, and max turns a failure (-1) into 0. The extra
    // element keeps the size above zero, because a size of 0 in the second call would count again
    // instead of filling the list. With 3 groups the vector has 4 places and is cut back to 3.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // POSIX leaves open whether getgroups lists the effective group, so it is added by hand,
    // together with the real one. Duplicates do no harm to the search.
    groups.push_back(getegid());
    groups.push_back(getgid());
    // The first candidate not in the list is taken, so a process in group 65534 gets 54321. With
    // all of them taken the result is empty, and the caller fails its assertion instead of testing
    // with a group it belongs to.
    for (gid_t candidate : {gid_t{65534}, gid_t{54321}, gid_t{4242}}) {
        if (std::find(groups.begin(), groups.end(), candidate) == groups.end()) return candidate;
    }
    return std::nullopt;
}

TEST_F(RuntimeDirectoryTest, APrivateDirectoryAdmitsEveryoneAndASharedOneOnlyItsOwnersAndMembers) {
    // The peer at the other end of this pair is this process: its
    // credentials are ours.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd a(fds[0]), b(fds[1]);
    const std::optional<gid_t> foreign = foreignGid();
    ASSERT_TRUE(foreign.has_value());
    // Both made-up uids step aside if the test happens to run as one of them, so that stranger,
    // owner and our own uid are three different values.
    const uid_t stranger = geteuid() == 4711 ? 4712 : 4711;
    const uid_t owner = geteuid() == 5711 ? 5712 : 5711;

    struct Case {
        const char* what;
        bool shared;
        gid_t group;
        // Passed to admits beside the socket, whose real credentials stay ours. A claimed stranger
        // can therefore still be admitted through the group of the process at the other end, which
        // is what the last row checks.
        uid_t claimedUid;
        bool admitted;
    };
    const Case cases[] = {
            {"private: a stranger (the mode keeps others out)", false, *foreign, stranger, true},
            {"shared: the owner", true, *foreign, owner, true},
            {"shared: our own uid", true, *foreign, geteuid(), true},
            {"shared: a stranger not in the group", true, *foreign, stranger, false},
            {"shared: a stranger in the group, by its credentials", true, getegid(), stranger, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled in by hand and not opened, so that it can have an owner and a group that only
        // root could give to a real directory.
        RuntimeDirectory dir;
        dir.path = base;
        dir.owner = owner;
        dir.shared = c.shared;
        dir.group = c.group;
        EXPECT_EQ(dir.admits(a.get(), c.claimedUid), c.admitted);
    }
}

TEST_F(RuntimeDirectoryTest, ASharedSocketIsOpenedToTheGroupAndAPrivateOneLeftAlone) {
    const std::string socketPath = base + "/sock";
    {
        // A regular file stands in for the socket: what is checked is the mode and group at a
        // path, and nobody connects. The fchmod fixes the starting mode whatever the umask is.
        const UniqueFd fd(::open(socketPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.isValid());
        ASSERT_EQ(fchmod(fd.get(), 0600), 0);
    }
    RuntimeDirectory privateDir;
    privateDir.path = base;
    std::string why;
    EXPECT_EQ(privateDir.shareSocket(socketPath, &why), OK) << why;
    EXPECT_EQ(modeOf(socketPath) & 07777, 0600u);

    // The same path is used again, so the change from 0600 to 0660 can only come from `shared` and
    // `group`.
    RuntimeDirectory sharedDir = privateDir;
    sharedDir.shared = true;
    sharedDir.group = getegid();
    EXPECT_EQ(sharedDir.shareSocket(socketPath, &why), OK) << why;
    struct stat st {};
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());

    const std::string missing = base + "/gone";
    // A failed system call comes back as the negative errno, with the path in the message.
    EXPECT_EQ(sharedDir.shareSocket(missing, &why), -ENOENT);
    EXPECT_THAT(why, HasSubstr(missing));
}

TEST_F(RuntimeDirectoryTest, OneManagerClaimsTheDirectoryAtATime) {
    RuntimeDirectory dir;
    std::string why;
    ASSERT_EQ(RuntimeDirectory::open(base + "/run", &dir, &why), OK) << why;
    const std::string socketPath = dir.path + "/manager";

    // The claim lasts as long as this descriptor is open, so it has to outlive the refused
    // attempts below.
    UniqueFd first;
    ASSERT_EQ(dir.claimManagerLock(socketPath, &first, &why), OK) << why;
    EXPECT_TRUE(first.isValid());
    EXPECT_EQ(modeOf(socketPath + ".lock") & 07777, 0600u);

    // Tried twice to show that a refused claim leaves the first one intact. The rival is in the
    // same process, which works for locks tied to an open file, as flock's are; fcntl record locks
    // belong to the process and would not conflict here.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        UniqueFd second;
        why.clear();
        EXPECT_EQ(dir.claimManagerLock(socketPath, &second, &why), ALREADY_EXISTS);
        EXPECT_FALSE(second.isValid()) << "no lock held for a refused claim";
        EXPECT_THAT(why, HasSubstr("already serves " + dir.path));
    }
    // Another directory's manager is not in the way.
    RuntimeDirectory other;
    ASSERT_EQ(RuntimeDirectory::open(base + "/other", &other, &why), OK) << why;
    UniqueFd elsewhere;
    EXPECT_EQ(other.claimManagerLock(other.path + "/manager", &elsewhere, &why), OK) << why;

    // Closing the descriptor is all it takes to give up the claim. The lock file is not removed
    // here, and the next claim has to succeed with it in place.
    first.reset();
    UniqueFd next;
    EXPECT_EQ(dir.claimManagerLock(socketPath, &next, &why), OK) << why;
    EXPECT_TRUE(next.isValid());

    // A lock file that is a symbolic link is not followed.
    const std::string linked = dir.path + "/linked";
    // The link dangles, so following it while creating the lock file would make `elsewhere`. The
    // link is our own and is refused; the test with the squatter's files expects another uid's
    // link to be removed instead.
    ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (linked + ".lock").c_str()), 0);
    UniqueFd viaLink;
    EXPECT_EQ(dir.claimManagerLock(linked, &viaLink, &why), -ELOOP);
    EXPECT_THAT(why, HasSubstr(linked + ".lock"));
    EXPECT_EQ(modeOf(base + "/elsewhere"), 0u) << "nothing made where the link points";
}

// How often `needle` occurs in `text`.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search goes on after the end of each match, so overlapping ones count once: "aa" occurs
    // twice in "aaaa". The needle must not be empty, or the position would never advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST_F(RuntimeDirectoryTest, TheManagersUidIsTheOwnersUnlessASharedDirectoryNamesAnother) {
    const uid_t self = geteuid();
    const uid_t other = self == 4711 ? 4712 : 4711;
    const std::string otherText = std::to_string(other);
    // A user name that names another uid than ours, when the system has one.
    std::string otherName;
    uid_t otherNamed = 0;
    // The entry lives in storage that later lookups may overwrite, so name and uid are copied. If
    // the user is missing or is ourselves, `otherName` stays empty and its row is skipped.
    if (const passwd* entry = getpwnam("nobody"); entry != nullptr && entry->pw_uid != self) {
        otherName = entry->pw_name;
        otherNamed = entry->pw_uid;
    }
    const std::string gid = std::to_string(getegid());
    struct Setting {
        const char* what;
        bool shared;
        std::string value;  // CAMRES_MANAGER_UID; empty: unset
        uid_t expected;
        const char* warning;  // logged, or null: nothing
    };
    // A private directory keeps our own uid whatever the setting says, with a warning only if the
    // setting names another. In a shared one a value that cannot be used falls back to our own uid
    // with a warning, and the open still succeeds.
    const std::vector<Setting> settings = {
            {"private, unset", false, "", self, nullptr},
            {"private, another uid: ignored", false, otherText, self, "is ignored: runtime directory"},
            {"private, our own uid", false, std::to_string(self), self, nullptr},
            {"shared, unset", true, "", self, nullptr},
            {"shared, another uid", true, otherText, other, nullptr},
            {"shared, a user name", true, otherName, otherNamed, nullptr},
            {"shared, an unknown user", true, "camres-no-such-user", self, "is not a uid or a known user name"},
            {"shared, not a uid", true, "4294967295", self, "is not a uid or a known user name"},
            {"shared, a negative number", true, "-5", self, "is not a uid or a known user name"},
    };
    int n = 0;
    for (const Setting& c : settings) {
        // An empty value would unset the variable below and repeat the "unset" case with the wrong
        // expectation.
        if (c.what == std::string("shared, a user name") && otherName.empty()) continue;
        SCOPED_TRACE(c.what);
        const ScopedEnv group("CAMRES_RUNTIME_GROUP", c.shared ? gid.c_str() : nullptr);
        const ScopedEnv setting("CAMRES_MANAGER_UID", c.value.empty() ? nullptr : c.value.c_str());
        const std::string path = base + "/" + std::to_string(n++);
        RuntimeDirectory dir;
        std::string why;
        // Only the open is captured. The captured text is fetched before the first ASSERT, because
        // an early return would otherwise leave stderr redirected for the tests that follow.
        testing::internal::CaptureStderr();
        const status_t opened = RuntimeDirectory::open(path, &dir, &why);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(opened, OK) << why;
        EXPECT_EQ(dir.managerUid, c.expected);
        // The flag says that another uid was really chosen, not that the variable exists: naming
        // our own uid, an ignored value and an unusable one all leave it false.
        EXPECT_EQ(dir.managerUidSet, c.expected != self);
        if (c.warning != nullptr) {
            EXPECT_THAT(log, HasSubstr(c.warning));
            EXPECT_THAT(log, HasSubstr("CAMRES_MANAGER_UID"));
        } else {
            EXPECT_EQ(log, "");
        }

        // The expected uid may serve; anyone else is told who may, and why.
        EXPECT_EQ(dir.refusesManager(c.expected), "");
        // Whichever of the two uids is not the expected one: with `other` expected we are the
        // stranger ourselves, otherwise `other` is.
        const uid_t stranger = c.expected == other ? self : other;
        const std::string refused = dir.refusesManager(stranger);
        EXPECT_THAT(refused, HasSubstr(path));
        EXPECT_THAT(refused, HasSubstr("uid " + std::to_string(c.expected)));
        EXPECT_THAT(refused, HasSubstr("not as uid " + std::to_string(stranger)));
        // The variable is a remedy only in a shared directory, since a private one ignores it.
        if (c.shared) {
            EXPECT_THAT(refused, HasSubstr("CAMRES_MANAGER_UID"));
        }
    }
}

// Makes at `path` a file of the kind `kind` names, given to `uid`.
::testing::AssertionResult makeForeign(const std::string& path, const std::string& kind, uid_t uid) {
    // Stays -1 for a kind not listed here, so a misspelt one in a table fails the setup instead of
    // passing for a file that was made.
    int rc = -1;
    if (kind == "file") {
        const UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        rc = fd.isValid() ? 0 : -1;
    } else if (kind == "fifo") {
        rc = mkfifo(path.c_str(), 0600);
    } else if (kind == "directory") {
        rc = mkdir(path.c_str(), 0700);
    } else if (kind == "link") {
        rc = symlink("/nonexistent/camres-target", path.c_str());
    } else if (kind == "socket") {
        // Closed on return, but the socket file stays in the file system, just as after a process
        // that ended without unlinking it.
        const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path as long as the array is refused too: the copy brings no terminator of its own and
        // relies on at least one zero byte left from the initialised address.
        if (path.size() >= sizeof(addr.sun_path)) return ::testing::AssertionFailure() << path << " too long";
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        rc = fd.isValid() ? bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) : -1;
    }
    // lchown changes a link itself, where chown would follow it to a target that does not exist.
    // The group is left alone with -1.
    if (rc != 0 || lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        return ::testing::AssertionFailure() << kind << " " << path << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// Only root can give a file to another uid.
TEST_F(RuntimeDirectoryTest, AnotherUidsLockFileOrSocketInTheManagersPlaceIsTakenBack) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another uid";
    constexpr uid_t kSquatter = 4711;
    const std::string gid = std::to_string(getegid());
    struct Case {
        const char* what;
        bool shared;
        const char* lockKind;    // what is at the lock's path; null: nothing
        const char* socketKind;  // what is at the socket's path; null: nothing
        bool lockHeld;           // the squatter holds an flock on its lock file
    };
    // The rows cover each file alone and both together, and kinds that cannot be what their name
    // promises, such as a fifo as the lock or a directory as the socket. These have to be removed
    // as well, not opened or waited on.
    const Case cases[] = {
            {"private: a held lock file and a socket", false, "file", "socket", true},
            {"shared: a held lock file and a socket", true, "file", "socket", true},
            {"shared: a lock file alone", true, "file", nullptr, false},
            {"shared: a socket alone", true, nullptr, "socket", false},
            {"shared: a fifo and a regular file", true, "fifo", "file", false},
            {"shared: a link and a directory", true, "link", "directory", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv group("CAMRES_RUNTIME_GROUP", c.shared ? gid.c_str() : nullptr);
        const ScopedEnv setting("CAMRES_MANAGER_UID", nullptr);
        RuntimeDirectory dir;
        std::string why;
        ASSERT_EQ(RuntimeDirectory::open(base + "/" + std::to_string(n++), &dir, &why), OK) << why;
        const std::string socketPath = dir.path + "/manager";
        const std::string lockPath = socketPath + ".lock";
        UniqueFd squatterLock;
        if (c.lockKind != nullptr) {
            ASSERT_TRUE(makeForeign(lockPath, c.lockKind, kSquatter));
            if (c.lockHeld) {
                // Held until the end of the case, so the claim must succeed while this lock
                // exists. It can, because an flock belongs to the file and not to its name: once a
                // new file is at the path, the old lock stands in nobody's way.
                squatterLock.reset(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
                ASSERT_TRUE(squatterLock.isValid());
                ASSERT_EQ(flock(squatterLock.get(), LOCK_EX | LOCK_NB), 0);
            }
        }
        if (c.socketKind != nullptr) {
            ASSERT_TRUE(makeForeign(socketPath, c.socketKind, kSquatter));
        }

        testing::internal::CaptureStderr();
        UniqueFd lock;
        const status_t claimed = dir.claimManagerLock(socketPath, &lock, &why);
        // The socket is cleared only after the claim, since holding the lock is what shows that no
        // other manager of ours is serving there. The results are checked after the capture has
        // ended, so that a failure does not leave stderr redirected.
        const status_t cleared = claimed == OK ? dir.clearManagerSocket(socketPath, &why) : claimed;
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(claimed, OK) << why;
        ASSERT_EQ(cleared, OK) << why;

        // The lock held is ours, and it is the file at the lock's path.
        struct stat held {
        }, atPath{};
        // The descriptor and the path are examined separately. If they were different files, a
        // second manager would open and lock the one at the path, and both would believe the
        // directory theirs.
        ASSERT_EQ(fstat(lock.get(), &held), 0);
        ASSERT_EQ(lstat(lockPath.c_str(), &atPath), 0);
        EXPECT_EQ(held.st_uid, geteuid());
        EXPECT_TRUE(S_ISREG(atPath.st_mode));
        EXPECT_EQ(held.st_ino, atPath.st_ino);
        EXPECT_EQ(modeOf(socketPath), 0u) << "the socket's place is free";
        // Each file taken back is said, with its owner.
        EXPECT_EQ(countOf(log, " of uid " + std::to_string(kSquatter) + ", which"),
                  (c.lockKind != nullptr ? 1u : 0u) + (c.socketKind != nullptr ? 1u : 0u))
                << log;
        // The message names the role of the path, not the kind of file found: a fifo or a link at
        // the lock's place is still reported as a lock file, and a directory at the other place as
        // a socket.
        if (c.lockKind != nullptr) {
            EXPECT_THAT(log, HasSubstr("removed lock file " + lockPath));
        }
        if (c.socketKind != nullptr) {
            EXPECT_THAT(log, HasSubstr("removed socket " + socketPath));
        }

        // A second manager still finds the directory claimed.
        UniqueFd second;
        // The lock file now belongs to us and is held, so this claim has to be refused and must
        // not take the file for one more leftover.
        EXPECT_EQ(dir.claimManagerLock(socketPath, &second, &why), ALREADY_EXISTS);
    }
}

TEST_F(RuntimeDirectoryTest, OurOwnSocketLeftBehindGoesAndNothingIsNoObstacle) {
    RuntimeDirectory dir;
    std::string why;
    ASSERT_EQ(RuntimeDirectory::open(base + "/run", &dir, &why), OK) << why;
    const std::string socketPath = dir.path + "/manager";
    // Nothing is at the path yet, and clearing it must still succeed: this is the ordinary first
    // start.
    EXPECT_EQ(dir.clearManagerSocket(socketPath, &why), OK) << why;
    // Given to our own uid, so the helper needs no root here. Files of our own go silently, in
    // contrast to the squatter's, each of which is reported.
    ASSERT_TRUE(makeForeign(socketPath, "socket", geteuid()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(dir.clearManagerSocket(socketPath, &why), OK) << why;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing to say of our own";
    EXPECT_EQ(modeOf(socketPath), 0u);
}

TEST_F(RuntimeDirectoryTest, OnlyTheExpectedUidIsTrustedAtTheManagersSocket) {
    // The temporary string lives until the end of the full expression and setenv copies the value,
    // so nothing dangles. The directory has to be shared, because a private one would ignore the
    // manager's uid set below.
    const ScopedEnv group("CAMRES_RUNTIME_GROUP", std::to_string(getegid()).c_str());
    const uid_t expected = geteuid() == 4711 ? 4712 : 4711;
    const ScopedEnv setting("CAMRES_MANAGER_UID", std::to_string(expected).c_str());
    RuntimeDirectory dir;
    std::string why;
    ASSERT_EQ(RuntimeDirectory::open(base + "/run", &dir, &why), OK) << why;
    // Needed before trustsListener is asked: that function gets only the directory's path, not the
    // object that holds the expected uid.
    expectManager(dir);
    const std::string socket = dir.path + "/" + kServiceManagerName;
    const std::string found = std::to_string(geteuid());
    const std::string want = std::to_string(expected);

    struct Case {
        const char* what;
        std::string name;
        bool known;
        pid_t pid;
        uid_t uid;
        bool trusted;
    };
    // The uid matters only for the manager's own name; another process's socket passes with any.
    // The last row has uid 0 because nothing is known, and this must not be read as root's
    // credentials.
    const Case cases[] = {
            {"the expected uid", kServiceManagerName, true, 100, expected, true},
            {"another process's socket, of any uid", "p100-0123", true, 100, geteuid(), true},
            {"the manager's socket, another uid", kServiceManagerName, true, 100, geteuid(), false},
            {"the manager's socket, no credentials", kServiceManagerName, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        why.clear();
        EXPECT_EQ(trustsListener(dir.path, c.name, c.known, c.pid, c.uid, &why), c.trusted);
        if (c.trusted) {
            EXPECT_EQ(why, "");
            continue;
        }
        EXPECT_THAT(why, HasSubstr(socket));
        EXPECT_THAT(why, HasSubstr("uid " + want));
        // Without credentials there is no uid or pid to report. With them, the message offers both
        // ways out: start the manager as the expected uid, or set the variable to the uid it was
        // found with.
        if (c.known) {
            EXPECT_THAT(why, HasSubstr("runs as uid " + found + " (pid 100), not as uid " + want));
            EXPECT_THAT(why, HasSubstr("start hwservicemanager as uid " + want));
            EXPECT_THAT(why, HasSubstr("CAMRES_MANAGER_UID=" + found));
        }
    }

    // Told once for each process found there, however often it is met.
    const std::string marker = "runs as uid " + found + " (pid ";
    testing::internal::CaptureStderr();
    // Called without `why`, so the report goes to stderr. Ten refusals about two pids must leave
    // two reports, one each. Pid 100 from the table above is not used again, so these two are new
    // here.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(trustsListener(dir.path, kServiceManagerName, true, 200, geteuid()));
        EXPECT_FALSE(trustsListener(dir.path, kServiceManagerName, true, 201, geteuid()));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(log, marker), 2u) << log;
    EXPECT_EQ(countOf(log, marker + "200)"), 1u) << log;
    EXPECT_EQ(countOf(log, marker + "201)"), 1u) << log;

    // Our own uid expected: our own credentials pass.
    const ScopedEnv ours("CAMRES_MANAGER_UID", nullptr);
    // A second directory with an expectation of its own. With the variable unset it falls back to
    // our uid, the very one refused for the first directory.
    RuntimeDirectory own;
    ASSERT_EQ(RuntimeDirectory::open(base + "/own", &own, &why), OK) << why;
    expectManager(own);
    EXPECT_TRUE(trustsListener(own.path, kServiceManagerName, true, 300, geteuid()));
}

// The closing dash keeps one pid from being a prefix of another: "p1-" does not match a name that
// starts with "p12-".
TEST(ProcessNameTest, IsThePidBetweenPAndADash) {
    EXPECT_EQ(processName(1), "p1-");
    EXPECT_EQ(processName(4194304), "p4194304-");
    EXPECT_EQ(processName(getpid()), "p" + std::to_string(getpid()) + "-");
}

TEST(ProcessNameTest, APidIsReadOnlyFromAProcessName) {
    // 0 stands for "no pid in this name", so "p0-y" gives the same answer as a malformed one. The
    // dash is required, as "p12" shows, with nothing but digits before it. 99999999999 does not
    // fit a 32-bit pid_t and must give 0, not a wrapped number that could be some other process.
    const std::pair<const char*, pid_t> cases[] = {
            {"p1234-0123456789abcdef", 1234},
            {"p7-x", 7},
            {"hwservicemanager", 0},
            {"p-12", 0},
            {"p12", 0},
            {"p1x2-y", 0},
            {"q12-y", 0},
            {"p0-y", 0},
            {"p99999999999-y", 0},
            {"", 0},
    };
    for (const auto& [name, pid] : cases) EXPECT_EQ(pidOfName(name), pid) << name;
}

}  // namespace
}  // namespace android::hardware::details
