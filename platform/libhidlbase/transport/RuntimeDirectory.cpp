#define LOG_TAG "HwBinder"

#include "RuntimeDirectory.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <log/log.h>
#include <utils/ParseInt.h>
#include <utils/Settings.h>

#include "Transport.h"

namespace android::hardware::details {

namespace {

std::string modeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// The group the runtime directory is shared with: CAMRES_RUNTIME_GROUP, a
// group name or gid. Unset or empty: the directory is private to its owner.
status_t runtimeGroup(bool* shared, gid_t* gid, std::string* why) {
    *shared = false;
    const std::optional<std::string_view> setting = settingText("CAMRES_RUNTIME_GROUP");
    if (!setting) return OK;
    const char* v = setting->data();  // the environment's own string: terminated
    const char* end = v + setting->size();
    unsigned long long number = 0;
    const auto [at, ec] = std::from_chars(v, end, number);
    if (ec == std::errc() && at == end) {
        if (number >= static_cast<gid_t>(-1)) {
            *why = "CAMRES_RUNTIME_GROUP=" + std::string(v) + " is not a gid";
            return BAD_VALUE;
        }
        *gid = static_cast<gid_t>(number);
    } else {
        group entry{};
        group* found = nullptr;
        std::vector<char> buf(4096);
        while (getgrnam_r(v, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
        }
        if (found == nullptr) {
            *why = "CAMRES_RUNTIME_GROUP names no known group \"" + std::string(v) + "\": give a group name or gid";
            return BAD_VALUE;
        }
        *gid = entry.gr_gid;
    }
    *shared = true;
    return OK;
}

// CAMRES_MANAGER_UID: the uid, by number or user name, that runs the manager
// of a shared directory. Unset, empty or bad: none (the owner runs it).
std::optional<uid_t> managerUidSetting() {
    const std::optional<std::string_view> setting = settingText("CAMRES_MANAGER_UID");
    if (!setting) return std::nullopt;
    const char* v = setting->data();  // the environment's own string: terminated
    const char* end = v + setting->size();
    unsigned long long number = 0;
    const auto [at, ec] = std::from_chars(v, end, number);
    if (ec == std::errc() && at == end) {
        if (number < static_cast<uid_t>(-1)) return static_cast<uid_t>(number);
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buf(4096);
        while (getpwnam_r(v, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
        }
        if (found != nullptr) return entry.pw_uid;
    }
    // Each opening of a directory says it: the setting may change between them.
    ALOGW("%s", settingRefusal("CAMRES_MANAGER_UID", v, "a uid or a known user name",
                               "the runtime directory's owner as the service manager's uid")
                        .c_str());
    return std::nullopt;
}

bool selfInGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the process at the other end of `fd` is a member of `gid`, by its
// credentials as they were when it connected (it cannot shed or borrow a
// group afterwards).
bool peerInGroup(int fd, gid_t gid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            const auto end = groups.begin() + static_cast<std::ptrdiff_t>(len / sizeof(gid_t));
            return std::find(groups.begin(), end, gid) != end;
        }
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return false;
}

// The directory exists, is a directory of ours and nobody else can enter it.
// A directory that others may enter is refused, not tightened: whoever made
// it so meant something by it, and every socket in it would be open to them.
// Shared with a group (`shared`), it is instead the group's: group `gid`,
// mode 1770 or 3770, and ours or we are a member. The sticky bit keeps a
// member from removing another's socket, above all the manager's, and
// listening in its place.
// On failure `why` says what is wrong with which path and what to do.
status_t prepareRuntimeDir(const std::string& dir, bool shared, gid_t gid, uid_t* owner, std::string* why) {
    static const char kUseOwn[] = "set CAMRES_RUNTIME_DIR to a private directory of your own";
    if (dir.empty() || dir[0] != '/') {
        *why = "runtime directory \"" + dir + "\" is not an absolute path: " + kUseOwn;
        return BAD_VALUE;
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
        // Made here: shared from the start, before any socket is in it.
        if (shared && (chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0 || chmod(dir.c_str(), 03770) != 0)) {
            const int err = errno;
            *why = "cannot give runtime directory " + dir + " to group " + std::to_string(gid) + ": " +
                   std::strerror(err) + " (CAMRES_RUNTIME_GROUP)";
            return -err;
        }
    } else if (errno != EEXIST) {
        const int err = errno;
        *why = "cannot create runtime directory " + dir + ": " + std::strerror(err) +
               (err == ENOENT ? " (its parent directory must exist)" : "");
        return -err;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        *why = "cannot inspect runtime directory " + dir + ": " + std::strerror(err);
        return -err;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = "runtime directory " + dir + " is a symbolic link: give the directory's real path";
        return PERMISSION_DENIED;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "runtime directory " + dir + " exists but is not a directory: remove it, or " + kUseOwn;
        return PERMISSION_DENIED;
    }
    if (shared) {
        const std::string group = std::to_string(gid);
        if (st.st_gid != gid) {
            *why = "runtime directory " + dir + " belongs to group " + std::to_string(st.st_gid) +
                   ", not to the group it is shared with (CAMRES_RUNTIME_GROUP): `chgrp " + group + " " + dir + "`";
            return PERMISSION_DENIED;
        }
        if ((st.st_mode & 01777) != 01770) {
            *why = "runtime directory " + dir + " has mode " + modeText(st.st_mode) + "; shared with group " + group +
                   " (CAMRES_RUNTIME_GROUP) it must be 1770 or 3770, sticky so that members cannot remove each "
                   "other's sockets: `chmod 3770 " +
                   dir + "`";
            return PERMISSION_DENIED;
        }
        if (st.st_uid != geteuid() && !selfInGroup(gid)) {
            *why = "runtime directory " + dir + " is shared with group " + group + ", and uid " +
                   std::to_string(geteuid()) + " neither owns it nor is a member of that group: join the group, or " +
                   kUseOwn;
            return PERMISSION_DENIED;
        }
        *owner = st.st_uid;
        return OK;
    }
    if (st.st_uid != geteuid()) {
        *why = "runtime directory " + dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
               std::to_string(geteuid()) + ": " + kUseOwn;
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & 077) != 0) {
        *why = "runtime directory " + dir + " has mode " + modeText(st.st_mode) +
               ", so other users could reach every service in it: make it private with `chmod 700 " + dir + "`, or " +
               kUseOwn;
        return PERMISSION_DENIED;
    }
    *owner = st.st_uid;
    return OK;
}

}  // namespace

status_t RuntimeDirectory::open(const std::string& path, RuntimeDirectory* out, std::string* why) {
    RuntimeDirectory d;
    d.path = path;
    if (status_t err = runtimeGroup(&d.shared, &d.group, why); err != OK) return err;
    if (status_t err = prepareRuntimeDir(d.path, d.shared, d.group, &d.owner, why); err != OK) return err;
    d.managerUid = d.owner;
    if (const std::optional<uid_t> uid = managerUidSetting(); uid.has_value() && *uid != d.owner) {
        if (d.shared) {
            d.managerUid = *uid;
            d.managerUidSet = true;
        } else {
            // Nobody else can enter a private directory, let alone serve in it.
            ALOGW("CAMRES_MANAGER_UID=%u is ignored: runtime directory %s is private to uid %u, who runs its "
                  "service manager (the setting is for a directory shared with a group, CAMRES_RUNTIME_GROUP)",
                  *uid, d.path.c_str(), d.owner);
        }
    }
    *out = std::move(d);
    return OK;
}

bool RuntimeDirectory::admits(int fd, uid_t uid) const {
    return !shared || uid == owner || uid == geteuid() || peerInGroup(fd, group);
}

status_t RuntimeDirectory::shareSocket(const std::string& socketPath, std::string* why) const {
    if (!shared) return OK;
    if (chown(socketPath.c_str(), static_cast<uid_t>(-1), group) == 0 && chmod(socketPath.c_str(), 0660) == 0) {
        return OK;
    }
    const int err = errno;
    *why = "cannot open " + socketPath + " to group " + std::to_string(group) + ": " + std::strerror(err);
    return -err;
}

std::string RuntimeDirectory::refusesManager(uid_t uid) const {
    if (uid == managerUid) return {};
    const std::string expected = std::to_string(managerUid);
    if (!shared) {
        return "the service manager must run as the owner of runtime directory " + path + " (uid " + expected +
               "), not as uid " + std::to_string(uid);
    }
    return "the service manager of runtime directory " + path + " must run as uid " + expected +
           (managerUidSet ? ", which CAMRES_MANAGER_UID names," : ", the directory's owner,") + " not as uid " +
           std::to_string(uid) + ": start it as uid " + expected + ", or name the uid that runs it with " +
           "CAMRES_MANAGER_UID, the same for every process of the system";
}

namespace {

// A file in our way can come back (its maker is still at work): we look
// this many times, then give up and say who keeps making it.
constexpr int kTakeBackAttempts = 4;

std::string uidText(uid_t uid) { return "uid " + std::to_string(uid); }

}  // namespace

status_t RuntimeDirectory::takeBack(const std::string& filePath, const char* what, const struct stat& seen,
                                    std::string* why) const {
    struct stat now {};
    if (lstat(filePath.c_str(), &now) != 0) return errno == ENOENT ? OK : -errno;
    // Only the file we judged: one that took its place is judged anew.
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return OK;
    const int rc = S_ISDIR(now.st_mode) ? rmdir(filePath.c_str()) : unlink(filePath.c_str());
    if (rc == 0 || errno == ENOENT) {
        ALOGW("removed %s %s of uid %u, which the service manager of %s (uid %u) makes its own: a process of uid %u "
              "was there first",
              what, filePath.c_str(), seen.st_uid, path.c_str(), geteuid(), seen.st_uid);
        return OK;
    }
    const int err = errno;
    *why = std::string(what) + " " + filePath + " belongs to " + uidText(seen.st_uid) + ", not to " +
           uidText(geteuid()) + " that runs the service manager, and " + uidText(geteuid()) + " may not remove it (" +
           std::strerror(err) + "): stop whatever of " + uidText(seen.st_uid) + " made it, remove it as " +
           uidText(seen.st_uid) + ", as the directory's owner (" + uidText(owner) +
           ") or as root, and start the manager again";
    return err == EPERM || err == EACCES ? PERMISSION_DENIED : -err;
}

status_t RuntimeDirectory::claimManagerLock(const std::string& socketPath, UniqueFd* lock, std::string* why) const {
    const std::string lockPath = socketPath + ".lock";
    struct stat st {};
    for (int attempt = 0; attempt < kTakeBackAttempts; ++attempt) {
        lock->reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!lock->isValid()) {
            const int err = errno;
            // Another uid's file we cannot open (or a link we do not follow).
            if (lstat(lockPath.c_str(), &st) == 0 && st.st_uid != geteuid()) {
                if (status_t taken = takeBack(lockPath, "lock file", st, why); taken != OK) return taken;
                continue;
            }
            *why = "cannot open " + lockPath + ": " + std::strerror(err);
            return -err;
        }
        if (fstat(lock->get(), &st) != 0) {
            const int err = errno;
            lock->reset();
            *why = "cannot inspect " + lockPath + ": " + std::strerror(err);
            return -err;
        }
        if (st.st_uid != geteuid()) {
            // Whoever came first would hold the lock and keep us out.
            lock->reset();
            if (status_t taken = takeBack(lockPath, "lock file", st, why); taken != OK) return taken;
            continue;
        }
        if (flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
            *why = "a service manager already serves " + path;
            lock->reset();
            return ALREADY_EXISTS;
        }
        // Locked, and still the file at that path: a manager that took a
        // foreign file back at the same moment may have removed ours.
        struct stat atPath {};
        if (lstat(lockPath.c_str(), &atPath) == 0 && atPath.st_dev == st.st_dev && atPath.st_ino == st.st_ino) {
            return OK;
        }
        lock->reset();
    }
    *why = "lock file " + lockPath + " keeps coming back as " + uidText(st.st_uid) + "'s: stop the process of " +
           uidText(st.st_uid) + " that makes it, then start the manager again";
    return PERMISSION_DENIED;
}

