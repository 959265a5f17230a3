#pragma once

// Bytes written straight into a process's socket, for tests that must speak
// the wire as a buggy or hostile peer would. The messages are built here from
// the wire format (header: u32 magic "CRT2", u16 type, u16 flags, u32 head
// size, u32 bulk size, u32 fd count, u32 reserved), independently of the
// transport's own encoders.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace camres::transport_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWireMagic = 0x32545243;
constexpr size_t kWireHeaderSize = 24;

// Message types, as the wire numbers them.
enum WireType : uint16_t {
    kWireHello = 1,
    kWireTransaction = 2,
    kWireReply = 3,
    kWireClaim = 4,
    kWireClaimDone = 5,
    kWireRelease = 6,
    kWireHoldDone = 7,
    kWireGrant = 8,
    kWireOnewayDone = 9,
};

template <typename T>
void put(Bytes* b, T v) {
    const size_t at = b->size();
    b->resize(at + sizeof(T));
    std::memcpy(b->data() + at, &v, sizeof(T));
}
void putName(Bytes* b, const std::string& name);

Bytes header(uint16_t type, uint32_t headSize, uint32_t fds = 0, uint32_t magic = kWireMagic, uint16_t flags = 0,
             uint32_t bulkSize = 0);
// A whole message: header, head and bulk.
Bytes frame(uint16_t type, const Bytes& head, uint16_t flags = 0, const Bytes& bulk = {});
// Hello of `kind` (1 call, 2 control) naming `name`.
Bytes hello(const std::string& name, uint8_t kind = 1);
// A transaction with an empty parcel and no hold.
Bytes transaction(uint64_t target, uint32_t code, uint16_t flags = 0);
// A Claim of object `id`, granted (so the claimant says) by `introducer`
// under `grantToken`; the owner answers with `replyToken`.
Bytes claim(uint64_t id, uint64_t grantToken, uint64_t replyToken, const std::string& introducer);

// A name the server accepts as ours (a process name carries the sender's
// pid), distinct per `tag`.
std::string ourName(const std::string& tag = "0123456789abcdef");

// The socket file of process `pid` in runtime directory `dir`, or "".
std::string socketIn(const std::string& dir, pid_t pid);
// The same in the test's runtime directory.
std::string socketOf(pid_t pid);

struct RawMessage {
    uint16_t type = 0;
    uint16_t flags = 0;
    Bytes payload;  // the head
    Bytes bulk;
};

// What a ClaimDone says: the claimant's reply token and whether the owner
// counted it. Nothing when `m` is no well-formed ClaimDone.
struct ClaimAnswer {
    uint64_t replyToken = 0;
    bool found = false;
};
std::optional<ClaimAnswer> claimAnswer(const RawMessage& m);

// A raw connection to a socket of the runtime directory.
class RawSocket {
  public:
    explicit RawSocket(const std::string& path);
    // Adopts a connected descriptor.
    explicit RawSocket(int fd) : fd(fd), connected(fd >= 0) {}
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool send(const Bytes& bytes);
    // The next whole message, within the deadline.
    std::optional<RawMessage> receive(std::chrono::milliseconds deadline);
    // True when the other end closed within the deadline.
    bool closedByPeer();

    int fd = -1;
    bool connected = false;

  private:
    Bytes buffered;
};

// A listening socket at <runtime dir>/<name>, as a process's own: peers that
// answer a raw process connect to it.
class RawListener {
  public:
    explicit RawListener(const std::string& name);
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    // The next connection, within the deadline; null when none came.
    std::unique_ptr<RawSocket> accept(std::chrono::milliseconds deadline);
    bool listening() const { return fd >= 0; }

  private:
    int fd = -1;
    std::string path;
};

}  // namespace camres::transport_test
