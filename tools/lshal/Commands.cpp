/*
 * Runs the tool's commands on one service instance (calling a named method, pinging, dumping debug
 * output, waiting for registration) and builds the help text. Each command takes its argument list
 * and returns an Outcome holding text, JSON and an exit code; nothing is printed here. The usual
 * path is to parse the instance name, find the object, run calls that may block inside
 * boundedCall, then turn a missing result, a bad status or a value into the Outcome. For `call`, a
 * table shared with the help text maps method names to functions that parse arguments, call the
 * service and fold the reply into a CallResult.
 */
#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <variant>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <camres/tools/ClientToken.h>
#include <camres/tools/DebugCapture.h>
#include <hidl/HidlTransportUtils.h>
#include <hidl/Manifest.h>
#include <hidl/NearNames.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransportDebug.h>
#include <utils/ParseInt.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "BoundedCall.h"
#include "Format.h"
#include "Lookup.h"

namespace camres::lshal {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;
namespace V1_0 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace V1_2 = ::vendor::tavro::hardware::camera::camResource::V1_2;
namespace orb = ::vendor::tavro::hardware::camera::camResource::orbService::V1_0;
namespace matcher = ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0;
namespace algo = ::vendor::tavro::hardware::camera::camResource::algoService::V1_0;
namespace dce = ::vendor::tavro::hardware::camera::camResource::dceService::V1_0;
// ============================================================================
// Argument parsing for `call`

// Decimal, 0x hex or 0 octal, as C literals are written.
bool parseSigned(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    // Base 0 lets the prefix choose the radix, so "0x10" is 16 and "010" is 8. The number is read
    // as 64 bits and then held against lo and hi, both inclusive, so one that is too large is
    // refused rather than cut down by a caller's cast. *out is written only on success.
    const std::optional<int64_t> v = ::android::parseInt<int64_t>(text, 0);
    if (!v || *v < lo || *v > hi) return false;
    *out = *v;
    return true;
}

// Counterpart of parseSigned for the unsigned range. It has no lower limit to check, and it reads
// the full 64 bits so that values above INT64_MAX still reach a uint64_t field.
bool parseUnsigned(const std::string& text, uint64_t hi, uint64_t* out) {
    const std::optional<uint64_t> v = ::android::parseInt<uint64_t>(text, 0);
    if (!v || *v > hi) return false;
    *out = *v;
    return true;
}

// The parseValue overloads are picked by the pointer type of `out`; arg() and parseFields both
// depend on that. A new field type needs an overload here and an alternative in FieldPtr. The
// range check comes before the cast, which makes the cast lossless: "2147483648" fails for int32_t
// but is accepted by the uint32_t overload.
bool parseValue(const std::string& text, int32_t* out) {
    int64_t v;
    if (!parseSigned(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}
bool parseValue(const std::string& text, uint32_t* out) {
    uint64_t v;
    if (!parseUnsigned(text, std::numeric_limits<uint32_t>::max(), &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}
bool parseValue(const std::string& text, uint64_t* out) {
    return parseUnsigned(text, std::numeric_limits<uint64_t>::max(), out);
}
// Any text is accepted, the empty one included, so `algoName=` sets an empty name and is not an
// error.
bool parseValue(const std::string& text, hidl_string* out) {
    *out = text;
    return true;
}
// A comma-separated list of int32, "" for none.
bool parseValue(const std::string& text, hidl_vec<int32_t>* out) {
    // Items are collected in a local vector first, so *out keeps its old content when a later item
    // is bad: "1,x,3" fails at "x" without having stored the 1.
    std::vector<int32_t> values;
    std::stringstream ss(text);
    std::string item;
    while (!text.empty() && std::getline(ss, item, ',')) {
        int32_t v;
        if (!parseValue(item, &v)) return false;
        values.push_back(v);
    }
    // getline yields no empty last item after a trailing comma, so without this check "1,2," would
    // pass as the list {1, 2}.
    if (!text.empty() && text.back() == ',') return false;
    *out = values;
    return true;
}

using FieldPtr = std::variant<int32_t*, uint32_t*, uint64_t*, hidl_string*, hidl_vec<int32_t>*>;
using Fields = std::vector<std::pair<const char*, FieldPtr>>;

// KEY=VALUE arguments into the fields of a record; unnamed fields keep their
// defaults. False with `error` set on an unknown key, a repeated key or a
// value out of range for its field.
bool parseFields(const std::vector<std::string>& args, const Fields& fields, std::string* error) {
    // Keys accepted so far. The record is filled while the loop runs, so when a later argument
    // fails, the earlier ones have already been written; callers must drop the record on false.
    std::map<std::string, bool> seen;
    for (const std::string& arg : args) {
        // Only the first '=' separates, so a value may contain more of them: "algoName=a=b" gives
        // the key "algoName" and the value "a=b".
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            *error = "expected KEY=VALUE, got \"" + arg + "\"";
            return false;
        }
        std::string key = arg.substr(0, eq);
        std::string value = arg.substr(eq + 1);
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return key == f.first; });
        if (it == fields.end()) {
            *error = "unknown field \"" + key + "\"";
            return false;
        }
        // operator[] adds a false entry for a key not met before, so the first use passes and the
        // second is refused. This runs before the value is parsed, so a repeat is reported as such
        // even when its value is also bad.
        if (seen[key]) {
            *error = "field \"" + key + "\" given twice";
            return false;
        }
        seen[key] = true;
        // The variant remembers the field's real type, and visiting it calls the parseValue
        // overload for that type. The field itself therefore decides the accepted range, not the
        // table of names.
        bool ok = std::visit([&](auto* field) { return parseValue(value, field); }, it->second);
        if (!ok) {
            *error = "bad value for " + key + ": \"" + value + "\"";
            return false;
        }
    }
    return true;
}

// ============================================================================
// The method table of `call`

struct CallResult {
    // badArgs means the service method was not called because an argument did not parse. With
    // badArgs false, `ok` tells a good call from a failed one. `error` is set in both bad cases;
    // `value` and `text` count only when `ok` is true.
    bool badArgs = false;
    bool ok = false;
    // The same result in two forms: `value` goes into the JSON output and `text` is for people.
    // The text has no final newline, as callMethod adds one.
    Json value;
    std::string text;
    std::string error;
};

CallResult badArgs(std::string error) {
    CallResult r;
    r.badArgs = true;
    r.error = std::move(error);
    return r;
}

// Folds a Return into a result: the value (through `show`) on a good
// status, the status's description otherwise.
template <typename T, typename Show>
CallResult finish(const Return<T>& ret, Show show) {
    // The status must be looked at before the value is taken: extracting the value of a failed
    // HIDL Return aborts the process. That is why the early return comes before the cast below.
    CallResult r;
    if (!ret.isOk()) {
        r.error = ret.description();
        return r;
    }
    r.ok = true;
    // `show` gets the plain value and fills in both `value` and `text`; the show... functions
    // below are written for this slot.
    show(static_cast<T>(ret), &r);
    return r;
}
CallResult finishVoid(const Return<void>& ret, Json value, std::string text) {
    CallResult r;
    if (!ret.isOk()) {
        r.error = ret.description();
        return r;
    }
    r.ok = true;
    r.value = std::move(value);
    r.text = std::move(text);
    return r;
}

// A method with a result callback: the values only when the callback ran.
// An ok Return without them is an implementation that broke its promise to
// call back (a library of this system fails such a call itself): say so,
// rather than print values that never came.
CallResult finishResults(const Return<void>& ret, bool received, Json value, std::string text) {
    // The transport status is judged first, so a failed call keeps its own description and the
    // missing-callback message appears only for a status that claimed success. The result is then
    // rebuilt from scratch, which drops the initial values the caller passed in.
    CallResult r = finishVoid(ret, std::move(value), std::move(text));
    if (r.ok && !received) {
        r = CallResult();
        r.error = "the call returned without its results: the implementation did not call its result callback";
    }
    return r;
}

void showBool(bool v, CallResult* r) {
    r->value = v;
    r->text = v ? "true" : "false";
}
void showInt(int32_t v, CallResult* r) {
    r->value = v;
    r->text = std::to_string(v);
}
template <typename I>
void showSubService(const sp<I>& s, CallResult* r) {
    // A null sub-service is still a successful call: `ok` stays true and the result is shown as
    // null, which differs from a call that failed.
    if (s == nullptr) {
        r->value = Json();
        r->text = "null";
        return;
    }
    std::string descriptor;
    // This is a further call, made on the returned object. It runs inside callMethod's bounded
    // call, so it shares that time limit. If it fails, the object is still reported, with an empty
    // descriptor.
    Return<void> d = s->interfaceDescriptor([&](const hidl_string& text) { descriptor = text.str(); });
    if (!d.isOk()) descriptor = "";
    // The pid belongs to the sub-service's object. callMethod reports another pid beside the
    // result, that of the instance the method was called on.
    int32_t pid = servingPid(s);
    r->value = Json::object({{"descriptor", descriptor}, {"remote", s->isRemote()}, {"pid", pid}});
    r->text = descriptor + " (" + (s->isRemote() ? "remote" : "in-process") + ", pid " + std::to_string(pid) + ")";
}

// One token for the whole process, created on first use. connect and disconnect both pass it, so
// within a process the service sees the same client object from both.
sp<IBase> toolClient() {
    static sp<IBase> client = new camres::tools::ClientToken;
    return client;
}

using Args = std::vector<std::string>;
// One row of the `call` table. callMethod checks the argument count against minArgs and maxArgs,
// both inclusive, before it calls `run`, so `run` may index up to minArgs without a check of its
// own. `usage` must not be null; it is "" for a method without arguments.
struct Method {
    const char* name;
    const char* usage;
    size_t minArgs;
    size_t maxArgs;
    std::function<CallResult(IHwCameraResourceService&, const Args&)> run;
};

// The largest size_t, so the upper count check can never fail. It is used for KEY=VALUE methods,
// where parseFields limits the arguments by refusing unknown and repeated keys.
constexpr size_t kAny = ~size_t{0};

// Parses the argument at position i as the type `out` points to. A missing argument and a bad one
// both give false, and `out` is then not to be used.
template <typename T>
bool arg(const Args& args, size_t i, T* out) {
    return i < args.size() && parseValue(args[i], out);
}

// Builds the table once and returns the same object on each call. It is not changed afterwards, so
// pointers to its rows stay valid; callMethod keeps such a pointer while the bounded call runs.
const std::vector<Method>& methods() {
    static const std::vector<Method> table = {
            {"isCopybitSupportedOutFormat", "FORMAT", 1, 1,
             [](IHwCameraResourceService& s, const Args& a) {
                 // The signedness follows the service method's parameter: 4294967295 is refused
                 // here but accepted by getCopybitOutUsage, which takes an unsigned format.
                 int32_t format;
                 if (!arg(a, 0, &format)) return badArgs("FORMAT must be a 32-bit signed integer");
                 return finish(s.isCopybitSupportedOutFormat(format), showBool);
             }},
            {"getCopybitDefaultOutFormat", "", 0, 0,
             [](IHwCameraResourceService& s, const Args&) { return finish(s.getCopybitDefaultOutFormat(), showInt); }},
            {"getCopybitOutUsage", "FORMAT", 1, 1,
             [](IHwCameraResourceService& s, const Args& a) {
                 uint32_t format;
                 if (!arg(a, 0, &format)) return badArgs("FORMAT must be a 32-bit unsigned integer");
                 return finish(s.getCopybitOutUsage(format), showInt);
             }},
            {"jpegencode", "[width=N] [height=N] [format=N] [quality=N] [inputBufferId=N] [outputBufferId=N]", 0, kAny,
             [](IHwCameraResourceService& s, const Args& a) {
                 V1_0::HwJpegEncoderConfig c;
                 std::string error;
                 // The listed addresses point into the local record and are used only during this
                 // call. The type of each field selects its parser, so a field whose type is not
                 // in FieldPtr does not compile here.
                 if (!parseFields(a,
                                  {{"width", &c.width},
                                   {"height", &c.height},
                                   {"format", &c.format},
                                   {"quality", &c.quality},
                                   {"inputBufferId", &c.inputBufferId},
                                   {"outputBufferId", &c.outputBufferId}},
                                  &error)) {
                     return badArgs(error);
                 }
                 uint64_t outSize = 0;
                 int32_t result = 0;
                 bool received = false;
                 // The call is its own statement so that the callback has stored the values before
                 // they are read below. Written inside the argument list of finishResults, the
                 // call and the reads would have no fixed order.
                 Return<void> ret = s.jpegencode(c, [&](uint64_t size, int32_t res) {
                     received = true;
                     outSize = size;
                     result = res;
                 });
                 return finishResults(ret, received, Json::object({{"outSize", outSize}, {"result", result}}),
                                      "outSize=" + std::to_string(outSize) + " result=" + std::to_string(result));
             }},
            {"copybit",
             "[srcFormat=N] [dstFormat=N] [srcWidth=N] [srcHeight=N] [dstWidth=N] [dstHeight=N] [transform=N] "
             "[flags=N]",
             0, kAny,
             [](IHwCameraResourceService& s, const Args& a) {
                 V1_0::HwCopybitParam p;
                 std::string error;
                 if (!parseFields(a,
                                  {{"srcFormat", &p.srcFormat},
                                   {"dstFormat", &p.dstFormat},
                                   {"srcWidth", &p.srcWidth},
                                   {"srcHeight", &p.srcHeight},
                                   {"dstWidth", &p.dstWidth},
                                   {"dstHeight", &p.dstHeight},
                                   {"transform", &p.transform},
                                   {"flags", &p.flags}},
                                  &error)) {
                     return badArgs(error);
                 }
                 return finish(s.copybit(p), showInt);
             }},
            {"jpegOpenClient", "WIDTH HEIGHT", 2, 2,
             [](IHwCameraResourceService& s, const Args& a) {
                 uint32_t w, h;
                 if (!arg(a, 0, &w) || !arg(a, 1, &h))
                     return badArgs("WIDTH and HEIGHT must be 32-bit unsigned integers");
                 return finish(s.jpegOpenClient(w, h), showInt);
             }},
            {"jpegCloseClient", "", 0, 0,
             [](IHwCameraResourceService& s, const Args&) { return finish(s.jpegCloseClient(), showInt); }},
            {"connect", "CLIENT_TYPE", 1, 1,
             [](IHwCameraResourceService& s, const Args& a) {
                 int32_t type;
                 if (!arg(a, 0, &type)) return badArgs("CLIENT_TYPE must be a 32-bit signed integer");
                 return finish(s.connect(toolClient(), type), showInt);
             }},
            {"disconnect", "CLIENT_TYPE", 1, 1,
             [](IHwCameraResourceService& s, const Args& a) {
                 int32_t type;
                 if (!arg(a, 0, &type)) return badArgs("CLIENT_TYPE must be a 32-bit signed integer");
                 return finish(s.disconnect(toolClient(), type), showInt);
             }},
            {"offLineAlgoQueryCap", "ALGO_NAME", 1, 1,
             [](IHwCameraResourceService& s, const Args& a) { return finish(s.offLineAlgoQueryCap(a[0]), showBool); }},
    };
    // The three offline-session methods share one record and one shape.
    static const std::vector<Method> all = [] {
        // Starts from a copy of the fixed rows and appends the rest, so the help text lists
        // methods in this order.
        std::vector<Method> t = table;
        using AlgoCall = Return<int32_t> (IHwCameraResourceService::*)(const V1_2::HwOffLineAlgoParam&);
        const std::pair<const char*, AlgoCall> sessionCalls[] = {
                {"offLineAlgoInit", &IHwCameraResourceService::offLineAlgoInit},
                {"offLineAlgoProcess", &IHwCameraResourceService::offLineAlgoProcess},
                {"offLineAlgoDeinit", &IHwCameraResourceService::offLineAlgoDeinit},
        };
        for (const auto& [name, member] : sessionCalls) {
            // `member` is copied into the lambda under its own name because C++17 does not allow a
            // plain capture of a structured binding. The copy also outlives the sessionCalls
            // array, which is gone once the table is built; `name` points to a string literal and
            // stays valid too.
            t.push_back({name, "[algoType=N] [width=N] [height=N] [format=N] [flags=N] [algoName=S] [params=N,N,...]",
                         0, kAny, [member = member](IHwCameraResourceService& s, const Args& a) {
                             V1_2::HwOffLineAlgoParam p;
                             std::string error;
                             if (!parseFields(a,
                                              {{"algoType", &p.algoType},
                                               {"width", &p.width},
                                               {"height", &p.height},
                                               {"format", &p.format},
                                               {"flags", &p.flags},
                                               {"algoName", &p.algoName},
                                               {"params", &p.params}},
                                              &error)) {
                                 return badArgs(error);
                             }
                             // Calling through the member pointer still dispatches virtually, so
                             // this reaches the same implementation as a direct call, be it a
                             // proxy or an in-process object.
                             return finish((s.*member)(p), showInt);
                         }});
        }
        t.push_back({"getORBService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         // The template argument must match the interface the method returns, as
                         // finish hands over an sp of that type.
                         return finish(s.getORBService(), showSubService<orb::IHwORBService>);
                     }});
        t.push_back({"getMatcherService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.getMatcherService(), showSubService<matcher::IHwMatcherService>);
                     }});
        t.push_back({"createAlgoService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.createAlgoService(), showSubService<algo::IAlgoService>);
                     }});
        t.push_back({"getDceService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.getDceService(), showSubService<dce::IHwDceService>);
                     }});
        // Base methods.
        t.push_back({"interfaceChain", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         Json chain = Json::array();
                         std::string text;
                         bool received = false;
                         Return<void> ret = s.interfaceChain([&](const hidl_vec<hidl_string>& c) {
                             received = true;
                             for (const hidl_string& d : c) {
                                 chain.push_back(d.str());
                                 // The newline goes before each entry but the first, so the joined
                                 // text has none at its end.
                                 text += (text.empty() ? "" : "\n") + d.str();
                             }
                         });
                         return finishResults(ret, received, std::move(chain), text);
                     }});
        t.push_back({"interfaceDescriptor", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         std::string d;
                         bool received = false;
                         Return<void> ret = s.interfaceDescriptor([&](const hidl_string& v) {
                             received = true;
                             d = v.str();
                         });
                         return finishResults(ret, received, d, d);
                     }});
        t.push_back({"getHashChain", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         Json chain = Json::array();
                         std::string text;
                         bool received = false;
                         Return<void> ret = s.getHashChain([&](const auto& c) {
                             received = true;
                             for (const auto& digest : c) {
                                 std::string hex;
                                 // Two hex digits and the terminating NUL. The digest elements are
                                 // bytes, so "%02x" gives exactly two digits, with 0x0a written as
                                 // "0a" to keep the digest's length fixed.
                                 char b[3];
                                 for (size_t i = 0; i < digest.size(); ++i) {
                                     snprintf(b, sizeof(b), "%02x", digest[i]);
                                     hex += b;
                                 }
                                 chain.push_back(hex);
                                 text += (text.empty() ? "" : "\n") + hex;
                             }
                         });
                         return finishResults(ret, received, std::move(chain), text);
                     }});
        t.push_back({"getDebugInfo", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         DebugInfo info;
                         bool received = false;
                         Return<void> ret = s.getDebugInfo([&](const DebugInfo& i) {
                             received = true;
                             // Copied out because the callback's argument is only good while the
                             // callback runs, and the formatting happens after the call.
                             info = i;
                         });
                         return finishResults(ret, received, debugInfoJson(info), debugInfoText(info));
                     }});
        t.push_back({"ping", "", 0, 0,
                     [](IHwCameraResourceService& s, const Args&) { return finishVoid(s.ping(), Json(), "ok"); }});
        t.push_back({"notifySyspropsChanged", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         // This method is oneway in IBase, so over binder a good status means the
                         // request went out, not that the service has acted on it. Hence "sent".
                         return finishVoid(s.notifySyspropsChanged(), Json(), "sent");
                     }});
        t.push_back({"setHALInstrumentation", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finishVoid(s.setHALInstrumentation(), Json(), "ok");
                     }});
        return t;
    }();
    return all;
}
// `what` on `name` did not return in time: say so, with the pid to look at.
Outcome timedOut(const std::string& what, const InstanceName& name) {
    // The registrant is looked up by name, since the caller got nothing back from the bounded
    // call, the pid included.
    return fail(kExitNotResponding, notResponding(what, registrantPid(name)));
}

}  // namespace

