#pragma once

// The methods camres-capture knows: every method of every interface of this
// library, with the names and types of its arguments and results, and the
// decoding of its request and reply parcels as recorded (hidl/CaptureFile.h).
//
// Decoding goes through the libraries' own marshalling where they publish it:
// a request is served by a real stub whose implementation only notes the
// arguments it is handed, a reply is read by a real proxy whose binder
// answers with the recorded bytes. The manager's interfaces keep their
// marshalling inside libhidlbase; theirs is read with the hwbinder Parcel
// and the runtime's list codec, in the order its wire table gives.
//
// Thread rule: the table is immutable once built; decoders may run on any
// thread at once (each thread decodes through objects of its own).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <camres/tools/Json.h>
#include <hidl/CaptureFile.h>
#include <hwbinder/Parcel.h>

namespace camres::capture {

using ::android::hardware::details::CaptureObject;
using ::android::hardware::details::CaptureObjectKind;
using ::camres::tools::Json;

// One decoded value. `shown` is what people and scripts see; `shape` is what
// comparisons look at: the same value, except that pids, addresses, binder
// identities and descriptors are reduced to their kind, since they differ
// from run to run without anything being wrong. Both have the same members
// down to the reduced leaves, where the shape has one value (a binder's is
// "binder of <descriptor>") and the shown value may have several.
struct Value {
    Json shown;
    Json shape;
};

struct NamedValue {
    std::string name;
    Value value;
};

// What one parcel decoded into. `decoded` is false when its bytes do not
// read as the method's (error says where they stopped).
struct DecodedParcel {
    bool decoded = false;
    std::string error;
    std::vector<NamedValue> values;
    // A reply's status record when it carries an exception (its description);
    // then there are no results. Empty for an ok record and for requests.
    std::string exception;
    // The parcel's bytes as hex, when it was not decoded.
    std::string bytes;
};

struct Param {
    std::string name;
    std::string type;
};

// Reads a parcel from its start. A parcel rebuilt from a recording
// (decodeRecorded) holds stand-ins for the recorded objects, and its values
// name them; a live one (a reply during replay) holds the objects themselves.
using ParcelDecoder = std::function<DecodedParcel(const ::android::hardware::Parcel& parcel)>;

struct MethodSignature {
    std::string descriptor;  // the request's interface token
    uint32_t code = 0;
    std::string name;
    bool oneway = false;
    std::vector<Param> args;
    std::vector<Param> results;
    ParcelDecoder decodeRequest;
    ParcelDecoder decodeReply;  // none for a one-way method
};

// Every method, grouped by interface: the camera-resource interface 1.0 to
// 1.6, the base interface (whose token every sub-service's calls carry: the
// sub-services have no methods of their own) and the manager's two.
const std::vector<MethodSignature>& methodSignatures();
// The method a request with this token and code calls; null when unknown.
const MethodSignature* findMethod(std::string_view descriptor, uint32_t code);
// The descriptors of the interfaces whose objects the methods hand out or
// take, with the interface type's short name ("IHwDceService").
const std::vector<std::pair<std::string, std::string>>& knownInterfaces();

// Decodes recorded bytes and their object table with `decoder` (null: the
// method is unknown, the bytes are kept).
DecodedParcel decodeRecorded(const ParcelDecoder& decoder, const std::vector<uint8_t>& bytes,
                             const std::vector<CaptureObject>& objects);
// The same for a parcel of this process.
DecodedParcel decodeLive(const ParcelDecoder& decoder, const ::android::hardware::Parcel& parcel);

// Hex digits of bytes nothing decodes.
std::string hexBytes(const uint8_t* bytes, size_t size);

// A value as one line of text: numbers and booleans as they are, strings
// quoted, records as {name=value, ...}, lists as [a, b], a binder as
// "IHwDceService(remote 0x1f)" and null as null.
std::string valueText(const Json& shown);

}  // namespace camres::capture
