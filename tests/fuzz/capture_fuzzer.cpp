// libFuzzer target for the readers of call recordings: the bytes of a
// capture file go through the platform's reader (decodeCaptureBytes, the
// code readCaptureFile runs), then every record through camres-capture's
// decoding and formatting (what `show` and `show --json` print), so that a
// hostile parcel inside a well-formed file reaches the real stubs and
// proxies. Input layout in CaptureFuzzerInput.h, seeds from
// capture_fuzzer_seeds.cpp.
//
// Properties: a failure says why and leaves no records where it refused
// the file outright; no more records than the bytes can hold; decoding is
// deterministic; what was read writes back and reads as the same; a record
// the table cannot decode shows its bytes; a record compared with itself
// has no difference; every record lands in exactly one call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <camres/tools/Json.h>
#include <hidl/CaptureFile.h>
#include <utils/Errors.h>

#include "Calls.h"
#include "CaptureFuzzerInput.h"
#include "FuzzCheck.h"
#include "Signatures.h"

namespace {

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::INVALID_OPERATION;
using android::NO_MEMORY;
using android::OK;
using android::status_t;
using android::hardware::details::decodeCaptureBytes;
using camres::fuzz::check;
using namespace camres::capture;
using namespace camres::fuzz::capture;

// Enough records per input to reach pairing and ordering; the rest of a
// long file only repeats the work.
constexpr size_t kMaxToolRecords = 48;

struct Decoded {
    status_t status = OK;
    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    std::string error;
};

Decoded decode(const uint8_t* data, size_t size) {
    Decoded d;
    d.status = decodeCaptureBytes(data, size, &d.header, &d.records, &d.error);
    return d;
}

bool sameHeader(const CaptureFileHeader& a, const CaptureFileHeader& b) {
    return a.version == b.version && a.pid == b.pid && a.processName == b.processName &&
           a.startWallNs == b.startWallNs && a.startMonotonicNs == b.startMonotonicNs && a.truncated == b.truncated &&
           a.hasTrailer == b.hasTrailer && a.recordsWritten == b.recordsWritten &&
           a.recordsDropped == b.recordsDropped && a.stopWallNs == b.stopWallNs;
}

bool sameRecords(const std::vector<CaptureRecord>& a, const std::vector<CaptureRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameRecord);
}

// Everything of a decoding that `show` could print.
std::string parcelText(const DecodedParcel& p) {
    std::string out = std::string(p.decoded ? "decoded" : "bytes") + "|" + p.error + "|" + p.exception + "|" + p.bytes;
    for (const NamedValue& v : p.values) {
        out += "|" + v.name + "=" + camres::tools::dumpJson(v.value.shown) + "~" +
               camres::tools::dumpJson(v.value.shape);
    }
    return out;
}

std::string sideText(const DecodedSide& s) {
    return parcelText(s.request) + (s.reply ? "\n" + parcelText(*s.reply) : std::string("\nno reply"));
}

void checkUndecodedShowsBytes(const DecodedParcel& p, const std::vector<uint8_t>& bytes) {
    if (!p.decoded) {
        check(p.bytes == hexBytes(bytes.data(), bytes.size()), "an undecoded parcel shows its recorded bytes");
        check(p.values.empty(), "an undecoded parcel has no values");
    } else {
        check(p.exception.empty() || p.values.empty(), "a reply with an exception has no results");
    }
}

void checkTool(const std::vector<CaptureRecord>& all) {
    const std::vector<CaptureRecord> records(all.begin(), all.begin() + std::min(all.size(), kMaxToolRecords));
    for (const CaptureRecord& r : records) {
        const DecodedSide first = decodeSide(r);
        const DecodedSide second = decodeSide(r);
        check(sideText(first) == sideText(second), "a record decodes the same twice");
        check(first.reply.has_value() == r.hasReply, "a reply is decoded exactly when one was recorded");
        checkUndecodedShowsBytes(first.request, r.request);
        if (first.reply) checkUndecodedShowsBytes(*first.reply, r.reply);
        check(!methodName(r).empty(), "every record has a method name to show");
        check(compareRecords(r, r, true).empty(), "a record compared with itself has no difference");
    }

    const std::vector<Call> calls = mergeCalls(records);
    size_t sides = 0;
    for (const Call& call : calls) {
        sides += (call.client ? 1 : 0) + (call.server ? 1 : 0);
        const std::string text = callText(call);
        check(text == callText(call), "a call's text is the same twice");
        check(text.find(methodName(call.any())) != std::string::npos, "a call's text names its method");
        const std::string json = camres::tools::dumpJson(callJson(call));
        check(json == camres::tools::dumpJson(callJson(call)), "a call's JSON is the same twice");
    }
    check(sides == records.size(), "every record lands in exactly one call");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Decoded d = decode(data, size);
    check(d.status == OK || d.status == BAD_TYPE || d.status == INVALID_OPERATION || d.status == BAD_VALUE ||
                  d.status == NO_MEMORY,
          "the reader fails only as it documents");
    check((d.status == OK) == d.error.empty(), "exactly a failure says why");
    if (d.status == BAD_TYPE || d.status == INVALID_OPERATION) {
        check(d.records.empty(), "a file refused outright gives no records");
    }
    if (!d.records.empty()) {
        const size_t room = size - format::kHeaderFixedBytes - d.header.processName.size();
        check(d.records.size() <= room / kMinCallRecordBytes, "no more records than the bytes can hold");
    }

    const Decoded again = decode(data, size);
    check(again.status == d.status && again.error == d.error && sameHeader(again.header, d.header) &&
                  sameRecords(again.records, d.records),
          "the reader decodes the same bytes the same way twice");

    if (d.status == OK) {
        const std::vector<uint8_t> written = encodeFile(d.header, d.records, d.header.version);
        const Decoded reread = decode(written.data(), written.size());
        check(reread.status == OK, "what was read writes back as a readable file");
        check(!reread.header.truncated, "a file written back whole is not torn");
        CaptureFileHeader expected = d.header;
        expected.truncated = false;
        check(sameHeader(reread.header, expected), "the header writes back as it was read");
        check(sameRecords(reread.records, d.records), "the records write back as they were read");
    }

    checkTool(d.records);
    return 0;
}
