#include "RuntimeDirectory.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    const char* v = std::getenv("CAMRES_RUNTIME_GROUP");
    if (v == nullptr || *v == '\0') return OK;
    const char* end = v + std::strlen(v);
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

status_t RuntimeDirectory::claimManagerLock(const std::string& socketPath, UniqueFd* lock, std::string* why) const {
    const std::string lockPath = socketPath + ".lock";
    lock->reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock->isValid()) {
        const int err = errno;
        *why = "cannot open " + lockPath + ": " + std::strerror(err);
        return -err;
    }
    if (flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        *why = "a service manager already serves " + path;
        lock->reset();
        return ALREADY_EXISTS;
    }
    return OK;
}

// "p<pid>-": the start of every process's socket name.
std::string processName(pid_t pid) {
    std::string name = "p";
    name.append(std::to_string(pid));
    name.push_back('-');
    return name;
}


}  // namespace android::hardware::details
