#pragma once

// The byte layout of capture files, shared by the recorder and the reader.
// docs/capture.md ("File format") is the same layout in words; the two
// change together, and a change that an older reader would misread takes a
// new kCaptureVersion.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vector>

#include <hidl/CaptureFile.h>

namespace android::hardware::details::capture {

static_assert(std::endian::native == std::endian::little, "capture files are little-endian, as parcels are");

// Header: magic[8], u32 version, u32 header bytes, i32 pid, u32 name bytes,
// i64 start wall ns, i64 start monotonic ns, the name.
constexpr size_t kHeaderFixedBytes = 40;

// Every record: u32 length of what follows, then u8 type.
enum RecordType : uint8_t { kCallRecord = 1, kTrailerRecord = 2 };

// A call record's fields before its variable parts (after the length word).
constexpr size_t kCallFixedBytes = 64;
// Bits of a call record's byte 2.
constexpr uint8_t kHasReplyBit = 0x01;
constexpr uint8_t kInjectedBit = 0x02;

// One object table entry.
constexpr size_t kObjectBytes = 40;

// The trailer, length word included.
constexpr size_t kTrailerBodyBytes = 28;
constexpr size_t kTrailerBytes = 4 + kTrailerBodyBytes;

// Lengths beyond these are a damaged file, not a record to allocate for.
constexpr uint32_t kMaxRecordBytes = 96u << 20;
constexpr uint32_t kMaxNameBytes = 4096;

// Writes values at a cursor; the caller has sized the space.
class Writer {
  public:
    explicit Writer(unsigned char* at) : at(at) {}
    template <typename T>
    void put(T value) {
        std::memcpy(at, &value, sizeof(T));
        at += sizeof(T);
    }
    void bytes(const void* data, size_t length) {
        if (length != 0) std::memcpy(at, data, length);
        at += length;
    }
    void zeros(size_t length) {
        std::memset(at, 0, length);
        at += length;
    }
    unsigned char* position() const { return at; }

  private:
    unsigned char* at;
};

// An object table: its count, then kObjectBytes per object.
inline void putObjects(Writer* w, const std::vector<CaptureObject>& objects) {
    w->put<uint32_t>(static_cast<uint32_t>(objects.size()));
    for (const CaptureObject& o : objects) {
        w->put<uint32_t>(o.offset);
        w->put<uint8_t>(static_cast<uint8_t>(o.kind));
        w->put<uint8_t>(o.hashed ? 1 : 0);
        w->put<uint16_t>(0);
        w->put<uint64_t>(o.identity);
        w->put<uint64_t>(o.device);
        w->put<uint64_t>(o.size);
        w->put<uint64_t>(o.hash);
    }
}

// Reads values from a bounded span; a read past the end fails and leaves
// the reader failed.
class Reader {
  public:
    Reader(const unsigned char* begin, size_t length) : at(begin), end(begin + length) {}
    template <typename T>
    bool get(T* out) {
        if (static_cast<size_t>(end - at) < sizeof(T)) return fail();
        std::memcpy(out, at, sizeof(T));
        at += sizeof(T);
        return true;
    }
    bool skip(size_t length) {
        if (static_cast<size_t>(end - at) < length) return fail();
        at += length;
        return true;
    }
    const unsigned char* take(size_t length) {
        if (static_cast<size_t>(end - at) < length) {
            fail();
            return nullptr;
        }
        const unsigned char* start = at;
        at += length;
        return start;
    }
    bool ok() const { return good; }

  private:
    bool fail() {
        good = false;
        at = end;
        return false;
    }
    const unsigned char* at;
    const unsigned char* end;
    bool good = true;
};

}  // namespace android::hardware::details::capture
