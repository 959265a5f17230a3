#include "SocketChannel.h"

#include "ReceiveBudget.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace android::hardware::details {

void FdList::closeAll() {
    for (int fd : fds) close(fd);
    fds.clear();
}

namespace {

// Reads of at most this size go through a scratch buffer (one read usually
// brings a whole small message); longer remainders go straight into the
// message's own buffers.
constexpr size_t kScratchSize = 16 * 1024;
// Descriptors received ahead of the message that declares them; more means a
// peer sends fds nobody asked for.
constexpr size_t kMaxPendingFds = 2 * kMaxFds;

uint8_t* scratch() {
    thread_local uint8_t buffer[kScratchSize];
    return buffer;
}

// Appends the fds of `msg`; false when the kernel had to drop some.
bool collectFds(msghdr* msg, FdList* into) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            into->fds.push_back(fd);
        }
    }
    return (msg->msg_flags & MSG_CTRUNC) == 0;
}

// Whether the rest of a part that holds `have` of `want` bytes is read
// straight into its buffer, and with how much room: only once a scratch
// read's worth came, and at most doubling it, so that the buffer grows with
// what arrived, never to what was announced.
bool readsDirect(size_t have, size_t want) { return have >= kScratchSize && want - have >= kScratchSize; }
size_t growthFor(size_t have, size_t want) { return std::min(want - have, have); }

}  // namespace

// ---- FrameReader ------------------------------------------------------------

void OnewayCharge::giveBack() {
    if (bytes != 0) quota->releaseOneway(bytes);
    quota.reset();
    bytes = 0;
}

FrameReader::~FrameReader() {
    if (quota == nullptr) return;
    if (reserved != 0) quota->release(reserved);
    if (onewayCharged != 0) quota->releaseOneway(onewayCharged);
}

// What the budget counts: the message being assembled and the bytes kept
// for the next ones (not the spare room of the spill and head buffers, which
// a connection keeps between messages).
size_t FrameReader::countedBytes() const {
    return headerHave + headCounted() + (bulkTo != nullptr ? bulkHave : 0) + (spill.size() - spillPos);
}

bool FrameReader::reserveFor(size_t room) {
    if (!counted()) return true;
    // Between messages a read brings at most a scratch buffer's worth, which
    // is within the allowance: the hot path of small calls takes no lock.
    // (Nothing is held then: no header, so no head or bulk, and no spill.)
    if (headerHave == 0 && spillPos == spill.size() && room <= kReaderAllowance) return true;
    const size_t held = countedBytes();
    if (held == 0 && room <= kReaderAllowance) return true;
    const size_t want = held + room;
    if (want <= kReaderAllowance + reserved) return true;
    const size_t need = want - kReaderAllowance - reserved;
    refusedGeneration = quota->generation();
    if (!quota->reserve(need)) return false;
    reserved += need;
    return true;
}

void FrameReader::settleQuota() {
    const size_t held = countedBytes();
    const size_t target = held > kReaderAllowance ? held - kReaderAllowance : 0;
    if (target > reserved && counted()) {
        quota->charge(target - reserved);
        reserved = target;
    } else if (target < reserved) {
        quota->release(reserved - target);
        reserved = target;
    }
}

bool FrameReader::admitBody() {
    const bool oneway =
            header.type == static_cast<uint16_t>(MsgType::kTransaction) && (header.flags & kFlagOneway) != 0;
    if (!oneway || !counted()) {
        admitted = true;
        return true;
    }
    const size_t bytes = onewayCharge(header.headSize, header.bulkSize);
    refusedGeneration = quota->generation();
    if (!quota->admitOneway(bytes)) return false;
    admitted = true;
    onewayCharged = bytes;
    return true;
}

size_t FrameReader::heldBytes() const {
    return headerHave + head.capacity() + (bulkTo != nullptr ? bulkHave : 0) + spill.capacity();
}

Parcel* FrameReader::bulkParcel(Message* out) {
    if (bulkTo != nullptr) return bulkTo;
    if (header.type == static_cast<uint16_t>(MsgType::kReply) && replyTarget != nullptr) {
        bulkTo = replyTarget;
        bulkWarm = replyTarget->dataSize();
        return bulkTo;
    }
    bulkWarm = 0;
    if (out->ownBulk != nullptr) {
        // The caller's parcel of an earlier message: its memory is warm.
        ownBulk = std::move(out->ownBulk);
        bulkWarm = ownBulk->dataSize();
        // Objects of the earlier message go now; its bytes are only memory,
        // which the resize before every copy into it takes over.
        if (!ownBulk->binders().empty() || !ownBulk->fds().empty()) ownBulk->freeData();
    } else {
        ownBulk = std::make_unique<Parcel>();
    }
    bulkTo = ownBulk.get();
    return bulkTo;
}