// ============================================================================
// Commands

namespace {

// "unknown method", with the names one typo away.
Outcome unknownMethod(const std::string& typed, const std::vector<Method>& table) {
    std::vector<std::string> names;
    for (const Method& m : table) names.emplace_back(m.name);
    const std::vector<std::string> near = ::android::hardware::details::nearestNames(typed, names);
    std::string text = "unknown method \"" + typed + "\"";
    // Joins the suggestions into one question. With near names A and B the message reads `unknown
    // method "X"; did you mean A or B? (see --help)`; with none, both the question and its "?" are
    // left out.
    for (size_t i = 0; i < near.size(); ++i) text += (i == 0 ? "; did you mean " : " or ") + near[i];
    Outcome o = fail(kExitUsage, text + (near.empty() ? "" : "?") + " (see --help)");
    // Set even when nothing is near, in which case the list is empty.
    o.json["suggestions"] = near;
    return o;
}

}  // namespace

Outcome callMethod(const std::vector<std::string>& args) {
    if (args.size() < 2) return fail(kExitUsage, "call needs INSTANCE and METHOD");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    // The method table is written against this one interface, so other names are refused before
    // any lookup. ping and debug have no such check because they use the object as a plain IBase.
    if (name.fqName != IHwCameraResourceService::descriptor) {
        return fail(kExitUsage, std::string("call works on ") + IHwCameraResourceService::descriptor +
                                        " instances, not " + name.fqName);
    }
    const std::vector<Method>& table = methods();
    auto method = std::find_if(table.begin(), table.end(), [&](const Method& m) { return args[1] == m.name; });
    if (method == table.end()) return unknownMethod(args[1], table);
    // The size check at the top guarantees at least two entries, so this range is valid and is
    // empty for a method without arguments.
    const Args methodArgs(args.begin() + 2, args.end());
    // Name and count are checked before the instance is looked up, but values are parsed only
    // inside `run`. A bad value for an instance that cannot be found is therefore reported as the
    // lookup failure.
    if (methodArgs.size() < method->minArgs || methodArgs.size() > method->maxArgs) {
        return fail(kExitUsage, std::string("usage: call INSTANCE ") + method->name + " " + method->usage);
    }

    sp<IBase> found;
    Outcome failure;
    if (!findInstance(name, &found, &failure)) return failure;
    // Carries everything out of the bounded call. Three endings are told apart afterwards: no
    // Called at all is a timeout, isV16 false means the object could not be cast, and otherwise
    // `result` holds what the method gave.
    struct Called {
        CallResult result;
        int32_t pid = -1;
        bool isV16 = false;
    };
    const Method* m = &*method;  // the table lives for the whole process
    // The cast is inside the bound as well, since it may have to ask the remote object for its
    // interfaces. The lambda holds its own copies and a pointer to static storage, so it refers to
    // no local of this function.
    std::optional<Called> called = boundedCall<Called>([found, m, methodArgs] {
        Called c;
        Return<sp<IHwCameraResourceService>> cast = IHwCameraResourceService::castFrom(found);
        sp<IHwCameraResourceService> service = cast.isOk() ? static_cast<sp<IHwCameraResourceService>>(cast) : nullptr;
        // Reached both when the cast call failed and when the object does not implement the
        // interface; isV16 is still false in either case.
        if (service == nullptr) return c;
        c.isV16 = true;
        c.result = m->run(*service, methodArgs);
        // Asked after the method, within the same time limit, so a slow answer here also counts as
        // the method not responding. It is skipped for bad arguments, where no pid is reported.
        if (!c.result.badArgs) c.pid = servingPid(found);
        return c;
    });
    if (!called) return timedOut(std::string(method->name) + " on " + name.full(), name);
    if (!called->isV16) return fail(kExitCallFailed, name.full() + " is not a " + name.fqName + " object");
    CallResult& r = called->result;
    if (r.badArgs) {
        return fail(kExitUsage, r.error + "\nusage: call INSTANCE " + method->name + " " + method->usage);
    }
    Outcome o;
    // Filled in before the status is checked, so that the JSON of a failed call also names the
    // instance and the method. `result` and `pid` are added only on success.
    o.json.update({{"instance", name.full()}, {"method", method->name}});
    if (!r.ok) {
        o.exitCode = kExitCallFailed;
        o.error = std::string(method->name) + " failed: " + r.error;
        return o;
    }
    o.json.update({{"result", std::move(r.value)}, {"pid", called->pid}});
    o.text = r.text + "\n";
    return o;
}

