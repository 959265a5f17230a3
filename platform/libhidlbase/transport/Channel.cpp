/*
 * Splits messages into records on a Unix-domain SOCK_SEQPACKET socket, puts them together again,
 * and opens such sockets by path. sendMessage puts the header, the descriptors and as much payload
 * as fits into the first record, and the rest of the payload into later ones. Receiver::receive
 * checks that header, sizes the payload from it and fills it record by record, keeping a half-read
 * message in its members between calls. Later records carry no header, so the records of two
 * messages must not mix on a socket, and one Receiver must read all records of a message.
 */
#include "Channel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace android::hardware::detail {

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held. The default of -1 leaves the owner empty.
void UniqueFd::reset(int fd) {
    if (value >= 0) close(value);
    value = fd;
}

void FdList::reset() {
    for (int fd : fds) close(fd);
    fds.clear();
}

namespace {

// Takes ownership of the descriptors that came with a record, even when MSG_CTRUNC says that
// others were cut off: those that did arrive are open in this process and must be closed by
// someone.
void collectFds(msghdr* msg, FdList* into, bool* truncated) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the control header too. Without it, 12 bytes of data are 3 descriptors
        // of 4 bytes each.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            into->fds.push_back(fd);
        }
    }
    if ((msg->msg_flags & MSG_CTRUNC) != 0) *truncated = true;
}

}  // namespace

// Forgets the half-built message; assigning a fresh one closes the descriptors it held.
RecvResult Receiver::fail() {
    inMessage = false;
    pending = Message{};
    return RecvResult::kMalformed;
}

RecvResult Receiver::receive(int fd, bool blocking, Message* out) {
    const int flags = MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT);
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    for (;;) {
        FdList fds;
        msghdr msg{};
        iovec iov{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (!inMessage) {
            recordBuffer.resize(kMaxRecord);
            iov.iov_base = recordBuffer.data();
            iov.iov_len = recordBuffer.size();
        } else {
            // Later records land directly in the payload. With 10 bytes expected and 4 filled, the
            // read offers room for 6; a longer record sets MSG_TRUNC and fails, so `filled` never
            // passes the payload's size.
            iov.iov_base = pending.payload.data() + filled;
            iov.iov_len = std::min(pending.payload.size() - filled, kMaxRecord);
        }
        const ssize_t n = recvmsg(fd, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far stays in `pending`, and the next call goes on from there. A
            // blocking read ends here too when the socket's receive timeout runs out.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::kAgain;
            return RecvResult::kClosed;
        }
        bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        // Comes before the checks, so that every failing return below closes the descriptors
        // through `fds`.
        collectFds(&msg, &fds, &truncated);
        if (n == 0) return RecvResult::kClosed;
        if (truncated) return fail();
        const auto got = static_cast<size_t>(n);
        if (!inMessage) {
            if (got < kHeaderSize) return fail();
            WireHeader h;
            std::memcpy(&h, recordBuffer.data(), kHeaderSize);
            // The size is checked before anything is allocated for it.
            if (!isPlausibleHeader(h) || h.fdCount != fds.fds.size() || got - kHeaderSize > h.size) {
                return fail();
            }
            pending.type = static_cast<MsgType>(h.type);
            pending.flags = h.flags;
            pending.payload.assign(recordBuffer.data() + kHeaderSize, recordBuffer.data() + got);
            pending.payload.resize(h.size);
            pending.fds = std::move(fds);
            filled = got - kHeaderSize;
            inMessage = true;
        } else {
            // Descriptors come only with the first record of a message.
            if (!fds.fds.empty()) return fail();
            filled += got;
        }
        // A message without payload is complete with its header record, as 0 of 0 bytes are
        // filled.
        if (filled == pending.payload.size()) {
            inMessage = false;
            *out = std::move(pending);
            pending = Message{};
            return RecvResult::kMessage;
        }
    }
}

status_t sendMessage(int fd, MsgType type, uint16_t flags, const std::vector<uint8_t>& payload,
                     const std::vector<int>& fds) {
    if (payload.size() > kMaxTransactionSize || fds.size() > kMaxFds) return FAILED_TRANSACTION;
    const WireHeader header = makeHeader(type, flags, payload.size(), fds.size());

    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    size_t sent = 0;
    bool first = true;
    // `first` lets an empty payload through once, since its header must still go out.
    while (first || sent < payload.size()) {
        iovec iov[2];
        msghdr msg{};
        size_t chunk;
        if (first) {
            chunk = std::min(payload.size(), kMaxRecord - kHeaderSize);
            iov[0] = {const_cast<WireHeader*>(&header), kHeaderSize};
            iov[1] = {const_cast<uint8_t*>(payload.data()), chunk};
            msg.msg_iov = iov;
            msg.msg_iovlen = chunk > 0 ? 2 : 1;
            if (!fds.empty()) {
                msg.msg_control = control;
                // The buffer length includes the padding after the data (CMSG_SPACE), while
                // cmsg_len below does not (CMSG_LEN).
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
            }
        } else {
            chunk = std::min(payload.size() - sent, kMaxRecord);
            iov[0] = {const_cast<uint8_t*>(payload.data() + sent), chunk};
            msg.msg_iov = iov;
            msg.msg_iovlen = 1;
        }
        ssize_t n;
        do {
            // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE instead of
            // returning an error.
            n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EMSGSIZE || errno == ENOBUFS || errno == ENOMEM) return FAILED_TRANSACTION;
            return DEAD_OBJECT;
        }
        // A SOCK_SEQPACKET record goes out whole or not at all, so `chunk` is what was sent.
        sent += chunk;
        first = false;
    }
    return OK;
}

std::string socketPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool makeAddress(const std::string& path, sockaddr_un* addr) {
    // The terminating zero needs a byte as well: with Linux's 108-byte sun_path, a path of 107
    // bytes fits and one of 108 is refused.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connectTo(const std::string& dir, const std::string& name, int* err) {
    int scratch = 0;
    int& e = err != nullptr ? *err : scratch;
    sockaddr_un addr;
    if (!makeAddress(socketPath(dir, name), &addr)) {
        e = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        e = errno;
        return -1;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved before close, which may change errno.
        e = errno;
        close(fd);
        return -1;
    }
    return fd;
}

bool readCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    *uid = cred.uid;
    return true;
}

}  // namespace android::hardware::detail
