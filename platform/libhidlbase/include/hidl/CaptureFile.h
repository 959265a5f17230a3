#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <utils/Errors.h>

// The files of call recording (CAMRES_CAPTURE_DIR, the "capture" control
// topic): one per process, every binder transaction it sent or served, one
// record per side of a call. docs/capture.md lays the format out byte by
// byte. Not part of the device's interface runtime: interface libraries never
// include this header.
namespace android::hardware::details {

// The first eight bytes of every capture file.
inline constexpr char kCaptureMagic[8] = {'C', 'A', 'M', 'R', 'C', 'A', 'P', '\n'};
// The version this library writes and the newest it reads.
inline constexpr uint32_t kCaptureVersion = 1;

// What one entry of a parcel's object table refers to.
enum class CaptureObjectKind : uint8_t {
    kNullBinder = 0,    // kept for a binder item holding no object; version 1 lists only objects
    kLocalBinder = 1,   // an object of the recording process; identity: its address there
    kRemoteBinder = 2,  // a proxy; identity: the transport's handle in the recording process
    kFd = 3,            // a file descriptor; identity: inode, device: st_dev
};

// One object a parcel carries. Its bytes in the parcel are the tag word at
// `offset` and the index word after it (hwbinder/Parcel.h); what it refers
// to is only described, never kept open or read again later.
struct CaptureObject {
    // Of the object's tag word within the parcel's bytes; kUnknownOffset when
    // the bytes have no item for it (a parcel written out of the usual order).
    static constexpr uint32_t kUnknownOffset = 0xffffffffu;
    uint32_t offset = kUnknownOffset;
    CaptureObjectKind kind = CaptureObjectKind::kNullBinder;
    uint64_t identity = 0;
    uint64_t device = 0;  // kFd: st_dev; 0 otherwise
    // kFd: st_size of a regular file or shared memory (0 for a pipe, socket,
    // device); 0 for binders.
    uint64_t size = 0;
    // kFd of shared memory or a regular file no larger than the recording
    // process's hash bound: FNV-1a 64 of its bytes at the time of the call.
    bool hashed = false;
    uint64_t hash = 0;
};

enum class CaptureSide : uint8_t { kClient = 0, kServer = 1 };

// One side of one call as the recording process saw it, written when that
// side ended (client: reply or failure back, or a one-way call sent; server:
// reply about to go, or a one-way handler done).
struct CaptureRecord {
    int64_t monotonicNs = 0;  // CLOCK_MONOTONIC when this side started
    int64_t wallNs = 0;       // CLOCK_REALTIME of the same moment
    int64_t durationNs = 0;   // from this side's start to its end
    CaptureSide side = CaptureSide::kClient;
    // 0 where the recording side could not know it (see CallEvent).
    pid_t callingPid = 0;
    pid_t callingTid = 0;
    pid_t servingPid = 0;
    pid_t servingTid = 0;
    // The same on the client's and the server's record of one call.
    uint64_t callId = 0;
    std::string interfaceDescriptor;  // empty when the request has no token
    uint32_t code = 0;
    // The method's name where the recording process knew it (the base
    // interface's methods always); empty otherwise.
    std::string methodName;
    uint32_t flags = 0;  // IBinder::FLAG_ONEWAY for a one-way call
    std::vector<uint8_t> request;
    std::vector<CaptureObject> requestObjects;
    // A two-way call that ended with OK has a reply; other calls none.
    bool hasReply = false;
    std::vector<uint8_t> reply;
    std::vector<CaptureObject> replyObjects;
    status_t status = OK;   // the outcome as the caller sees it
    bool injected = false;  // an injected fault changed this call
};

// The file's header, and what the reader found at its end.
struct CaptureFileHeader {
    uint32_t version = 0;
    pid_t pid = 0;
    std::string processName;
    int64_t startWallNs = 0;       // CLOCK_REALTIME when recording started
    int64_t startMonotonicNs = 0;  // CLOCK_MONOTONIC of the same moment
    // The bytes ended inside a record (a process killed while writing, or
    // a file still being written): every whole record before it was read.
    bool truncated = false;
    // The closing record, written when recording stopped or the process
    // exited; absent in the file of a killed process.
    bool hasTrailer = false;
    uint64_t recordsWritten = 0;  // trailer: records in the file
    uint64_t recordsDropped = 0;  // trailer: records not written (size bound, backlog)
    int64_t stopWallNs = 0;       // trailer: CLOCK_REALTIME when recording stopped
};

// Reads the capture file at `path`: its header into *header and every whole
// record into *records (appended, in file order). A torn tail is not a
// failure: header->truncated says it was there. Failures, with *error naming
// the path and what was found: NAME_NOT_FOUND (cannot open), BAD_TYPE (not a
// capture file), INVALID_OPERATION (a newer version than kCaptureVersion),
// BAD_VALUE (a malformed record or header), NO_MEMORY. Records read before a
// malformed one stay in *records.
status_t readCaptureFile(const std::string& path, CaptureFileHeader* header, std::vector<CaptureRecord>* records,
                         std::string* error);

// The same for a capture file's bytes already in memory (readCaptureFile
// reads the file and decodes it here). *error says what was found, without
// a path; NAME_NOT_FOUND is never returned.
status_t decodeCaptureBytes(const uint8_t* data, size_t size, CaptureFileHeader* header,
                            std::vector<CaptureRecord>* records, std::string* error);

}  // namespace android::hardware::details