// Needs nothing but IBase, so it works for an instance of any interface.
Outcome pingInstance(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail(kExitUsage, "usage: ping INSTANCE");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    sp<IBase> service;
    Outcome failure;
    if (!findInstance(name, &service, &failure)) return failure;
    struct Pinged {
        // Doubles as the failure flag: empty means the ping succeeded, and only then is `pid`
        // looked up.
        std::string error;
        int64_t micros = 0;
        int32_t pid = -1;
    };
    std::optional<Pinged> pinged = boundedCall<Pinged>([service] {
        Pinged p;
        const auto start = std::chrono::steady_clock::now();
        Return<void> ret = service->ping();
        // Taken right after the ping returns, so the latency leaves out the pid lookup that
        // follows. The steady clock keeps it free of wall-clock changes.
        p.micros =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        if (!ret.isOk()) {
            p.error = ret.description();
        } else {
            p.pid = servingPid(service);
        }
        return p;
    });
    Outcome o;
    o.json["instance"] = name.full();
    if (!pinged) {
        // Replaces the whole Outcome, including the instance name stored above, which is why the
        // next line writes it again.
        o = timedOut("ping of " + name.full(), name);
        o.json.update({{"instance", name.full()}, {"alive", false}});
        return o;
    }
    if (!pinged->error.empty()) {
        o.exitCode = kExitCallFailed;
        o.error = "ping of " + name.full() + " failed: " + pinged->error;
        o.json["alive"] = false;
        return o;
    }
    // isRemote is answered by the local object without a transaction, so it can stay outside the
    // bounded call.
    const bool remote = service->isRemote();
    o.json.update({{"alive", true}, {"pid", pinged->pid}, {"remote", remote}, {"latencyUs", pinged->micros}});
    o.text = name.full() + ": alive (pid " + std::to_string(pinged->pid) + ", " + (remote ? "remote" : "in-process") +
             ", " + std::to_string(pinged->micros) + " us)\n";
    return o;
}

