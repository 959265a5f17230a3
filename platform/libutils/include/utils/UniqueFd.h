#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace android {

// Owns one file descriptor: closes it on destruction, moves but never copies.
// Never retries close(): on Linux the descriptor is gone even when close fails with EINTR.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : held(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : held(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return held; }
    bool isValid() const { return held >= 0; }

    // Gives up ownership without closing.
    int release() { return std::exchange(held, -1); }

    // Closes the held descriptor (keeping errno as it was) and takes `fd`.
    void reset(int fd = -1) {
        if (held >= 0 && held != fd) {
            const int saved = errno;
            ::close(held);
            errno = saved;
        }
        held = fd;
    }

  private:
    int held = -1;
};

}  // namespace android
