#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <hwbinder/IBinder.h>
#include <utils/Errors.h>

// The process side of the socket transport, as the rest of libhidlbase sees
// it. Everything else (framing, peers, reference counts) is private to
// Transport.cpp.
namespace android::hardware::detail {

// Largest encoded transaction or reply, binder and fd tables included. A
// bigger parcel fails with FAILED_TRANSACTION on the sending side; a peer
// announcing a bigger message is cut off before anything is allocated.
constexpr size_t kMaxTransactionSize = 1u << 20;

// Socket name of the service manager inside the runtime directory.
constexpr char kServiceManagerName[] = "hwservicemanager";

// The runtime directory (CAMRES_RUNTIME_DIR, else $XDG_RUNTIME_DIR/camres,
// else /tmp/camres-<uid>). Resolved on every call; the transport itself uses
// the value it saw when it started.
std::string runtimeDirectory();

// Uid that owns the runtime directory the transport uses; (uid_t)-1 when the
// transport could not start.
uid_t runtimeDirectoryOwner();

// The service manager's object: the local one inside the manager process, a
// proxy anywhere else. Null when no manager answers at the well-known
// address, or when the transport cannot start (unusable runtime directory).
sp<IBinder> getContextObject();

// Makes this process the service manager: binds the well-known address and
// serves `context` as the object that getContextObject() reaches. Must run
// before anything else in the process uses the transport: INVALID_OPERATION
// afterwards, ALREADY_EXISTS while another manager answers, or the error that
// kept the runtime directory or the socket from being set up.
status_t becomeContextManager(const sp<IBinder>& context);

}  // namespace android::hardware::detail
