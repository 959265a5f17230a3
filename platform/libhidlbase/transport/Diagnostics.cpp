// What the transport tells the tools about itself and its peers
// (hidl/TransportDebug.h): whether the service manager can be reached, and
// why not in words a user can act on; and the report of a binder, answered by
// its owner's transport itself.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <hidl/TransportDebug.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "RuntimeDirectory.h"
#include "SocketChannel.h"
#include "Transport.h"
#include "Wire.h"

namespace android::hardware::details {

// Both functions ask transportStatus first and go no further if it fails. checkServiceManager then
// makes a trial connection to the manager's socket, dropped again on return, and turns the outcome
// into a status and a message. reportBinder builds the report in this process for a local binder,
// and asks the owner with kReportTransaction for a remote one.
status_t checkServiceManager(std::string* message) {
    message->clear();
    std::string dir;
    bool isManager = false;
    if (status_t err = transportStatus(&dir, &isManager, message); err != OK) return err;
    // The manager itself needs no connection to its own socket.
    if (isManager) return OK;
    const std::string path = dir + "/" + kServiceManagerName;
    int err = 0;
    if (const UniqueFd fd = connectTo(dir, kServiceManagerName, &err); fd.isValid()) {
        pid_t pid = 0;
        uid_t uid = 0;
        // uid starts at 0, which is also root's, so `known` has to tell a failed read from a real
        // root peer.
        const bool known = readCredentials(fd.get(), &pid, &uid);
        return trustsListener(dir, kServiceManagerName, known, pid, uid, message) ? OK : PERMISSION_DENIED;
    }
    const std::string start = "start one with `hwservicemanager &` (with CAMRES_RUNTIME_DIR=" + dir + ")";
    switch (err) {
        case ENOENT:
            *message = "no service manager is running for runtime directory " + dir + " (no socket " + path +
                       "): " + start;
            return NAME_NOT_FOUND;
        // The socket file exists but nobody listens on it, so the status is the same as for no
        // file.
        case ECONNREFUSED:
            *message = "no service manager is running for runtime directory " + dir + " (" + path +
                       " is left from one that is gone): " + start;
            return NAME_NOT_FOUND;
        case EACCES:
        case EPERM:
            *message = "permission denied opening " + path +
                       ": the service manager there runs as another user; use "
                       "your own runtime directory (CAMRES_RUNTIME_DIR) or run as its user";
            return PERMISSION_DENIED;
        default:
            *message = "cannot connect to the service manager at " + path + ": " + std::strerror(err);
            // errno values are positive and status_t errors negative: EMFILE (24) comes back as
            // -24.
            return err == ENOMEM ? NO_MEMORY : -err;
    }
}

status_t reportBinder(const sp<IBinder>& binder, BinderReport* out) {
    if (binder == nullptr || out == nullptr) return BAD_VALUE;
    std::string dir, why;
    bool isManager = false;
    // The reason in `why` is dropped: callers see NO_INIT whatever went wrong.
    if (transportStatus(&dir, &isManager, &why) != OK) return NO_INIT;
    if (binder->localBinder() != nullptr) {
        *out = reportLocalBinder(binder);
        return OK;
    }
    BpHwBinder* remote = binder->remoteBinder();
    if (!isTransportProxy(remote)) return BAD_VALUE;
    Parcel request;
    Parcel reply;
    if (status_t err = remote->transact(kReportTransaction, request, &reply); err != OK) return err;
    // Decoded into a local first, so a malformed reply leaves *out untouched.
    BinderReport report;
    if (!decode(reply.data(), reply.dataSize(), &report)) return BAD_VALUE;
    *out = std::move(report);
    return OK;
}

}  // namespace android::hardware::details
