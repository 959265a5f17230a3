#pragma once

// Input of wire_fuzzer, shared with its seed tool:
//   u8 options (kHelloFirst, kReplyTarget), u8 chunk (the second pass feeds
//   the stream chunk + 1 bytes at a time), then the bytes of the stream, as
//   a peer would write them to a connection (at most kMaxStream).

#include <cstddef>
#include <cstdint>

namespace camres::fuzz::wire {

// Only a Hello may come first, as on a connection that has not introduced
// itself yet.
constexpr uint8_t kHelloFirst = 1;
// Replies' bulk goes into a parcel the caller set, as for a waiting call.
constexpr uint8_t kReplyTarget = 2;

constexpr size_t kPrefix = 2;
// Fits a socket's buffer whole, so that one write never waits for a reader.
constexpr size_t kMaxStream = 64 * 1024;

}  // namespace camres::fuzz::wire
