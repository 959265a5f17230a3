// libFuzzer target for the value decoders of the shared marshalling
// (camres/hidl/Marshal.h); input layout in MarshalFuzzerInput.h, seeds from
// marshal_fuzzer_seeds.cpp.
//
// Every read must succeed, or fail leaving the value and the read position
// as they were. Scalar vectors are read as one block; each such read is
// checked against a reading of the same bytes one item at a time: same
// status, same value, same end, and the value encodes back to exactly the
// bytes it came from. Every read is also made as a stub makes it, lending
// the parcel's bytes (readLentValues), and must agree with the copying one.
// Anything else aborts, so the fuzzer reports it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include <hwbinder/Parcel.h>

#include "FuzzCheck.h"
#include "MarshalFuzzerInput.h"

namespace {

using android::NOT_ENOUGH_DATA;
using android::OK;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;
using camres::fuzz::check;
using camres::hidl::readValue;
using camres::hidl::writeValue;
using namespace camres::fuzz::marshal;

// The reference decoding: the count, then one scalar item per element.
template <typename T>
status_t readItemByItem(const Parcel& p, hidl_vec<T>* out) {
    const size_t start = p.dataPosition();
    uint32_t count = 0;
    status_t err = p.readUint32(&count);
    if (err == OK && count > p.dataAvail() / sizeof(T)) err = NOT_ENOUGH_DATA;
    hidl_vec<T> value;
    if (err == OK) value.resize(count);
    for (size_t i = 0; err == OK && i < count; ++i) err = readValue(p, &value[i]);
    if (err != OK) {
        p.setDataPosition(start);
        return err;
    }
    *out = std::move(value);
    return OK;
}

// Reads the value at `start` again, lending, and checks that it agrees with
// the copying read that gave `err`, `end` and `got`; leaves the position at
// `end`.
template <typename T>
void checkLentRead(const Parcel& p, size_t start, status_t err, size_t end, const T& got, const T& sentinel) {
    p.setDataPosition(start);
    std::tuple<T> lent{sentinel};
    const status_t lentErr = camres::hidl::readLentValues(p, &lent);
    check(lentErr == err, "lent and copying reads agree on the status");
    check(p.dataPosition() == end, "lent and copying reads end at the same place");
    check(std::get<0>(lent) == got, "lent and copying reads agree on the value");
    p.setDataPosition(end);
}

template <typename T>
status_t readBlock(const Parcel& p) {
    const size_t start = p.dataPosition();
    const hidl_vec<T> sentinel = {T{7}};
    hidl_vec<T> got = sentinel;
    const status_t err = readValue(p, &got);
    const size_t end = p.dataPosition();
    checkLentRead(p, start, err, end, got, sentinel);

    p.setDataPosition(start);
    hidl_vec<T> reference;
    const status_t referenceErr = readItemByItem(p, &reference);
    check(err == referenceErr, "block and item-by-item reads agree on the status");
    check(p.dataPosition() == end, "block and item-by-item reads end at the same place");
    if (err != OK) {
        check(got == sentinel, "failed read left the value alone");
        return err;
    }
    check(got == reference, "block and item-by-item reads agree on the value");
    Parcel again;
    check(writeValue(again, got) == OK, "a read vector writes back");
    check(again.dataSize() == end - start && std::memcmp(again.data(), p.data() + start, end - start) == 0,
          "a read vector writes back to the same bytes");
    return OK;
}

template <typename T>
status_t readChecked(const Parcel& p, const T& sentinel) {
    const size_t start = p.dataPosition();
    T got = sentinel;
    const status_t err = readValue(p, &got);
    if (err != OK) {
        check(p.dataPosition() == start, "failed read did not move");
        check(got == sentinel, "failed read left the value alone");
    }
    checkLentRead(p, start, err, p.dataPosition(), got, sentinel);
    return err;
}

status_t readOne(const Parcel& p, uint8_t step) {
    switch (step % kValueKinds) {
        case kVecInt32: return readBlock<int32_t>(p);
        case kVecUint32: return readBlock<uint32_t>(p);
        case kVecUint64: return readBlock<uint64_t>(p);
        case kVecBool: return readChecked(p, hidl_vec<bool>{true});
        case kVecString: return readChecked(p, hidl_vec<hidl_string>{"sentinel"});
        case kString: return readChecked(p, hidl_string("sentinel"));
        case kRecord: {
            Sample sentinel;
            sentinel.id = 99;
            sentinel.name = "sentinel";
            return readChecked(p, sentinel);
        }
        default: return readChecked(p, hidl_vec<hidl_vec<uint32_t>>{{1u}});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kScriptSteps) return 0;
    Parcel p;
    check(p.setIpcData(std::vector<uint8_t>(data + kScriptSteps, data + size), {}, {}) == OK,
          "setIpcData of a small message");
    for (int pass = 0; pass < 64; ++pass) {
        bool progressed = false;
        for (size_t i = 0; i < kScriptSteps; ++i) {
            const size_t before = p.dataPosition();
            const status_t err = readOne(p, data[i]);
            check(p.dataPosition() <= p.dataSize(), "position within the data");
            if (err != OK) check(p.dataPosition() == before, "failed read did not move");
            progressed = progressed || p.dataPosition() != before;
        }
        if (!progressed) break;
    }
    return 0;
}