Outcome debugInstance(const std::vector<std::string>& args) {
    if (args.empty()) return fail(kExitUsage, "usage: debug INSTANCE [OPTIONS...]");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    sp<IBase> service;
    Outcome failure;
    if (!findInstance(name, &service, &failure)) return failure;
    const std::vector<std::string> options(args.begin() + 1, args.end());
    struct Dumped {
        camres::tools::DebugCapture capture;
        int32_t pid = -1;
    };
    // The service may keep writing after its call returned: the drain has
    // a bound of its own, inside the call's.
    const std::chrono::milliseconds drain = callTimeout();
    // The outer limit must exceed the drain's, or a service that keeps the pipe open would be
    // reported as not responding and its output lost. With a timeout of 1000 ms the drain gets up
    // to 1000 ms and the whole call 2000 ms, which also covers the pid lookup.
    std::optional<Dumped> dumped = boundedCall<Dumped>(
            [service, options, drain] {
                Dumped d;
                d.capture = camres::tools::captureDebug(service, options, drain);
                d.pid = servingPid(service);
                return d;
            },
            callTimeout() + drain);
    if (!dumped) return timedOut("debug of " + name.full(), name);
    Outcome o;
    o.json.update({{"instance", name.full()}, {"pid", dumped->pid}});
    if (!dumped->capture.ok) {
        o.exitCode = kExitCallFailed;
        o.error = "debug of " + name.full() + " failed: " + dumped->capture.error;
        return o;
    }
    o.json["output"] = dumped->capture.text;
    // The dump is passed on as the service wrote it, with no newline added.
    o.text = dumped->capture.text;
    return o;
}