size_t FrameReader::consume(const uint8_t* p, size_t n, Message* out) {
    size_t took = 0;
    if (headerHave == 0 && n >= kHeaderSize) [[likely]] {
        // A message starts here, as a small one that came in one read does:
        // its header straight from the bytes, and when all of it is here,
        // its head straight into `out` (finish follows at once).
        std::memcpy(&header, p, kHeaderSize);
        headerHave = kHeaderSize;
        took = kHeaderSize;
        // Checked before anything is kept for the message.
        if (!acceptsHeader()) {
            malformed = true;
            return took;
        }
        admitted = false;
        if (!admitBody()) {
            throttled = true;
            return took;
        }
        if (n - took >= size_t{header.headSize} + header.bulkSize) {
            assignBytes(out->head, p + took, header.headSize);
            headInOut = true;
            headHave = header.headSize;
            took += headHave;
            if (header.bulkSize != 0) {
                Parcel* to = bulkParcel(out);
                if (to->ipcResize(header.bulkSize) != OK) {
                    malformed = true;
                    return took;
                }
                std::memcpy(to->ipcData(), p + took, header.bulkSize);
                bulkHave = header.bulkSize;
                took += bulkHave;
            }
            return took;
        }
    }
    while (took < n && !malformed) {
        if (headerHave < kHeaderSize) {
            const size_t take = std::min(n - took, kHeaderSize - headerHave);
            std::memcpy(headerBytes + headerHave, p + took, take);
            headerHave += take;
            took += take;
            if (headerHave < kHeaderSize) break;
            std::memcpy(&header, headerBytes, kHeaderSize);
            // Checked before anything is kept for the message.
            if (!acceptsHeader()) {
                malformed = true;
                break;
            }
            admitted = false;
            continue;
        }
        if (!admitted && !admitBody()) {
            throttled = true;
            break;
        }
        if (headHave < header.headSize) {
            const size_t take = std::min(n - took, size_t{header.headSize} - headHave);
            head.insert(head.end(), p + took, p + took + take);
            headHave += take;
            took += take;
            continue;
        }
        if (bulkHave < header.bulkSize) {
            const size_t take = std::min(n - took, size_t{header.bulkSize} - bulkHave);
            Parcel* to = bulkParcel(out);
            if (to->ipcResize(bulkHave + take) != OK) {
                malformed = true;
                break;
            }
            std::memcpy(to->ipcData() + bulkHave, p + took, take);
            bulkHave += take;
            took += take;
            continue;
        }
        break;
    }
    return took;
}

bool FrameReader::isWhole() const {
    return headerHave == kHeaderSize && headHave == header.headSize && bulkHave == header.bulkSize;
}

RecvResult FrameReader::fail() {
    malformed = true;
    std::vector<uint8_t>().swap(head);
    headKept = 0;
    ownBulk.reset();
    bulkTo = nullptr;
    bulkWarm = 0;
    fds.reset();
    spill.clear();
    spill.shrink_to_fit();
    spillPos = 0;
    headerHave = headHave = bulkHave = 0;
    headInOut = false;
    settleReservation();
    return RecvResult::kMalformed;
}

RecvResult FrameReader::finish(Message* out) {
    // A message's descriptors come with its first bytes, so they are here.
    if (fds.fds.size() < header.fdCount) return fail();
    out->type = static_cast<MsgType>(header.type);
    out->flags = header.flags;
    // A caller that reuses its Message keeps its buffer: the head goes into
    // it when it fits (a copy of what is small but for rare object tables),
    // else the buffers trade places. A connection keeps a small one only:
    // the caller's threads are few, connections many.
    if (headInOut) {
        headInOut = false;  // consume() put it there
    } else if (out->head.capacity() >= head.size()) {
        assignBytes(out->head, head.data(), head.size());
    } else {
        out->head.swap(head);
    }
    head.clear();
    if (head.capacity() > kScratchSize) std::vector<uint8_t>().swap(head);
    headKept = head.capacity();
    out->bulkSize = bulkHave;
    out->ownBulk = std::move(ownBulk);
    out->fds.reset();
    if (header.fdCount != 0) {
        out->fds.fds.assign(fds.fds.begin(), fds.fds.begin() + header.fdCount);
        fds.fds.erase(fds.fds.begin(), fds.fds.begin() + header.fdCount);
    }
    if (onewayCharged != 0) {
        out->oneway = OnewayCharge(quota, std::exchange(onewayCharged, 0));
    } else {
        out->oneway.reset();
    }
    headerHave = headHave = bulkHave = 0;
    bulkTo = nullptr;
    admitted = false;
    // What stays held now is what came after the message; within the
    // allowance and with nothing reserved, there is nothing to settle.
    if (reserved != 0 || spill.size() - spillPos > kReaderAllowance) settleReservation();
    return RecvResult::kMessage;
}

