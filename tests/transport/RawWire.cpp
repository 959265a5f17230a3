/*
 * Builds wire messages byte by byte and moves them over plain Unix stream sockets. The small
 * builders fill a head, frame() puts the header before it, and RawSocket sends the result as it
 * is. A stream keeps no message borders, so receive() gathers bytes in a buffer and cuts messages
 * out by the sizes in their headers. Sockets are found or created by name in a runtime directory,
 * and waits are bounded by a deadline.
 */
#include "RawWire.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "TransportHarness.h"

namespace camres::transport_test {

namespace {

// The socket type of the runtime directory's sockets.
constexpr int kSocketType = SOCK_STREAM;

bool addressOf(const std::string& path, sockaddr_un* addr) {
    // The path needs room for its terminating zero, so one that fills sun_path exactly is refused
    // rather than cut.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Never negative, because poll() takes a negative timeout as "wait forever". At 0 it still
    // reports data that is already there.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

void putName(Bytes* b, const std::string& name) {
    // The length travels in one byte, so a name must be at most 255 bytes to be described
    // correctly.
    put(b, static_cast<uint8_t>(name.size()));
    b->insert(b->end(), name.begin(), name.end());
}

// The fields land at offsets 0, 4, 6, 8, 12, 16 and 20, 24 bytes in all, which receive() relies
// on. The sizes and fd count are written as given and never checked against real data, so a test
// can make a header that lies.
Bytes header(uint16_t type, uint32_t headSize, uint32_t fds, uint32_t magic, uint16_t flags, uint32_t bulkSize) {
    Bytes b;
    put(&b, magic);
    put(&b, type);
    put(&b, flags);
    put(&b, headSize);
    put(&b, bulkSize);
    put(&b, fds);
    put(&b, uint32_t{0});
    return b;
}

Bytes frame(uint16_t type, const Bytes& head, uint16_t flags, const Bytes& bulk) {
    Bytes b =
            header(type, static_cast<uint32_t>(head.size()), 0, kWireMagic, flags, static_cast<uint32_t>(bulk.size()));
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), bulk.begin(), bulk.end());
    return b;
}

// hello("ab") has the head 1, 2, 'a', 'b': four bytes, so 28 with the header.
Bytes hello(const std::string& name, uint8_t kind) {
    Bytes payload;
    put(&payload, kind);
    putName(&payload, name);
    return frame(kWireHello, payload);
}

// The fields are packed without padding: 8 + 4 + 8 + 8 + 4 + 1 + 4 = 37 bytes of head, 61 for the
// frame.
Bytes transaction(uint64_t target, uint32_t code, uint16_t flags) {
    Bytes head;
    put(&head, target);
    put(&head, code);
    put(&head, uint64_t{0});  // hold token
    put(&head, uint64_t{0});  // call id
    put(&head, int32_t{0});   // caller's thread id
    put(&head, uint8_t{0});   // stack depth
    put(&head, uint32_t{0});  // binders
    return frame(kWireTransaction, head, flags);
}

Bytes claim(uint64_t id, uint64_t grantToken, uint64_t replyToken, const std::string& introducer) {
    Bytes head;
    put(&head, id);
    put(&head, grantToken);
    put(&head, replyToken);
    putName(&head, introducer);
    return frame(kWireClaim, head);
}

std::optional<ClaimAnswer> claimAnswer(const RawMessage& m) {
    // Nine bytes are the 8-byte reply token and one found flag, where any nonzero value counts as
    // found.
    if (m.type != kWireClaimDone || m.payload.size() != 9 || !m.bulk.empty()) return std::nullopt;
    ClaimAnswer a;
    std::memcpy(&a.replyToken, m.payload.data(), sizeof(a.replyToken));
    a.found = m.payload[8] != 0;
    return a;
}

std::string ourName(const std::string& tag) { return "p" + std::to_string(getpid()) + "-" + tag; }

std::string socketIn(const std::string& dir, pid_t pid) {
    // The closing dash keeps pid 12 from matching the socket of pid 123.
    const std::string prefix = "p" + std::to_string(pid) + "-";
    std::string found;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened ends the loop at once and gives "". With several matches
    // the last one read wins.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found = dir + "/" + e->d_name;
    }
    if (d != nullptr) closedir(d);
    return found;
}

std::string socketOf(pid_t pid) { return socketIn(testRuntimeDir(), pid); }

RawSocket::RawSocket(const std::string& path) {
    fd = socket(AF_UNIX, kSocketType | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    connected = fd >= 0 && addressOf(path, &addr) && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

RawSocket::~RawSocket() {
    if (fd >= 0) close(fd);
}

bool RawSocket::send(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process. A partly sent message is false too.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<RawMessage> RawSocket::receive(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The buffer is looked at before the socket: one recv() may have brought several messages,
        // and waiting for more bytes would then time out with a whole one in hand.
        if (buffered.size() >= kWireHeaderSize) {
            uint32_t head = 0, bulk = 0;
            std::memcpy(&head, buffered.data() + 8, sizeof(head));
            std::memcpy(&bulk, buffered.data() + 12, sizeof(bulk));
            // Summed as size_t, so large sizes in a header do not wrap at 32 bits.
            const size_t whole = kWireHeaderSize + size_t{head} + bulk;
            if (buffered.size() >= whole) {
                RawMessage m;
                std::memcpy(&m.type, buffered.data() + 4, sizeof(m.type));
                std::memcpy(&m.flags, buffered.data() + 6, sizeof(m.flags));
                m.payload.assign(buffered.begin() + kWireHeaderSize, buffered.begin() + kWireHeaderSize + head);
                m.bulk.assign(buffered.begin() + kWireHeaderSize + head, buffered.begin() + whole);
                // Only this message is removed; the start of the next one stays for the next call.
                buffered.erase(buffered.begin(), buffered.begin() + whole);
                return m;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(end)) != 1) return std::nullopt;
        uint8_t chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        buffered.insert(buffered.end(), chunk, chunk + n);
    }
}

// Reads and drops whatever is still queued until the end of the stream shows, so messages not yet
// received are lost. A reset counts as closed as well.
bool RawSocket::closedByPeer() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(end)) != 1) return false;
        uint8_t chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

RawListener::RawListener(const std::string& name) : path(testRuntimeDir() + "/" + name) {
    sockaddr_un addr;
    if (!addressOf(path, &addr)) return;
    const int s = socket(AF_UNIX, kSocketType | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // On failure `fd` stays -1, which is how listening() reports it and why the destructor then
    // leaves the path alone.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 8) != 0) {
        close(s);
        return;
    }
    fd = s;
}

RawListener::~RawListener() {
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
    }
}

std::unique_ptr<RawSocket> RawListener::accept(std::chrono::milliseconds deadline) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, static_cast<int>(deadline.count())) != 1) return nullptr;
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The new RawSocket owns the descriptor and closes it.
    return c < 0 ? nullptr : std::make_unique<RawSocket>(c);
}

}  // namespace camres::transport_test