Outcome waitForInstance(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return fail(kExitUsage, "usage: wait INSTANCE [TIMEOUT_MS]");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    namespace details = ::android::hardware::details;
    // The default when no TIMEOUT_MS is given. It may itself be kWaitForever.
    long waitMs = details::serviceWaitMs();
    if (args.size() == 2) {
        // Set only when parseSigned succeeds, and the branch that reads it runs only then. The
        // limit of 24 hours is 86400000 ms, which fits a long even where that has 32 bits.
        int64_t ms;
        if (args[1] == "forever") {
            waitMs = details::kWaitForever;
        } else if (!parseSigned(args[1], 0, 24LL * 3600 * 1000, &ms)) {
            return fail(kExitUsage, "TIMEOUT_MS must be a number of milliseconds or forever, not \"" + args[1] + "\"");
        } else {
            waitMs = static_cast<long>(ms);
        }
    }
    // Derived from waitMs and not from the argument, so an endless default is treated the same as
    // the word "forever".
    const bool forever = waitMs == details::kWaitForever;
    const std::string bound = forever ? "forever" : std::to_string(waitMs) + " ms";
    // The platform's own wait: for the manager when none runs yet, then for
    // the registration, both within this bound, logging once a second.
    setenv("CAMRES_SERVICE_WAIT_MS", forever ? "forever" : std::to_string(waitMs).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    const std::string fqName = name.fqName;
    const std::string instance = name.instance;
    struct Waited {
        sp<IBase> found;
        int32_t pid = -1;
    };
    // The outer limit is the wait plus one call timeout, so the platform's wait normally ends
    // first and there is time left for the pid lookup: 5000 ms of waiting with a 1000 ms timeout
    // gives 6000 ms. Ten years is about 3.2e17 ns, well below the signed 64-bit limit of 9.2e18.
    std::optional<Waited> waited = boundedCall<Waited>(
            [fqName, instance] {
                Waited w;
                w.found = ::android::hardware::details::getRawServiceInternal(fqName, instance, /*retry=*/true,
                                                                              /*getStub=*/false);
                // No pid is asked for when the wait ended without an object; `found` then stays
                // null, which the code below treats like an expired bound.
                if (w.found != nullptr) w.pid = servingPid(w.found);
                return w;
            },
            // No bound is ten years: a steady-clock deadline that cannot overflow.
            (forever ? std::chrono::milliseconds(std::chrono::hours(24 * 365 * 10))
                     : std::chrono::milliseconds(waitMs)) +
                    callTimeout());
    const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Outcome o;
    o.json["instance"] = name.full();
    if (waited && waited->found != nullptr) {
        // The object may also be one loaded into this process, in which case the text says so
        // instead of calling it registered.
        const bool remote = waited->found->isRemote();
        o.json.update({{"registered", true},
                       {"pid", waited->pid},
                       {"remote", remote},
                       {"waitedMs", static_cast<int64_t>(tookMs)}});
        o.text = name.full() + ": " + (remote ? "registered" : "loaded in-process") + " (pid " +
                 std::to_string(waited->pid) + ", after " + std::to_string(tookMs) + " ms)\n";
        return o;
    }
    Outcome failure;
    sp<IServiceManager> manager;
    // Asked only after the wait has failed, to tell "no service manager" from "manager is there,
    // instance is not". The two give different exit codes.
    if (!reachManager(&manager, &failure)) {
        // Only this failure is explained by the wait running out; others from reachManager keep
        // their own message.
        if (failure.exitCode == kExitNoServiceManager) {
            failure.error = "no service manager came up within " + bound + ": " + failure.error;
        }
        failure.json.update({{"instance", name.full()}, {"registered", false}});
        return failure;
    }
    // A wait that ran out shares its exit code with an unanswered call, as the help text states.
    o.exitCode = kExitNotResponding;
    o.error = name.full() + " was not registered within " + bound +
              " (is its service running? `camres-lshal list` shows what is registered)";
    o.json["registered"] = false;
    return o;
}

// Exit codes and default times are written out here by hand, so a change to the constants has to
// be repeated in this text. The interface name and the method list are taken from the code.
std::string usageText() {
    std::ostringstream out;
    out << "usage: camres-lshal [--json] [--timeout MS] [COMMAND [ARGS...]]\n"
           "       camres-lshal --version | --help\n"
           "\n"
           "  list [-itrepacm] [--chain] [--sort=interface|pid]\n"
           "                                    registered instances and the manifest's passthrough instances\n"
           "                                    (the default command). Columns, all by default except -a -m:\n"
           "                                      -i interface/instance   -t transport   -r arch (64/32)\n"
           "                                      -e threads busy/max of the server's pool\n"
           "                                      -p server pid   -a object address   -c client pids\n"
           "                                      -m command lines instead of pids\n"
           "                                    --chain also prints each interface chain\n"
           "  call INSTANCE METHOD [ARGS...]    call one method of "
        << IHwCameraResourceService::descriptor
        << "\n"
           "  ping INSTANCE                     ping an instance of any interface\n"
           "  debug INSTANCE [OPTIONS...]       the instance's debug dump (written to a pipe we read)\n"
           "  wait INSTANCE [TIMEOUT_MS]        wait for a registration (default CAMRES_SERVICE_WAIT_MS, 5000;\n"
           "                                    forever: no bound); also waits for the service manager to come up\n"
           "  capture start|stop|status [TARGET] [DIR]\n"
           "                                    record the binder calls of running processes (into DIR)\n"
           "  stats [INSTANCE|TARGET] [--reset] [--on|--off]\n"
           "                                    per-method call statistics of running processes\n"
           "  fault add|list|clear [TARGET] [RULE...|ID...]\n"
           "                                    inject faults into the calls of running processes\n"
           "  help                              this text\n"
           "\n"
           "INSTANCE is NAME (an instance of the 1.6 interface, e.g. default) or FQNAME/NAME.\n"
           "TARGET is --instance INSTANCE (the process serving it), --pid PID or --all (every process of the\n"
           "runtime directory, also the default); those requests are answered by each process's transport.\n"
           "Every call into another process is bounded by --timeout (default 1000 ms): a process that does not\n"
           "answer is reported as not responding instead of hanging the tool.\n"
           "Client pids are the processes holding a reference to the service's object, other than the service\n"
           "manager (it holds every registration) and this tool.\n"
           "--json prints one JSON object on stdout, also for errors: {\"error\":{\"code\":N,\"message\":...}}.\n"
           "Numbers may be decimal or 0x hex. Options for the service after `--` are passed as they are.\n"
           "\n"
           "exit codes: 0 ok, 1 the call failed, 2 usage error, 3 no service manager, 4 unknown instance,\n"
           "            5 not responding (or `wait` timed out), 6 unusable runtime directory,\n"
           "            7 passthrough implementation cannot be loaded\n"
           "\n"
           "methods of call:\n";
    // Lists the same table that callMethod searches, so a new row appears here by itself. The
    // space is written only before a non-empty usage, which keeps lines such as "  ping" free of a
    // trailing blank.
    for (const Method& m : methods()) out << "  " << m.name << (m.usage[0] ? " " : "") << m.usage << "\n";
    return out.str();
}

}  // namespace camres::lshal
