#pragma once

// Calls made of recorded sides, decoded by the method table: the merge of
// recordings by call id (show), their text and JSON forms, and the
// field-by-field comparison of two sides (replay, diff).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <hidl/CaptureFile.h>

#include "Signatures.h"

namespace camres::capture {

using ::android::hardware::details::CaptureRecord;
using ::android::hardware::details::CaptureSide;

// One side's parcels, decoded. A request or reply of a method the table does
// not know (or whose bytes do not read as it) is kept as bytes.
struct DecodedSide {
    DecodedParcel request;
    std::optional<DecodedParcel> reply;  // a two-way call that ended with OK
};

DecodedSide decodeSide(const CaptureRecord& record);
// The reply of a live call of `record`'s method (replay).
DecodedParcel decodeLiveReply(const CaptureRecord& record, const ::android::hardware::Parcel& reply);

// The method name for people: the table's, else the recorded one, else
// "<descriptor>#<code>".
std::string methodName(const CaptureRecord& record);

// One call: the client's and the server's record of it, either of which may
// be missing (a process that was not recorded, a call within one process
// records both in one file).
struct Call {
    uint64_t callId = 0;
    std::optional<CaptureRecord> client;
    std::optional<CaptureRecord> server;

    const CaptureRecord& any() const { return client ? *client : *server; }
    int64_t startNs() const { return any().monotonicNs; }
    pid_t clientPid() const { return client ? client->callingPid : server->callingPid; }
    pid_t servicePid() const { return server ? server->servingPid : client->servingPid; }
};

// Pairs the records by call id (a record without one stands alone) and
// orders the calls by their start, the client's where it is known. Every
// process's monotonic clock is the machine's, so files of several processes
// merge on one time axis.
std::vector<Call> mergeCalls(const std::vector<CaptureRecord>& records);

// "[client pid C -> service pid S] method(arg=value, ...) = result=value, OK, 1.2 ms"
std::string callText(const Call& call);
// Both sides, each with its pids, times, status and decoded values.
Json callJson(const Call& call);

// One field that differs between two decodings of a call.
struct Difference {
    std::string field;  // "status", "exception", "result.outSize", "argument.config.width", "reply"
    std::string was;    // as text
    std::string now;
};

// Compares two records of the same method by their decoded shapes: the
// status, the reply's exception, every result (and with `arguments` every
// argument) leaf by leaf. Values the table reduces to their kind (pids,
// addresses, binders, descriptors) compare by kind.
std::vector<Difference> compareRecords(const CaptureRecord& was, const CaptureRecord& now, bool arguments);
// The same for decodings made otherwise (a live reply).
std::vector<Difference> compareSides(::android::status_t wasStatus, const DecodedSide& was,
                                     ::android::status_t nowStatus, const DecodedSide& now, bool arguments);

}  // namespace camres::capture
