#pragma once

// Input layout of marshal_fuzzer, shared with its seed tool:
//   bytes 0..3: the read script, one value kind per byte (byte % kValueKinds),
//               run in a loop
//   the rest:   the byte stream

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include <camres/hidl/Marshal.h>
#include <hidl/HidlSupport.h>

namespace camres::fuzz::marshal {

enum ValueKind : uint8_t {
    kVecInt32,
    kVecUint32,
    kVecUint64,
    kVecBool,
    kVecString,
    kString,
    kRecord,
    kVecVecUint32,
    kValueKinds
};

constexpr size_t kScriptSteps = 4;

// A record with a field of every shape: scalars, a block vector, a string
// and a vector of block vectors.
struct Sample {
    int32_t id = 0;
    ::android::hardware::hidl_vec<uint64_t> stamps;
    bool on = false;
    ::android::hardware::hidl_string name;
    ::android::hardware::hidl_vec<::android::hardware::hidl_vec<uint32_t>> grid;
    bool operator==(const Sample&) const = default;
};

inline std::vector<uint8_t> input(const std::vector<uint8_t>& script, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < kScriptSteps; ++i) out.push_back(script[i % script.size()]);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

}  // namespace camres::fuzz::marshal

namespace camres::hidl {
template <>
struct RecordFields<fuzz::marshal::Sample> {
    using S = fuzz::marshal::Sample;
    static constexpr auto kFields = std::make_tuple(&S::id, &S::stamps, &S::on, &S::name, &S::grid);
};
}  // namespace camres::hidl
