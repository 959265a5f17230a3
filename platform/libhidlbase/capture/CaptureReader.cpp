/*
 * Turns a capture file back into a header and a list of call records. readCaptureFile() loads the
 * whole file into memory and passes it to decodeCaptureBytes(), which also works on bytes already
 * in memory. The decoder checks the magic, the version and the header, then steps from record to
 * record by their length words, giving each body its own bounded Reader. The small read helpers
 * consume fields from that Reader in exactly the order the recorder put them, so the two sides
 * must change together. Damage is an error, while a file that merely ends early decodes with
 * `truncated` set.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <hidl/CaptureFile.h>
#include <utils/UniqueFd.h>

#include "capture/CaptureFormat.h"

namespace android::hardware::details {

namespace {

using capture::Reader;

// Reads until end of file without asking for the size first. Growing `out` may throw
// std::bad_alloc, which readCaptureFile() catches.
bool readWhole(int fd, std::vector<unsigned char>* out, int* err) {
    unsigned char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A signal interrupted the read before it delivered anything; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (n == 0) return true;
        out->insert(out->end(), chunk, chunk + n);
    }
}

// Two hex digits per byte, so unprintable bytes can stand in an error message: 0x0a becomes "0a".
std::string printableMagic(const unsigned char* bytes, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

// A u32 length, then that many bytes. take() checks the length against what is left of the record
// before assign() allocates. Length 0 gives an empty blob, not a failure.
bool readBlob(Reader* r, std::vector<uint8_t>* out) {
    uint32_t length = 0;
    if (!r->get(&length)) return false;
    const unsigned char* bytes = r->take(length);
    if (bytes == nullptr) return false;
    out->assign(bytes, bytes + length);
    return true;
}

bool readText(Reader* r, std::string* out) {
    uint32_t length = 0;
    if (!r->get(&length)) return false;
    const unsigned char* bytes = r->take(length);
    if (bytes == nullptr) return false;
    out->assign(reinterpret_cast<const char*>(bytes), length);
    return true;
}

// Reads what putObjects() wrote: a u32 count, then the fixed-size entries. A count of 0 succeeds
// with an empty table.
bool readObjects(Reader* r, std::vector<CaptureObject>* out) {
    uint32_t count = 0;
    if (!r->get(&count)) return false;
    // Each entry has its fixed size: a count the record cannot hold is damage.
    if (count > capture::kMaxRecordBytes / capture::kObjectBytes) return false;
    // Taken whole first, so that a count beyond the record's bytes fails
    // before anything is allocated for it.
    const unsigned char* table = r->take(size_t{count} * capture::kObjectBytes);
    if (table == nullptr) return false;
    Reader entries(table, size_t{count} * capture::kObjectBytes);
    out->clear();
    out->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        CaptureObject o;
        uint8_t kind = 0;
        uint8_t hashed = 0;
        uint16_t reserved = 0;
        // Same order and widths as putObjects(): 4 + 1 + 1 + 2 + 4 * 8 = 40 bytes, which is
        // kObjectBytes.
        if (!entries.get(&o.offset) || !entries.get(&kind) || !entries.get(&hashed) || !entries.get(&reserved) ||
            !entries.get(&o.identity) || !entries.get(&o.device) || !entries.get(&o.size) || !entries.get(&o.hash)) {
            return false;
        }
        // Checked before the cast, so that no value above the last kind gets into the enum.
        if (kind > static_cast<uint8_t>(CaptureObjectKind::kFd)) return false;
        o.kind = static_cast<CaptureObjectKind>(kind);
        o.hashed = hashed != 0;
        out->push_back(o);
    }
    return true;
}

// Reads a call record after its type byte, which the caller has consumed. With that byte the fixed
// part is 4 + 4 * 8 + 7 * 4 = 64 bytes, kCallFixedBytes.
bool readCall(Reader* r, CaptureRecord* c) {
    uint8_t side = 0;
    uint8_t bits = 0;
    uint8_t reserved = 0;
    int32_t status = 0;
    if (!r->get(&side) || !r->get(&bits) || !r->get(&reserved) || !r->get(&c->monotonicNs) || !r->get(&c->wallNs) ||
        !r->get(&c->durationNs) || !r->get(&c->callId) || !r->get(&c->callingPid) || !r->get(&c->callingTid) ||
        !r->get(&c->servingPid) || !r->get(&c->servingTid) || !r->get(&c->code) || !r->get(&c->flags) ||
        !r->get(&status)) {
        return false;
    }
    if (side > static_cast<uint8_t>(CaptureSide::kServer)) return false;
    c->side = static_cast<CaptureSide>(side);
    c->hasReply = (bits & capture::kHasReplyBit) != 0;
    c->injected = (bits & capture::kInjectedBit) != 0;
    c->status = status;
    // The variable parts follow one another without offsets, so each starts where the one before
    // ended, and && stops at the first that fails.
    return readText(r, &c->interfaceDescriptor) && readText(r, &c->methodName) && readBlob(r, &c->request) &&
           readObjects(r, &c->requestObjects) && readBlob(r, &c->reply) && readObjects(r, &c->replyObjects);
}

bool readTrailer(Reader* r, CaptureFileHeader* header) {
    uint8_t pad[3];
    // `&pad` points to the whole array, so this get() takes all three padding bytes at once.
    if (!r->get(&pad) || !r->get(&header->recordsWritten) || !r->get(&header->recordsDropped) ||
        !r->get(&header->stopWallNs)) {
        return false;
    }
    header->hasTrailer = true;
    return true;
}

}  // namespace

// Resets `header` and `error` but appends to `records`. Records decoded before a damaged one stay
// there when an error is returned.
status_t decodeCaptureBytes(const uint8_t* data, size_t size, CaptureFileHeader* header,
                            std::vector<CaptureRecord>* records, std::string* error) {
    *header = CaptureFileHeader{};
    error->clear();
    // The size test comes first, so memcmp() never reads past a short or empty input.
    if (size < sizeof(kCaptureMagic) || std::memcmp(data, kCaptureMagic, sizeof(kCaptureMagic)) != 0) {
        *error = "not a capture file (it starts with " +
                 (size == 0 ? std::string("nothing: the file is empty")
                            : "bytes " + printableMagic(data, std::min(size, sizeof(kCaptureMagic))) +
                                      ", not the capture magic " +
                                      printableMagic(reinterpret_cast<const unsigned char*>(kCaptureMagic),
                                                     sizeof(kCaptureMagic))) +
                 ")";
        return BAD_TYPE;
    }
    Reader head(data + sizeof(kCaptureMagic), size - sizeof(kCaptureMagic));
    uint32_t version = 0;
    uint32_t headerBytes = 0;
    uint32_t nameBytes = 0;
    if (!head.get(&version)) {
        *error = "the capture header is cut short (" + std::to_string(size) + " bytes)";
        return BAD_VALUE;
    }
    // Judged before the other header fields are read, since a newer version may lay them out
    // differently.
    if (version > kCaptureVersion) {
        *error = "capture format version " + std::to_string(version) + " is newer than this reader's " +
                 std::to_string(kCaptureVersion);
        return INVALID_OPERATION;
    }
    if (version == 0) {
        *error = "capture format version 0 is not a version";
        return BAD_VALUE;
    }
    // The name must fit inside the header and the header inside the file: a 6-byte name needs
    // headerBytes of at least 46. This is what lets the name be copied below without another
    // check.
    if (!head.get(&headerBytes) || !head.get(&header->pid) || !head.get(&nameBytes) ||
        !head.get(&header->startWallNs) || !head.get(&header->startMonotonicNs) || nameBytes > capture::kMaxNameBytes ||
        headerBytes < capture::kHeaderFixedBytes + nameBytes || headerBytes > size) {
        *error = "the capture header is damaged or cut short (" + std::to_string(size) + " bytes)";
        return BAD_VALUE;
    }
    header->version = version;
    header->processName.assign(reinterpret_cast<const char*>(data + capture::kHeaderFixedBytes), nameBytes);

    // Starts at the header's stated length, so extra bytes after the name are skipped.
    size_t at = headerBytes;
    while (at < size) {
        uint32_t length = 0;
        if (size - at < sizeof(length)) break;
        std::memcpy(&length, data + at, sizeof(length));
        // A length of at least 1 also guarantees that the type byte can be read below.
        if (length == 0 || length > capture::kMaxRecordBytes) {
            *error = "record at byte " + std::to_string(at) + " has length " + std::to_string(length);
            return BAD_VALUE;
        }
        // The record runs past the end, as when writing was cut off: with 1000 bytes, a record at
        // 900 of length 200 has only 96 left. The loop ends and the earlier records are kept.
        if (size - at - sizeof(length) < length) break;
        // Bounded to this record, so a bad inner length cannot reach into the next one.
        Reader r(data + at + sizeof(length), length);
        uint8_t type = 0;
        (void)r.get(&type);
        bool good = true;
        if (type == capture::kCallRecord) {
            try {
                CaptureRecord record;
                good = readCall(&r, &record);
                if (good) records->push_back(std::move(record));
            } catch (const std::bad_alloc&) {
                *error = "out of memory at the record at byte " + std::to_string(at);
                return NO_MEMORY;
            }
        } else if (type == capture::kTrailerRecord) {
            good = readTrailer(&r, header);
        }
        // Other types are skipped: a later writer of this version may add
        // some that this reader has no use for.
        if (!good) {
            *error = "record at byte " + std::to_string(at) + " (type " + std::to_string(type) + ", length " +
                     std::to_string(length) + ") is damaged";
            return BAD_VALUE;
        }
        // Steps by the stated length, not by what was parsed, so unread bytes at a record's end
        // are ignored.
        at += sizeof(length) + length;
    }
    // Both breaks above leave `at` short of the end; a clean walk lands exactly on it.
    header->truncated = at != size;
    return OK;
}

status_t readCaptureFile(const std::string& path, CaptureFileHeader* header, std::vector<CaptureRecord>* records,
                         std::string* error) {
    *header = CaptureFileHeader{};
    error->clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid()) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return NAME_NOT_FOUND;
    }
    std::vector<unsigned char> bytes;
    int err = 0;
    try {
        if (!readWhole(fd.get(), &bytes, &err)) {
            *error = path + ": cannot read: " + std::strerror(err);
            return UNKNOWN_ERROR;
        }
    } catch (const std::bad_alloc&) {
        *error = path + ": too large to read into memory";
        return NO_MEMORY;
    }
    // An empty file arrives here with size 0 and is refused by the magic check.
    const status_t result = decodeCaptureBytes(bytes.data(), bytes.size(), header, records, error);
    if (result != OK) *error = path + ": " + *error;
    return result;
}

}  // namespace android::hardware::details