status_t RuntimeDirectory::clearManagerSocket(const std::string& socketPath, std::string* why) const {
    struct stat st {};
    for (int attempt = 0; attempt < kTakeBackAttempts; ++attempt) {
        if (lstat(socketPath.c_str(), &st) != 0) {
            if (errno == ENOENT) return OK;
            const int err = errno;
            *why = "cannot inspect " + socketPath + ": " + std::strerror(err);
            return -err;
        }
        if (st.st_uid == geteuid()) {
            // Left by a manager of ours that died: we hold its lock.
            (void)unlink(socketPath.c_str());
            return OK;
        }
        if (status_t taken = takeBack(socketPath, "socket", st, why); taken != OK) return taken;
    }
    *why = "socket " + socketPath + " keeps coming back as " + uidText(st.st_uid) + "'s: stop the process of " +
           uidText(st.st_uid) + " that makes it, then start the manager again";
    return PERMISSION_DENIED;
}

// ---- the manager as every process checks it ---------------------------------

namespace {

struct ManagerExpectation {
    std::atomic<uid_t> uid{static_cast<uid_t>(-1)};  // -1: not set, nothing checked
    std::mutex lock;
    std::string origin;                      // where the uid comes from, for messages
    std::set<std::pair<uid_t, pid_t>> told;  // strangers logged already
};

ManagerExpectation& managerExpectation() {
    static auto* expectation = new ManagerExpectation();  // leaked: pool threads check at exit
    return *expectation;
}

// Strangers told of at most: past that, the set starts again.
constexpr size_t kMaxToldStrangers = 64;

}  // namespace

