#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <hwbinder/IBinder.h>
#include <utils/Errors.h>

// What the socket transport can tell about itself and its peers, for tools
// such as the HAL lister and for error messages. Not part of the device's
// interface runtime: interface libraries never include this header.
namespace android::hardware::details {

// Whether this process can reach the service manager of its runtime
// directory, and if not, why, in words a user can act on.
//
// Returns OK (and an empty message) when the manager answers. Otherwise the
// message names the path involved, the cause and what to do, and the status
// says which class of problem it is:
//   NO_INIT            the runtime directory is unusable (missing parent, not
//                      a directory, a symbolic link, a relative path, owned by
//                      another uid, open to group or others);
//   NAME_NOT_FOUND     no manager runs there (no socket, or a socket left by
//                      one that is gone);
//   PERMISSION_DENIED  the manager's socket may not be opened by this uid;
//   another status     a local resource ran out (descriptors, memory).
// Makes a connection attempt each call; never changes the transport's state.
status_t checkServiceManager(std::string* message);

// What the transport of the process that serves `binder` knows about it.
struct BinderReport {
    pid_t ownerPid = 0;             // the process that serves the object
    std::vector<pid_t> clientPids;  // other processes holding a reference to it, ascending
    uint32_t threadsBusy = 0;       // the owner's pool threads serving a call right now
    uint32_t threadsMax = 0;        // the owner's configured pool size
};

// Asks the owner of `binder` (this process for a local object) for its
// report. OK with *out filled; BAD_VALUE for a null binder or one of no
// transport (a test double); DEAD_OBJECT once the owner is gone; any other
// transport status as a call would give it. *out is untouched on failure.
// Blocks like a two-way call: a caller that must not hang runs it with a
// deadline of its own.
status_t reportBinder(const sp<IBinder>& binder, BinderReport* out);

}  // namespace android::hardware::details
