#pragma once

// The runtime directory a process's transport serves in, and who may take
// part: the directory's own checks, the group it may be shared with
// (CAMRES_RUNTIME_GROUP), the credentials every accepted peer must show, the
// uid that runs the manager (CAMRES_MANAGER_UID) with its claim on the
// directory, and the check every process makes of whoever listens at the
// manager's socket. Nothing here knows of peers or messages, so each rule
// can be tried on a temporary directory.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include <utils/Errors.h>
#include <utils/UniqueFd.h>

namespace android::hardware::details {

struct RuntimeDirectory {
    std::string path;
    uid_t owner = static_cast<uid_t>(-1);
    // Shared with `group` (CAMRES_RUNTIME_GROUP); else private to its owner.
    bool shared = false;
    gid_t group = 0;
    // The uid whose manager serves here, which owns its lock and socket: the
    // owner, or in a shared directory a uid CAMRES_MANAGER_UID names.
    uid_t managerUid = static_cast<uid_t>(-1);
    bool managerUidSet = false;  // by CAMRES_MANAGER_UID

    // Reads CAMRES_RUNTIME_GROUP and checks `path` (making it when absent):
    // a directory of ours that nobody else can enter, or, shared with a
    // group, one of that group with mode 1770 or 3770 that we own or are a
    // member of. A directory that others may enter is refused, never
    // tightened. On failure `why` names the path, the cause and the remedy.
    // Then reads CAMRES_MANAGER_UID (a uid or user name; shared directories
    // only): a bad value, or one in a private directory, is warned about and
    // the owner expected.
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

    // Why a process of uid `uid` may not serve as the manager here, naming
    // the uid expected and where that comes from; empty when it may.
    [[nodiscard]] std::string refusesManager(uid_t uid) const;

    // The manager's claim on the directory: an flock on `socketPath`.lock,
    // held for the life of *lock. ALREADY_EXISTS while another manager holds
    // it. Two managers started together both find no answer at the socket;
    // only one gets the lock. A lock file of another uid (made by whoever
    // came first) is removed and made anew where the directory lets us (its
    // owner may, even when sticky); else PERMISSION_DENIED, and `why` names
    // the file, its owner and what to do.
    [[nodiscard]] status_t claimManagerLock(const std::string& socketPath, UniqueFd* lock, std::string* why) const;

    // Makes room for the manager's socket at `socketPath`, with its lock
    // held: a socket of ours was left by a manager that died and goes; a
    // file of another uid is taken back as claimManagerLock does.
    [[nodiscard]] status_t clearManagerSocket(const std::string& socketPath, std::string* why) const;

  private:
    // Removes the file at `filePath` that `seen` describes (another uid's),
    // if it is still there; PERMISSION_DENIED with `why` when we may not.
    status_t takeBack(const std::string& filePath, const char* what, const struct stat& seen, std::string* why) const;
};

// The manager every process of this system expects, as the transport opened
// `dir`: until it is set nothing is held against the manager's socket.
void expectManager(const RuntimeDirectory& dir);

// Whether the process behind a connection this process opened to the socket
// `name` in `dir`, of credentials `pid` and `uid` (`known`: SO_PEERCRED
// gave them), is one to talk to. Only the manager's socket is held to a uid:
// the one expectManager was told of. A stranger is logged once for each
// (uid, pid) found there, and `why` (when given) says what was found, what
// was expected and what to do.
[[nodiscard]] bool trustsListener(const std::string& dir, const std::string& name, bool known, pid_t pid, uid_t uid,
                                  std::string* why = nullptr);

// "p<pid>-": the start of every process's socket name, so that a Hello can
// be held against the sender's credentials.
std::string processName(pid_t pid);
// The pid such a name starts with ("p<pid>-<anything>"); 0 for any other name.
pid_t pidOfName(std::string_view name);

}  // namespace android::hardware::details
