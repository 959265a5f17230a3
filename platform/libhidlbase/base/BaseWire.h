#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlSupport.h>
#include <hidl/WireLists.h>
#include <hwbinder/Parcel.h>

// Wire encoding (ours) of the base transactions (codes in BpHwBase.h). Every request
// starts with the IBase interface token; every two-way reply starts with a
// status record (writeToParcel), followed by the results only when the status
// carries no exception:
//
//   interfaceChain          reply: uint32 count, count strings
//   debug                   request: native handle, uint32 count, count strings
//   interfaceDescriptor     reply: string
//   getHashChain            reply: uint32 count, count buffers of 32 bytes
//   setHALInstrumentation   -
//   ping                    -
//   getDebugInfo            reply: int32 pid, uint64 ptr, int32 arch
//   notifySyspropsChanged   one-way (FLAG_ONEWAY), no reply
//
// linkToDeath and unlinkToDeath have no transaction: they are death links on
// the remote binder itself.

namespace android::hidl::base::V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;

namespace detail {

// Lists go through the runtime's one list codec (hidl/WireLists.h).
using ::android::hardware::details::readListCount;
using ::android::hardware::details::readStringList;
using ::android::hardware::details::writeStringList;

inline constexpr size_t kHashEntryBytes = 4 + 32;  // uint32 length, 32 bytes

inline status_t writeHashes(Parcel* p, const hidl_vec<hidl_array<uint8_t, 32>>& hashes) {
    status_t err = p->writeUint32(static_cast<uint32_t>(hashes.size()));
    for (size_t i = 0; err == OK && i < hashes.size(); ++i) {
        err = p->writeBuffer(hashes[i].data(), hashes[i].size());
    }
    return err;
}

inline status_t readHashes(const Parcel& p, hidl_vec<hidl_array<uint8_t, 32>>* out) {
    uint32_t count = 0;
    if (status_t err = readListCount(p, kHashEntryBytes, &count); err != OK) return err;
    hidl_vec<hidl_array<uint8_t, 32>> hashes(count);
    for (uint32_t i = 0; i < count; ++i) {
        const void* bytes = nullptr;
        size_t length = 0;
        if (status_t err = p.readBuffer(&bytes, &length); err != OK) return err;
        if (length != hashes[i].size()) return BAD_VALUE;
        hashes[i] = hidl_array<uint8_t, 32>(static_cast<const uint8_t*>(bytes));
    }
    *out = std::move(hashes);
    return OK;
}

inline status_t writeDebugInfo(Parcel* p, const DebugInfo& info) {
    status_t err = p->writeInt32(info.pid);
    if (err == OK) err = p->writeUint64(info.ptr);
    if (err == OK) err = p->writeInt32(static_cast<int32_t>(info.arch));
    return err;
}

inline status_t readDebugInfo(const Parcel& p, DebugInfo* out) {
    DebugInfo info;
    int32_t arch = 0;
    if (status_t err = p.readInt32(&info.pid); err != OK) return err;
    if (status_t err = p.readUint64(&info.ptr); err != OK) return err;
    if (status_t err = p.readInt32(&arch); err != OK) return err;
    info.arch = static_cast<DebugInfo::Architecture>(arch);
    *out = info;
    return OK;
}

inline status_t writeDebugRequest(Parcel* p, const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    status_t err = p->writeNativeHandle(fd.getNativeHandle());
    if (err == OK) err = writeStringList(p, options);
    return err;
}

inline status_t readDebugRequest(const Parcel& p, hidl_handle* fd, hidl_vec<hidl_string>* options) {
    native_handle_t* handle = nullptr;
    if (status_t err = p.readNativeHandle(&handle); err != OK) return err;
    hidl_handle owned;
    owned.setTo(handle, /*shouldOwn=*/true);
    if (status_t err = readStringList(p, options); err != OK) return err;
    *fd = std::move(owned);
    return OK;
}

}  // namespace detail

}  // namespace android::hidl::base::V1_0
