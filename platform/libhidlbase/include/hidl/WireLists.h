#pragma once

// The wire encoding of counted lists, written once for every transaction
// that carries one: uint32 count, then the entries in order.
//
// A reader refuses a count that could not fit in the bytes left before it
// allocates anything, so a hostile count cannot make it reserve gigabytes.

#include <cstddef>
#include <cstdint>
#include <utility>

#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace android::hardware::details {

// Smallest encoding of one string: uint32 length, NUL and padding.
inline constexpr size_t kMinWireStringBytes = 8;

// Reads a list count whose entries take at least `minEntryBytes` each;
// BAD_VALUE when that many entries cannot be in what is left.
inline status_t readListCount(const Parcel& p, size_t minEntryBytes, uint32_t* count) {
    uint32_t n = 0;
    if (status_t err = p.readUint32(&n); err != OK) return err;
    if (n > p.dataAvail() / minEntryBytes) return BAD_VALUE;
    *count = n;
    return OK;
}

inline status_t writeStringList(Parcel* p, const hidl_vec<hidl_string>& strings) {
    status_t err = p->writeUint32(static_cast<uint32_t>(strings.size()));
    for (size_t i = 0; err == OK && i < strings.size(); ++i) err = p->writeString(strings[i]);
    return err;
}

// *out is changed only when the whole list was read.
inline status_t readStringList(const Parcel& p, hidl_vec<hidl_string>* out) {
    uint32_t count = 0;
    if (status_t err = readListCount(p, kMinWireStringBytes, &count); err != OK) return err;
    hidl_vec<hidl_string> strings(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (status_t err = p.readString(&strings[i]); err != OK) return err;
    }
    *out = std::move(strings);
    return OK;
}

}  // namespace android::hardware::details
