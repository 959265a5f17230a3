#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cutils/native_handle.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android::hardware {

class IBinder;
class hidl_string;

// The request or reply of one transaction: a byte stream plus two side tables,
// the binder objects and the file descriptors it carries.
//
// Encoding (ours): every item starts on a 4-byte boundary and is little-endian.
//   int8/uint8/bool/int16/uint16, int32/uint32, float: 4 bytes
//   int64/uint64, double: 8 bytes
//   string: uint32 length, the bytes, a NUL, zero padding to 4
//   buffer: uint32 length, the bytes, zero padding to 4
//   binder: uint32 kBinderTag, int32 index into binders() (-1 for null)
//   fd:     uint32 kFdTag, uint32 index into fds()
//   native handle: int32 numFds, int32 numInts, numFds fd items, numInts int32
//   interface token: a string
// The side tables let a transport translate objects when the parcel crosses a
// process boundary: the byte stream refers to them only by index.
//
// Thread rule: one parcel is used by one thread at a time. Reads are const
// (the read position is mutable) so that handlers can take `const Parcel&`.
//
// Every read checks bounds and kinds: truncated or malformed data gives
// NOT_ENOUGH_DATA or BAD_TYPE/BAD_VALUE and leaves the out-parameter and the
// read position unchanged, never reading past the end. The data come from a
// peer that may be buggy or hostile.
class Parcel {
  public:
    // No parcel grows past this; a write that would gets NO_MEMORY and leaves
    // the parcel unchanged. Without a cap one request could make a reader of a
    // length field allocate gigabytes.
    static constexpr size_t kMaxDataSize = 16 * 1024 * 1024;
    static constexpr size_t kMaxObjects = 4096;
    static constexpr uint32_t kBinderTag = 0x42444e52;  // "RNDB"
    static constexpr uint32_t kFdTag = 0x46445343;      // "CSDF"

    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // Replaces this parcel's contents with a copy of `other`'s (fds dup()ed),
    // read position at the start. Returns the first failure, if any.
    status_t copyFrom(const Parcel& other);

    const uint8_t* data() const { return mData.data(); }
    size_t dataSize() const { return mData.size(); }
    size_t dataAvail() const { return mData.size() - mPos; }
    size_t dataPosition() const { return mPos; }
    // Positions beyond the end are clamped to the end.
    void setDataPosition(size_t pos) const;
    // Empties the parcel (closing owned fds) and rewinds it.
    void freeData();

    status_t writeInterfaceToken(const char* interface);
    // True when the next item is a string equal to `interface`; consumes it.
    bool enforceInterface(const char* interface) const;

    status_t writeInt8(int8_t v);
    status_t writeUint8(uint8_t v);
    status_t writeInt16(int16_t v);
    status_t writeUint16(uint16_t v);
    status_t writeInt32(int32_t v);
    status_t writeUint32(uint32_t v);
    status_t writeInt64(int64_t v);
    status_t writeUint64(uint64_t v);
    status_t writeFloat(float v);
    status_t writeDouble(double v);
    status_t writeBool(bool v);
    status_t writeCString(const char* s);
    status_t writeString(const std::string& s);
    status_t writeString(const hidl_string& s);
    // `length` bytes of `data` (may be null when length is 0).
    status_t writeBuffer(const void* data, size_t length);
    // A null binder is allowed.
    status_t writeStrongBinder(const sp<IBinder>& binder);
    // Writes a dup() of `fd`; the parcel owns the copy. BAD_VALUE for fd < 0.
    status_t writeFileDescriptor(int fd);
    // Null writes numFds = numInts = -1.
    status_t writeNativeHandle(const native_handle_t* handle);

    status_t readInt8(int8_t* out) const;
    status_t readUint8(uint8_t* out) const;
    status_t readInt16(int16_t* out) const;
    status_t readUint16(uint16_t* out) const;
    status_t readInt32(int32_t* out) const;
    status_t readUint32(uint32_t* out) const;
    status_t readInt64(int64_t* out) const;
    status_t readUint64(uint64_t* out) const;
    status_t readFloat(float* out) const;
    status_t readDouble(double* out) const;
    // BAD_VALUE for a stored value other than 0 or 1.
    status_t readBool(bool* out) const;
    status_t readString(std::string* out) const;
    status_t readString(hidl_string* out) const;
    // Points *data at the bytes inside this parcel (valid while it lives and is
    // not written to) and sets *length.
    status_t readBuffer(const void** data, size_t* length) const;
    // UNEXPECTED_NULL for a null binder.
    status_t readStrongBinder(sp<IBinder>* out) const;
    status_t readNullableStrongBinder(sp<IBinder>* out) const;
    // The fd stays owned by the parcel.
    status_t readFileDescriptor(int* out) const;
    // A new handle with dup()ed fds, owned by the caller; *out is null for a
    // null handle.
    status_t readNativeHandle(native_handle_t** out) const;

    // ---- Transport side: the side tables and raw contents. ----
    const std::vector<sp<IBinder>>& binders() const { return mBinders; }
    const std::vector<int>& fds() const { return mFds; }
    // Replaces the contents with `data` and the given side tables; the parcel
    // takes ownership of `fds`. Read position at the start.
    status_t setIpcData(std::vector<uint8_t> data, std::vector<sp<IBinder>> binders,
                        std::vector<int> fds);

  private:
    status_t writeRaw(const void* p, size_t n);
    status_t readRaw(void* p, size_t n) const;
    template <typename T>
    status_t writeAligned(T v);
    template <typename T>
    status_t readAligned(T* out) const;
    status_t readObjectIndex(uint32_t tag, int32_t* index) const;
    void closeFds();

    std::vector<uint8_t> mData;
    mutable size_t mPos = 0;
    std::vector<sp<IBinder>> mBinders;
    std::vector<int> mFds;  // owned
};

}  // namespace android::hardware