RecvResult FrameReader::receive(int fd, bool blocking, Message* out) {
    if (malformed) return RecvResult::kMalformed;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    for (;;) {
        if (spillPos < spill.size()) {
            spillPos += consume(spill.data() + spillPos, spill.size() - spillPos, out);
            if (spillPos == spill.size()) {
                spill.clear();
                if (spill.capacity() > kScratchSize) spill.shrink_to_fit();
                spillPos = 0;
            }
            if (malformed) return fail();
            // A whole message settles in finish(), without what it held.
            if (!throttled && isWhole()) return finish(out);
            settleReservation();
            if (throttled) {
                throttled = false;
                return RecvResult::kThrottled;
            }
        }
        if (headerHave == kHeaderSize && !admitted && !isWhole() && !admitBody()) return RecvResult::kThrottled;

        // Long remainders go straight where they belong (the head's buffer,
        // the parcel that takes the bulk); the rest through the scratch
        // buffer, so that one read may bring a whole small message.
        enum class Direct { kNone, kHead, kBulk } direct = Direct::kNone;
        size_t room = kScratchSize;
        // What the current message still lacks, once its header is here.
        size_t lacking = 0;
        if (headerHave == kHeaderSize) {
            lacking = (header.headSize - headHave) + (header.bulkSize - bulkHave);
            if (headHave < header.headSize && readsDirect(headHave, header.headSize)) {
                direct = Direct::kHead;
                room = growthFor(headHave, header.headSize);
            } else if (headHave == header.headSize && bulkHave < header.bulkSize) {
                if (readsDirect(bulkHave, header.bulkSize)) {
                    direct = Direct::kBulk;
                    room = growthFor(bulkHave, header.bulkSize);
                }
                // A parcel that held as much before has the memory already:
                // the bulk goes straight into it, with no staging copy.
                (void)bulkParcel(out);
                const size_t warm = std::min<size_t>(bulkWarm, header.bulkSize);
                if (warm > bulkHave && header.bulkSize - bulkHave >= kScratchSize) {
                    direct = Direct::kBulk;
                    room = std::max(room, warm - bulkHave);
                }
            }
        }
        // A message being assembled holds more only within its sender's budget.
        if (!reserveFor(room)) return RecvResult::kThrottled;
        iovec iov{scratch(), kScratchSize};
        if (direct == Direct::kHead) {
            head.resize(headHave + room);
            iov = {head.data() + headHave, room};
        } else if (direct == Direct::kBulk) {
            Parcel* to = bulkParcel(out);
            if (to->ipcResize(bulkHave + room) != OK) return fail();
            iov = {to->ipcData() + bulkHave, room};
        }
        // After a direct read, the buffer keeps what arrived.
        auto settle = [&](size_t got) {
            if (direct == Direct::kHead) {
                head.resize(headHave + got);
                headHave += got;
            } else if (direct == Direct::kBulk) {
                (void)bulkTo->ipcResize(bulkHave + got);
                bulkHave += got;
            }
        };
        // Descriptors come only with a message's first bytes (sendFrame,
        // Outbox): a read that stays within the current message needs no
        // room for them, and a plain recv costs the kernel less.
        const int recvFlags = blocking ? 0 : MSG_DONTWAIT;
        ssize_t n;
        bool fdsWhole = true;
        if (headerHave == kHeaderSize && iov.iov_len <= lacking) {
            n = recv(fd, iov.iov_base, iov.iov_len, recvFlags);
        } else {
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | recvFlags);
            if (n >= 0) fdsWhole = collectFds(&msg, &fds);
        }
        if (n < 0) {
            settle(0);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvResult::kAgain;
            return RecvResult::kClosed;
        }
        if (n == 0) {
            settle(0);
            return RecvResult::kClosed;
        }
        if (!fdsWhole || fds.fds.size() > kMaxPendingFds) return fail();
        const auto got = static_cast<size_t>(n);
        if (direct != Direct::kNone) {
            settle(got);
        } else {
            const size_t took = consume(scratch(), got, out);
            if (malformed) return fail();
            if (took < got) spill.assign(scratch() + took, scratch() + got);
        }
        if (!throttled && isWhole()) return finish(out);
        settleReservation();
        if (throttled) {
            throttled = false;
            return RecvResult::kThrottled;
        }
    }
}

// ---- Sending ----------------------------------------------------------------

namespace {

void attachFds(msghdr* msg, unsigned char* control, const std::vector<int>& fds) {
    if (fds.empty()) return;
    msg->msg_control = control;
    msg->msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
}

bool isTooBig(int err) { return err == EMSGSIZE || err == ENOBUFS || err == ENOMEM || err == ETOOMANYREFS; }

}  // namespace

