#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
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
//   raw item (write/read): the bytes, zero padding to 4, no length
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
// Padding is always written as zeros: the bytes go to another process and
// must not carry leftovers of this one's heap.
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

    Parcel() = default;
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // Replaces this parcel's contents with a copy of `other`'s (fds dup()ed),
    // read position at the start. Returns the first failure, if any.
    status_t copyFrom(const Parcel& other);

    const uint8_t* data() const { return storage.data(); }
    size_t dataSize() const { return storage.size(); }
    size_t dataAvail() const { return storage.size() - mPos; }
    size_t dataPosition() const { return mPos; }
    // Positions beyond the end are clamped to the end.
    void setDataPosition(size_t pos) const;
    // Empties the parcel (closing owned fds) and rewinds it.
    void freeData();

    // Appends `len` bytes of `data` as one item: the bytes, then zero padding
    // to 4, no length prefix (the reader must know the length). `data` may be
    // null when `len` is 0. BAD_VALUE for null data with a length, NO_MEMORY
    // past kMaxDataSize; the parcel is unchanged on either. `data` may point
    // into this parcel.
    [[nodiscard]] status_t write(const void* data, size_t len);
    // Copies the next `len` bytes into `outData` and advances past them and
    // their padding. NOT_ENOUGH_DATA when fewer than the padded length are
    // left, BAD_VALUE for null `outData` with a length; `outData` and the read
    // position are unchanged then.
    [[nodiscard]] status_t read(void* outData, size_t len) const;
    // The next `len` bytes inside this parcel, advancing past them and their
    // padding: valid while the parcel lives and is not written to. Null, with
    // the position unchanged, when fewer than the padded length are left. A
    // zero length gives a non-null pointer that must not be dereferenced.
    // The pointer is only as aligned as the read position (4 bytes after
    // whole items): copy 8-byte values out, or check the pointer itself
    // before treating it as an array of them.
    [[nodiscard]] const void* readInplace(size_t len) const;

    status_t writeInterfaceToken(const char* interface);
    // True when the next item is a string equal to `interface`; consumes it.
    bool enforceInterface(const char* interface) const;

    // Defined here: a call writes a few of these, and inlined they are a
    // store and a bounds check.
    status_t writeInt8(int8_t v) { return writeAligned<int32_t>(v); }
    status_t writeUint8(uint8_t v) { return writeAligned<uint32_t>(v); }
    status_t writeInt16(int16_t v) { return writeAligned<int32_t>(v); }
    status_t writeUint16(uint16_t v) { return writeAligned<uint32_t>(v); }
    status_t writeInt32(int32_t v) { return writeAligned(v); }
    status_t writeUint32(uint32_t v) { return writeAligned(v); }
    status_t writeInt64(int64_t v) { return writeAligned(v); }
    status_t writeUint64(uint64_t v) { return writeAligned(v); }
    status_t writeFloat(float v) { return writeAligned(v); }
    status_t writeDouble(double v) { return writeAligned(v); }
    status_t writeBool(bool v) { return writeAligned<uint32_t>(v ? 1u : 0u); }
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
    status_t readInt32(int32_t* out) const { return readAligned(out); }
    status_t readUint32(uint32_t* out) const { return readAligned(out); }
    status_t readInt64(int64_t* out) const { return readAligned(out); }
    status_t readUint64(uint64_t* out) const { return readAligned(out); }
    status_t readFloat(float* out) const { return readAligned(out); }
    status_t readDouble(double* out) const { return readAligned(out); }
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
    // Replaces the contents with a copy of `data` and the given side tables;
    // the parcel takes ownership of `fds`. Read position at the start.
    // NO_MEMORY past kMaxDataSize or kMaxObjects, BAD_VALUE for a negative fd;
    // on failure the parcel is unchanged and `fds` are closed.
    status_t setIpcData(std::vector<uint8_t> data, std::vector<sp<IBinder>> binders, std::vector<int> fds);
    // Receive path without a staging copy: ipcResize, then the transport
    // fills ipcData() straight from the socket, then ipcSetObjects.
    //
    // Makes the data exactly `size` bytes: the first min(size, dataSize())
    // bytes are kept, the rest are NOT initialised (the caller overwrites them
    // at once; they must not be read or sent before that). Growing reallocs
    // to the exact size (or takes one of the thread's kept blocks, see Storage).
    // Read position at the start, side tables kept. NO_MEMORY above
    // kMaxDataSize or when memory is short, parcel unchanged.
    [[nodiscard]] status_t ipcResize(size_t size) {
        if (size > kMaxDataSize || !storage.resize(size)) return NO_MEMORY;
        mPos = 0;
        return OK;
    }
    // The data, writable, for the transport to fill after ipcResize. Valid
    // until the next write or resize.
    uint8_t* ipcData() { return storage.data(); }
    // Installs the side tables with the checks of setIpcData, keeping the
    // data; the parcel takes ownership of `fds` (closes them on failure, and
    // closes the fds it held before on success). Read position at the start.
    [[nodiscard]] status_t ipcSetObjects(std::vector<sp<IBinder>> binders, std::vector<int> fds);

  private:
    // The bytes: up to kInlineSize inside the parcel itself, so that the
    // parcels of a small call allocate and free nothing; past that, owned
    // malloc-based bytes. realloc lets a large parcel grow without a copy
    // (glibc moves big blocks with mremap); small ones grow geometrically. A
    // freed large block is kept as its thread's spare and taken by the next
    // parcel there that needs as much, and a few small blocks of one size are
    // kept for parcels just past the inline size (Parcel.cpp says why). Bytes
    // between size() and the capacity are never exposed. The capacity never
    // exceeds kMaxDataSize, so a write that fits in it needs no cap check.
    // Neither copyable nor movable, as the parcel.
    class Storage {
      public:
        static constexpr size_t kInlineSize = 256;

        Storage() = default;
        ~Storage() {
            if (bytes != inlineBytes) releaseHeap();
        }
        Storage(const Storage&) = delete;
        Storage& operator=(const Storage&) = delete;

        uint8_t* data() const { return bytes; }
        size_t size() const { return length; }
        size_t room() const { return capacity - length; }
        // size() becomes `n`, keeping the first min(n, size()) bytes; any new
        // bytes are uninitialised. Growth past the capacity is to exactly `n`,
        // or into a kept block. False, nothing changed, when memory is short.
        [[nodiscard]] bool resize(size_t n) {
            if (n > capacity && !reserve(n)) return false;
            length = n;
            return true;
        }
        // `n` uninitialised bytes at the end, for the caller to fill; growth
        // is geometric. Null, nothing changed, when memory is short.
        [[nodiscard]] uint8_t* append(size_t n) { return n <= room() ? appendInPlace(n) : appendGrowing(n); }
        // As append, for `n` <= room().
        uint8_t* appendInPlace(size_t n) {
            uint8_t* at = bytes + length;
            length += n;
            return at;
        }
        // Empties the data, keeping the memory for the next writes.
        void clear() { length = 0; }

      private:
        [[nodiscard]] bool reserve(size_t n);
        [[nodiscard]] uint8_t* appendGrowing(size_t n);
        void releaseHeap();

        // Points at inlineBytes until the data outgrow them. Left
        // uninitialised: only written bytes are ever read.
        uint8_t* bytes = inlineBytes;
        size_t length = 0;
        size_t capacity = kInlineSize;
        alignas(16) uint8_t inlineBytes[kInlineSize];
    };

    // Little-endian stores and loads of one word; a plain copy on a
    // little-endian host, where the compiler does not fold the byte loop.
    template <typename U>
    static void storeWord(uint8_t* dst, U v) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(dst, &v, sizeof(U));
        } else {
            for (size_t i = 0; i < sizeof(U); ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    template <typename U>
    static U loadWord(const uint8_t* src) {
        U v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, src, sizeof(U));
        } else {
            for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(src[i]) << (8 * i));
        }
        return v;
    }
    template <size_t N>
    using WordOf = std::conditional_t<N == 4, uint32_t, uint64_t>;

    // Space for `n` more bytes, uninitialised, or null (parcel unchanged)
    // past kMaxDataSize or when memory is short.
    uint8_t* grow(size_t n);
    // Appends one item: a uint32 length if `lengthPrefix`, the `len` bytes of
    // `data`, then at least `minZeros` zero bytes, up to the next 4-byte
    // boundary. All or nothing: BAD_VALUE for null data with a length,
    // NO_MEMORY past the cap.
    status_t appendItem(bool lengthPrefix, const void* data, size_t len, size_t minZeros);
    // A string item of `len` bytes at `s`.
    status_t writeStringItem(const char* s, size_t len);
    template <typename T>
    status_t writeAligned(T v) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        uint8_t* at = storage.room() >= sizeof(T) ? storage.appendInPlace(sizeof(T)) : grow(sizeof(T));
        if (at == nullptr) return NO_MEMORY;
        storeWord(at, std::bit_cast<WordOf<sizeof(T)>>(v));
        return OK;
    }
    template <typename T>
    status_t readAligned(T* out) const {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        // mPos never exceeds the size; checked all the same, as readInplace does.
        const size_t size = storage.size();
        if (mPos > size || size - mPos < sizeof(T)) return NOT_ENOUGH_DATA;
        *out = std::bit_cast<T>(loadWord<WordOf<sizeof(T)>>(storage.data() + mPos));
        mPos += sizeof(T);
        return OK;
    }
    status_t readObjectIndex(uint32_t tag, int32_t* index) const;
    void closeFds();
    // Replaces the side tables, closing the fds held so far; rewinds.
    void installObjects(std::vector<sp<IBinder>> binders, std::vector<int> fds);

    Storage storage;
    mutable size_t mPos = 0;
    std::vector<sp<IBinder>> mBinders;
    std::vector<int> mFds;  // owned
};

}  // namespace android::hardware
