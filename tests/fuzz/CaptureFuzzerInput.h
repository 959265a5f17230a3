#pragma once

// Input of capture_fuzzer, shared with its seed tool: the bytes of a capture
// file (hidl/CaptureFile.h, docs/capture.md), whole.
//
// The encoder here writes records in the recorder's layout with the
// format's own Writer: the seed tool uses it to write recordings with their
// run-to-run values (times, pids, addresses) fixed, and the fuzzer to write
// back what the reader decoded, which must then read as the same records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <hidl/CaptureFile.h>

#include "capture/CaptureFormat.h"

namespace camres::fuzz::capture {

using ::android::hardware::details::CaptureFileHeader;
using ::android::hardware::details::CaptureObject;
using ::android::hardware::details::CaptureRecord;
namespace format = ::android::hardware::details::capture;
using format::putObjects;

// The fewest bytes one call record takes in a file: its length word, its
// fixed fields and the length words of its six variable parts.
constexpr size_t kMinCallRecordBytes = 4 + format::kCallFixedBytes + 6 * 4;

inline size_t objectsBytes(const std::vector<CaptureObject>& objects) {
    return 4 + objects.size() * format::kObjectBytes;
}

inline void appendRecord(const CaptureRecord& r, std::vector<uint8_t>* out) {
    const size_t body = format::kCallFixedBytes + 4 + r.interfaceDescriptor.size() + 4 + r.methodName.size() + 4 +
                        r.request.size() + objectsBytes(r.requestObjects) + 4 + r.reply.size() +
                        objectsBytes(r.replyObjects);
    const size_t at = out->size();
    out->resize(at + 4 + body);
    format::Writer w(out->data() + at);
    w.put<uint32_t>(static_cast<uint32_t>(body));
    w.put<uint8_t>(format::kCallRecord);
    w.put<uint8_t>(static_cast<uint8_t>(r.side));
    w.put<uint8_t>(
            static_cast<uint8_t>((r.hasReply ? format::kHasReplyBit : 0) | (r.injected ? format::kInjectedBit : 0)));
    w.put<uint8_t>(0);
    w.put<int64_t>(r.monotonicNs);
    w.put<int64_t>(r.wallNs);
    w.put<int64_t>(r.durationNs);
    w.put<uint64_t>(r.callId);
    w.put<int32_t>(r.callingPid);
    w.put<int32_t>(r.callingTid);
    w.put<int32_t>(r.servingPid);
    w.put<int32_t>(r.servingTid);
    w.put<uint32_t>(r.code);
    w.put<uint32_t>(r.flags);
    w.put<int32_t>(r.status);
    w.put<uint32_t>(static_cast<uint32_t>(r.interfaceDescriptor.size()));
    w.bytes(r.interfaceDescriptor.data(), r.interfaceDescriptor.size());
    w.put<uint32_t>(static_cast<uint32_t>(r.methodName.size()));
    w.bytes(r.methodName.data(), r.methodName.size());
    w.put<uint32_t>(static_cast<uint32_t>(r.request.size()));
    w.bytes(r.request.data(), r.request.size());
    putObjects(&w, r.requestObjects);
    w.put<uint32_t>(static_cast<uint32_t>(r.reply.size()));
    w.bytes(r.reply.data(), r.reply.size());
    putObjects(&w, r.replyObjects);
}

inline void appendTrailer(const CaptureFileHeader& h, std::vector<uint8_t>* out) {
    const size_t at = out->size();
    out->resize(at + format::kTrailerBytes);
    format::Writer w(out->data() + at);
    w.put<uint32_t>(static_cast<uint32_t>(format::kTrailerBodyBytes));
    w.put<uint8_t>(format::kTrailerRecord);
    w.zeros(3);
    w.put<uint64_t>(h.recordsWritten);
    w.put<uint64_t>(h.recordsDropped);
    w.put<int64_t>(h.stopWallNs);
}

// A whole file: the header of `h` at `version`, the records, and the
// trailer when h.hasTrailer.
inline std::vector<uint8_t> encodeFile(const CaptureFileHeader& h, const std::vector<CaptureRecord>& records,
                                       uint32_t version = ::android::hardware::details::kCaptureVersion) {
    std::vector<uint8_t> out(format::kHeaderFixedBytes + h.processName.size());
    format::Writer w(out.data());
    w.bytes(::android::hardware::details::kCaptureMagic, sizeof(::android::hardware::details::kCaptureMagic));
    w.put<uint32_t>(version);
    w.put<uint32_t>(static_cast<uint32_t>(out.size()));
    w.put<int32_t>(h.pid);
    w.put<uint32_t>(static_cast<uint32_t>(h.processName.size()));
    w.put<int64_t>(h.startWallNs);
    w.put<int64_t>(h.startMonotonicNs);
    w.bytes(h.processName.data(), h.processName.size());
    for (const CaptureRecord& r : records) appendRecord(r, &out);
    if (h.hasTrailer) appendTrailer(h, &out);
    return out;
}

inline auto fieldsOf(const CaptureObject& o) {
    return std::tie(o.offset, o.kind, o.identity, o.device, o.size, o.hashed, o.hash);
}

inline bool sameObjects(const std::vector<CaptureObject>& a, const std::vector<CaptureObject>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fieldsOf(a[i]) != fieldsOf(b[i])) return false;
    }
    return true;
}

inline bool sameRecord(const CaptureRecord& a, const CaptureRecord& b) {
    auto fields = [](const CaptureRecord& r) {
        return std::tie(r.monotonicNs, r.wallNs, r.durationNs, r.side, r.callingPid, r.callingTid, r.servingPid,
                        r.servingTid, r.callId, r.interfaceDescriptor, r.code, r.methodName, r.flags, r.request,
                        r.hasReply, r.reply, r.status, r.injected);
    };
    return fields(a) == fields(b) && sameObjects(a.requestObjects, b.requestObjects) &&
           sameObjects(a.replyObjects, b.replyObjects);
}

}  // namespace camres::fuzz::capture