status_t sendFrame(int fd, MsgType type, uint16_t flags, const std::vector<uint8_t>& head, const uint8_t* bulk,
                   size_t bulkSize, const std::vector<int>& fds) {
    const WireHeader header = makeHeader(type, flags, head.size(), bulkSize, fds.size());
    if (!isPlausibleHeader(header)) return FAILED_TRANSACTION;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    iovec iov[3] = {{const_cast<WireHeader*>(&header), kHeaderSize},
                    {const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(bulk), bulkSize}};
    const size_t total = kHeaderSize + head.size() + bulkSize;
    size_t first = 0;  // first iovec with bytes left
    bool fdsSent = false;
    for (;;) {
        while (first < 3 && iov[first].iov_len == 0) ++first;
        if (first == 3) return OK;
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = 3 - first;
        if (!fdsSent) attachFds(&msg, control, fds);
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing of the message left yet: the peer gets nothing of it.
            if (!fdsSent && isTooBig(errno)) return FAILED_TRANSACTION;
            return DEAD_OBJECT;
        }
        // A small message goes in one piece.
        if (!fdsSent && static_cast<size_t>(n) == total) return OK;
        fdsSent = true;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            const size_t take = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0) ++first;
        }
    }
}

// ---- Outbox -----------------------------------------------------------------

void Outbox::push(MsgType type, uint16_t flags, const std::vector<uint8_t>& head, const uint8_t* bulk, size_t bulkSize,
                  FdList fds) {
    OutFrame f;
    const WireHeader header = makeHeader(type, flags, head.size(), bulkSize, fds.fds.size());
    f.bytes.resize(kHeaderSize + head.size() + bulkSize);
    std::memcpy(f.bytes.data(), &header, kHeaderSize);
    if (!head.empty()) std::memcpy(f.bytes.data() + kHeaderSize, head.data(), head.size());
    if (bulkSize != 0) std::memcpy(f.bytes.data() + kHeaderSize + head.size(), bulk, bulkSize);
    f.fds = std::move(fds);
    f.seq = nextSeq++;
    queued += f.bytes.size();
    frames.push_back(std::move(f));
}

void Outbox::pushRelease(uint64_t id, uint32_t count) {
    // A Release is header, u64 id, u32 count.
    constexpr size_t kCountAt = kHeaderSize + sizeof(uint64_t);
    if (auto it = mergeable.find(id); it != mergeable.end() && !frames.empty()) {
        OutFrame& f = frames[it->second - frames.front().seq];
        if (f.sent == 0) {
            uint32_t total;
            std::memcpy(&total, f.bytes.data() + kCountAt, sizeof(total));
            total = count > UINT32_MAX - total ? UINT32_MAX : total + count;
            std::memcpy(f.bytes.data() + kCountAt, &total, sizeof(total));
            return;
        }
    }
    push(MsgType::kRelease, 0, encode(ReleaseMsg{id, count}), nullptr, 0, FdList());
    mergeable[id] = frames.back().seq;
}

Outbox::Flush Outbox::flush(int fd) {
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    while (!frames.empty()) {
        OutFrame& f = frames.front();
        if (f.sent == 0) {
            // Once it starts going out, nothing merges into it any more.
            for (auto it = mergeable.begin(); it != mergeable.end(); ++it) {
                if (it->second == f.seq) {
                    mergeable.erase(it);
                    break;
                }
            }
        }
        iovec iov{f.bytes.data() + f.sent, f.bytes.size() - f.sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (f.sent == 0) attachFds(&msg, control, f.fds.fds);
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::kBlocked;
            return Flush::kBroken;
        }
        if (f.sent == 0) f.fds.reset();  // the kernel has its own copies now
        f.sent += static_cast<size_t>(n);
        if (f.sent == f.bytes.size()) {
            queued -= f.bytes.size();
            frames.pop_front();
        }
    }
    return Flush::kEmpty;
}

// ---- Sockets ----------------------------------------------------------------

std::string socketPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool makeAddress(const std::string& path, sockaddr_un* addr) {
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

UniqueFd connectTo(const std::string& dir, const std::string& name, int* err, bool nonBlocking) {
    int scratchErr = 0;
    int& e = err != nullptr ? *err : scratchErr;
    sockaddr_un addr;
    if (!makeAddress(socketPath(dir, name), &addr)) {
        e = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd.isValid()) {
        e = errno;
        return fd;
    }
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        e = errno;
        return UniqueFd();
    }
    return fd;
}

bool meansPeerGone(int err) { return err == ECONNREFUSED || err == ENOENT; }

bool readCredentials(int fd, pid_t* pid, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    *uid = cred.uid;
    return true;
}

}  // namespace android::hardware::details
