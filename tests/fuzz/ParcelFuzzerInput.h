#pragma once

// Input layout of parcel_fuzzer, shared with its seed tool:
//   byte 0: bits 0-1 binders in the side table; bit 2 installs the input
//           through the transport receive path (ipcResize, ipcData,
//           ipcSetObjects) instead of setIpcData
//   byte 1: fds in the side table (bits 0-1), each an open descriptor
//   bytes 2..9: the read script, one step per byte, run in a loop: the read
//           kind is byte % kReadKinds; for the raw reads the length is
//           byte / kReadKinds
//   the rest: the byte stream

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camres::fuzz::parcel {

enum ReadKind : uint8_t {
    kInt8,
    kBool,
    kInt32,
    kInt64,
    kDouble,
    kString,
    kBuffer,
    kStrongBinder,
    kNullableBinder,
    kFd,
    kNativeHandle,
    kStatus,
    kToken,
    kRaw,      // read(), a copy
    kInplace,  // readInplace(), a pointer
    kReadKinds
};

constexpr size_t kScriptSteps = 8;
constexpr size_t kHeader = 2 + kScriptSteps;
constexpr uint8_t kReceivePath = 4;
// The descriptor that a kToken step expects.
constexpr char kDescriptor[] = "a.b@1.0::IC";

constexpr uint8_t step(ReadKind kind, uint8_t rawLength = 0) {
    return static_cast<uint8_t>(kind + kReadKinds * rawLength);
}

// An input: the side tables, how they are installed, the script (repeated
// to fill kScriptSteps) and the stream.
inline std::vector<uint8_t> input(uint8_t binders, uint8_t fds, bool receivePath, const std::vector<uint8_t>& script,
                                  const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(binders | (receivePath ? kReceivePath : 0)), fds};
    for (size_t i = 0; i < kScriptSteps; ++i) out.push_back(script[i % script.size()]);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

}  // namespace camres::fuzz::parcel
