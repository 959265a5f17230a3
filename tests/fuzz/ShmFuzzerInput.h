#pragma once

// Input of shm_fuzzer, shared with its seed tool: u32 tail, u32 head (the
// consumer's cursor and what the producer claims), then the ring's bytes
// (missing ones read as zeros, extra ones are ignored): a ring as a hostile
// peer may leave it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ShmChannel.h"

namespace camres::fuzz::shm {

constexpr size_t kPrefix = 8;

struct Input {
    uint32_t tail = 0;
    uint32_t head = 0;
    std::vector<uint8_t> ring = std::vector<uint8_t>(android::hardware::details::kShmRingBytes);
};

inline Input parse(const uint8_t* data, size_t size) {
    Input in;
    if (size < kPrefix) return in;
    std::memcpy(&in.tail, data, 4);
    std::memcpy(&in.head, data + 4, 4);
    std::memcpy(in.ring.data(), data + kPrefix, std::min(size - kPrefix, in.ring.size()));
    return in;
}

inline std::vector<uint8_t> serialize(const Input& in) {
    std::vector<uint8_t> out(kPrefix);
    std::memcpy(out.data(), &in.tail, 4);
    std::memcpy(out.data() + 4, &in.head, 4);
    // Trailing zeros are what parse() fills in: leave them out.
    size_t used = in.ring.size();
    while (used > 0 && in.ring[used - 1] == 0) --used;
    out.insert(out.end(), in.ring.begin(), in.ring.begin() + static_cast<long>(used));
    return out;
}

}  // namespace camres::fuzz::shm
