#pragma once

// The channel: socket I/O of the transport. Sends and receives whole
// messages (Wire.h) in records over Unix-domain sockets, with descriptors by
// SCM_RIGHTS, and opens the sockets of the runtime directory. Knows nothing of
// peers or objects.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <utils/Errors.h>

#include "Wire.h"

struct sockaddr_un;

namespace android::hardware::detail {

// An owned descriptor: closed when the owner goes, unless released.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : value(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : value(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return value; }
    bool isValid() const { return value >= 0; }
    int release() { return std::exchange(value, -1); }
    void reset(int fd = -1);

  private:
    int value = -1;
};

// Owned fds of one message: closed unless released.
class FdList {
  public:
    FdList() = default;
    FdList(const FdList&) = delete;
    FdList& operator=(const FdList&) = delete;
    FdList(FdList&& o) noexcept : fds(std::exchange(o.fds, {})) {}
    FdList& operator=(FdList&& o) noexcept {
        if (this != &o) {
            reset();
            fds = std::exchange(o.fds, {});
        }
        return *this;
    }
    ~FdList() { reset(); }
    void reset();
    std::vector<int> release() { return std::exchange(fds, {}); }
    std::vector<int> fds;
};

struct Message {
    MsgType type = MsgType::kHello;
    uint16_t flags = 0;
    std::vector<uint8_t> payload;
    FdList fds;
};

enum class RecvResult { kMessage, kAgain, kClosed, kMalformed };

// Reassembles messages from records. One reader at a time; in non-blocking
// mode a message that is only partly there is kept for the next call.
class Receiver {
  public:
    RecvResult receive(int fd, bool blocking, Message* out);

  private:
    RecvResult fail();

    bool inMessage = false;
    Message pending;
    size_t filled = 0;
    std::vector<uint8_t> recordBuffer;
};

// Sends one message, in records; `fds` go with the first record. OK;
// FAILED_TRANSACTION for a message too big for the wire (nothing sent) or one
// the kernel refuses for its size; DEAD_OBJECT when the socket is broken.
status_t sendMessage(int fd, MsgType type, uint16_t flags, const std::vector<uint8_t>& payload,
                     const std::vector<int>& fds);

std::string socketPath(const std::string& dir, const std::string& name);
bool makeAddress(const std::string& path, sockaddr_un* addr);

// A connected socket to `name` in `dir`, or -1 with the errno in *err.
int connectTo(const std::string& dir, const std::string& name, int* err = nullptr);

// The other end's pid and uid, from SO_PEERCRED.
bool readCredentials(int fd, pid_t* pid, uid_t* uid);

}  // namespace android::hardware::detail