void expectManager(const RuntimeDirectory& dir) {
    ManagerExpectation& e = managerExpectation();
    std::lock_guard<std::mutex> guard(e.lock);
    if (dir.managerUidSet) {
        e.origin = "which CAMRES_MANAGER_UID names";
    } else {
        e.origin = "the owner of runtime directory " + dir.path;
    }
    e.told.clear();
    e.uid.store(dir.managerUid, std::memory_order_release);
}

bool trustsListener(const std::string& dir, const std::string& name, bool known, pid_t pid, uid_t uid,
                    std::string* why) {
    if (name != kServiceManagerName) return true;
    ManagerExpectation& e = managerExpectation();
    const uid_t expected = e.uid.load(std::memory_order_acquire);
    if (expected == static_cast<uid_t>(-1) || (known && uid == expected)) return true;
    const std::string socket = dir + "/" + name;
    const std::string want = std::to_string(expected);
    std::lock_guard<std::mutex> guard(e.lock);
    std::string message;
    if (!known) {
        message = "the process behind the service manager's socket " + socket +
                  " does not show its credentials, so this process does not talk to it (uid " + want + ", " + e.origin +
                  ", runs the manager)";
    } else {
        const std::string found = std::to_string(uid);
        message = "the service manager at " + socket + " runs as uid " + found + " (pid " + std::to_string(pid) +
                  "), not as uid " + want + ", " + e.origin +
                  ", so this process does not talk to it: a process of another user has taken the manager's "
                  "place; stop it and start hwservicemanager as uid " +
                  want + ", or, if uid " + found + " is meant to run it, set CAMRES_MANAGER_UID=" + found +
                  " for every process of the system";
    }
    if (e.told.size() >= kMaxToldStrangers) e.told.clear();
    if (e.told.emplace(known ? uid : static_cast<uid_t>(-1), known ? pid : 0).second) ALOGE("%s", message.c_str());
    if (why != nullptr) *why = std::move(message);
    return false;
}

// "p<pid>-": the start of every process's socket name.
std::string processName(pid_t pid) {
    std::string name = "p";
    name.append(std::to_string(pid));
    name.push_back('-');
    return name;
}

pid_t pidOfName(std::string_view name) {
    const size_t dash = name.find('-');
    if (name.empty() || name[0] != 'p' || dash == std::string_view::npos) return 0;
    const pid_t pid = android::parseInt<pid_t>(name.substr(1, dash - 1)).value_or(0);
    return pid > 0 ? pid : 0;
}

}  // namespace android::hardware::details
