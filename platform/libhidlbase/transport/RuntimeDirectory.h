#pragma once

// The runtime directory a process's transport serves in, and who may take
// part: the directory's own checks, the group it may be shared with
// (CAMRES_RUNTIME_GROUP), the credentials every accepted peer must show, and
// the manager's claim on the directory. Nothing here knows of peers or
// messages, so each rule can be tried on a temporary directory.

#include <sys/types.h>

#include <string>

#include <utils/Errors.h>
#include <utils/UniqueFd.h>

namespace android::hardware::details {

struct RuntimeDirectory {
    std::string path;
    uid_t owner = static_cast<uid_t>(-1);
    // Shared with `group` (CAMRES_RUNTIME_GROUP); else private to its owner.
    bool shared = false;
    gid_t group = 0;

    // Reads CAMRES_RUNTIME_GROUP and checks `path` (making it when absent):
    // a directory of ours that nobody else can enter, or, shared with a
    // group, one of that group with mode 1770 or 3770 that we own or are a
    // member of. A directory that others may enter is refused, never
    // tightened. On failure `why` names the path, the cause and the remedy.
    [[nodiscard]] static status_t open(const std::string& path, RuntimeDirectory* out, std::string* why);

    // Whether the process at the other end of accepted socket `fd`, of uid
    // `uid`, may take part: always in a private directory (its mode keeps
    // others out); in a shared one only the owner, our own uid or a member
    // of the group, by the peer's credentials, so that a socket or directory
    // opened wider, or a process that passes file modes by, gets no further.
    [[nodiscard]] bool admits(int fd, uid_t uid) const;

    // In a shared directory, opens the socket file at `socketPath` to the
    // group (mode 0660); nothing to do in a private one.
    [[nodiscard]] status_t shareSocket(const std::string& socketPath, std::string* why) const;

    // The manager's claim on the directory: an flock on `socketPath`.lock,
    // held for the life of *lock. ALREADY_EXISTS while another manager holds
    // it. Two managers started together both find no answer at the socket;
    // only one gets the lock.
    [[nodiscard]] status_t claimManagerLock(const std::string& socketPath, UniqueFd* lock, std::string* why) const;
};

// "p<pid>-": the start of every process's socket name, so that a Hello can
// be held against the sender's credentials.
std::string processName(pid_t pid);

}  // namespace android::hardware::details
