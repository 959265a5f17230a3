/*
 * Turns captured records of binder calls into merged calls, text, JSON and lists of differences.
 * Records are first paired by call id, so that one call can hold what the client saw and what the
 * service saw. Rendering and comparing both go through decodeSide, which finds the method's
 * signature by interface and code and falls back to raw bytes when a parcel cannot be decoded.
 * Comparison goes by the shape of each value, while the shown form is what gets printed. Nothing
 * is cached between calls, so each rendering decodes its records again.
 */
#include "Calls.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include <hwbinder/IBinder.h>
#include <utils/Errors.h>

namespace camres::capture {
namespace {

// A parcel that was not decoded yields its bytes, plus the error if there is one, in place of
// named values. Values are keyed by name, so of two with the same name the later one stays.
Json namedJson(const DecodedParcel& parcel) {
    if (!parcel.decoded) {
        Json out = Json::object({{"bytes", parcel.bytes}});
        if (!parcel.error.empty()) out["error"] = parcel.error;
        return out;
    }
    Json out = Json::object();
    for (const NamedValue& v : parcel.values) out[v.name] = v.value.shown;
    return out;
}

// An empty result means a decoded parcel without values, which callText prints as "void". An
// undecoded parcel gives at least "no bytes", so the two cannot be confused.
std::string namedText(const DecodedParcel& parcel) {
    if (!parcel.decoded) return parcel.bytes.empty() ? "no bytes" : "bytes " + parcel.bytes;
    std::string out;
    for (const NamedValue& v : parcel.values) {
        out += (out.empty() ? "" : ", ") + v.name + "=" + valueText(v.value.shown);
    }
    return out;
}

// Nanoseconds are kept up to 9999 so that short calls lose no digits: 9999 gives "9999 ns", 10000
// gives "10.0 us" and 2345678 gives "2.35 ms".
std::string durationText(int64_t ns) {
    char buf[32];
    if (ns < 10'000) {
        std::snprintf(buf, sizeof(buf), "%lld ns", static_cast<long long>(ns));
    } else if (ns < 1'000'000) {
        std::snprintf(buf, sizeof(buf), "%.1f us", static_cast<double>(ns) / 1e3);
    } else {
        std::snprintf(buf, sizeof(buf), "%.2f ms", static_cast<double>(ns) / 1e6);
    }
    return buf;
}

bool isOneway(const CaptureRecord& r) { return (r.flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0; }

Json sideJson(const CaptureRecord& r) {
    const DecodedSide decoded = decodeSide(r);
    // pid and tid name the process that made this record: the caller on the client side, the
    // server otherwise. Both pairs are written out as well, so neither end is lost.
    Json side = Json::object({{"pid", r.side == CaptureSide::kClient ? r.callingPid : r.servingPid},
                              {"tid", r.side == CaptureSide::kClient ? r.callingTid : r.servingTid},
                              {"callingPid", r.callingPid},
                              {"callingTid", r.callingTid},
                              {"servingPid", r.servingPid},
                              {"servingTid", r.servingTid},
                              {"monotonicNs", r.monotonicNs},
                              {"wallNs", r.wallNs},
                              {"durationNs", r.durationNs},
                              {"status", ::android::statusToString(r.status)},
                              {"injected", r.injected},
                              {"arguments", namedJson(decoded.request)}});
    // An exception takes the place of results, and without a reply neither key is written.
    if (decoded.reply) {
        if (!decoded.reply->exception.empty()) {
            side["exception"] = decoded.reply->exception;
        } else {
            side["results"] = namedJson(*decoded.reply);
        }
    }
    return side;
}

// One leaf of a shape: its path, its shape and the shown value there.
struct Leaf {
    std::string path;
    // Decides whether two leaves are equal; the shown value is used for the text of a difference.
    Json shape;
    Json shown;
};

// The leaves of a shape, in order.
void flatten(const std::string& path, const Json& shape, const Json* shown, std::vector<Leaf>* out) {
    if (shape.is_object() || shape.is_array()) {
        // An empty object or array has no children to visit, so it becomes a leaf itself.
        // Otherwise a list going from [] to [5] would report just the new element and not that the
        // empty list is gone.
        if (shape.empty()) out->push_back({path, shape, shown != nullptr ? *shown : shape});
        if (shape.is_object()) {
            for (const auto& [key, item] : shape.items()) {
                // The shown value is followed in step with the shape. Where it has no matching key
                // or index the pointer becomes null and stays null further down, and the leaf then
                // shows its shape instead.
                const Json* sub =
                        shown != nullptr && shown->is_object() && shown->contains(key) ? &(*shown)[key] : nullptr;
                flatten(path + "." + key, item, sub, out);
            }
        } else {
            for (size_t i = 0; i < shape.size(); ++i) {
                const Json* sub = shown != nullptr && shown->is_array() && i < shown->size() ? &(*shown)[i] : nullptr;
                flatten(path + "[" + std::to_string(i) + "]", shape[i], sub, out);
            }
        }
        return;
    }
    out->push_back({path, shape, shown != nullptr ? *shown : shape});
}

void compareParcels(const std::string& prefix, const DecodedParcel& was, const DecodedParcel& now,
                    std::vector<Difference>* out) {
    // Differing exceptions end the comparison, because the values of a failed and a successful
    // reply have nothing to match. The path is plain "exception", without the prefix.
    if (was.exception != now.exception) {
        out->push_back({"exception", was.exception.empty() ? "none" : was.exception,
                        now.exception.empty() ? "none" : now.exception});
        return;
    }
    if (!was.decoded || !now.decoded) {
        // Nothing to go by but the bytes.
        if (was.decoded != now.decoded || was.bytes != now.bytes) {
            out->push_back(
                    {prefix, was.decoded ? "decoded" : namedText(was), now.decoded ? "decoded" : namedText(now)});
        }
        return;
    }
    std::vector<Leaf> a;
    std::vector<Leaf> b;
    // Paths join prefix, value name, keys and indices, as in "result.info.sizes[1]", and are what
    // the two sides are matched by.
    for (const NamedValue& v : was.values) flatten(prefix + "." + v.name, v.value.shape, &v.value.shown, &a);
    for (const NamedValue& v : now.values) flatten(prefix + "." + v.name, v.value.shape, &v.value.shown, &b);
    // Points into b, which must therefore be completely filled before this and must not grow
    // afterwards.
    std::map<std::string, const Leaf*> byPath;
    for (const Leaf& leaf : b) byPath[leaf.path] = &leaf;
    std::set<std::string> seen;
    for (const Leaf& leaf : a) {
        seen.insert(leaf.path);
        auto it = byPath.find(leaf.path);
        if (it != byPath.end() && it->second->shape == leaf.shape) continue;
        out->push_back(
                {leaf.path, valueText(leaf.shown), it != byPath.end() ? valueText(it->second->shown) : "(none)"});
    }
    // The loop above reports changed and vanished leaves in the old order; this one adds the paths
    // that exist just in the new parcel.
    for (const Leaf& leaf : b) {
        if (seen.count(leaf.path) == 0) out->push_back({leaf.path, "(none)", valueText(leaf.shown)});
    }
}

}  // namespace

DecodedSide decodeSide(const CaptureRecord& record) {
    DecodedSide out;
    const MethodSignature* m = findMethod(record.interfaceDescriptor, record.code);
    // An unknown method passes a null decoder instead of skipping the call, so the parcel still
    // gets a DecodedParcel. The reply stays unset when none was recorded, which is different from
    // an empty reply.
    out.request = decodeRecorded(m != nullptr ? m->decodeRequest : nullptr, record.request, record.requestObjects);
    if (record.hasReply) {
        out.reply = decodeRecorded(m != nullptr ? m->decodeReply : nullptr, record.reply, record.replyObjects);
    }
    return out;
}

// The record serves to find the method; the data decoded comes from the given parcel and not from
// the recorded reply.
DecodedParcel decodeLiveReply(const CaptureRecord& record, const ::android::hardware::Parcel& reply) {
    const MethodSignature* m = findMethod(record.interfaceDescriptor, record.code);
    return decodeLive(m != nullptr ? m->decodeReply : nullptr, reply);
}

// Prefers the known signature, then the name stored in the record, then descriptor and code, such
// as "(no token)#5" for a record without a descriptor.
std::string methodName(const CaptureRecord& record) {
    if (const MethodSignature* m = findMethod(record.interfaceDescriptor, record.code); m != nullptr) return m->name;
    if (!record.methodName.empty()) return record.methodName;
    return (record.interfaceDescriptor.empty() ? "(no token)" : record.interfaceDescriptor) + "#" +
           std::to_string(record.code);
}

std::vector<Call> mergeCalls(const std::vector<CaptureRecord>& records) {
    std::vector<Call> calls;
    // Holds indices instead of pointers, because calls may reallocate as it grows.
    std::map<uint64_t, size_t> byId;
    for (const CaptureRecord& r : records) {
        size_t at = calls.size();
        // Id 0 means there is nothing to match by, so each such record gets a call of its own.
        if (r.callId != 0) {
            // The index is stored before the element exists, so a fresh id must append exactly one
            // call straight away.
            auto [it, fresh] = byId.emplace(r.callId, calls.size());
            at = it->second;
            if (fresh) calls.emplace_back();
        } else {
            calls.emplace_back();
        }
        Call& call = calls[at];
        call.callId = r.callId;
        std::optional<CaptureRecord>& slot = r.side == CaptureSide::kClient ? call.client : call.server;
        // A second record of one side with the same id is another call (ids
        // of separate runs may meet); it stands alone.
        if (slot) {
            // This call is not entered in byId, so later records still join the first one. With
            // client 7, client 7, server 7, the server record completes the first call and the
            // second client record stays alone.
            Call alone;
            alone.callId = r.callId;
            (r.side == CaptureSide::kClient ? alone.client : alone.server) = r;
            // May reallocate and leave call and slot dangling, so the loop moves on without
            // touching them again.
            calls.push_back(std::move(alone));
            continue;
        }
        slot = r;
    }
    // Sorting has to wait until all records are placed, since it would make the indices in byId
    // wrong. Being stable, it keeps calls with equal start times in the order they were added.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.startNs() < b.startNs(); });
    return calls;
}

std::string callText(const Call& call) {
    const CaptureRecord& r = call.any();
    // The client's record is preferred for reply, status and duration when it has a reply;
    // otherwise the record used for the arguments serves for these too.
    const CaptureRecord& withReply = call.client && call.client->hasReply ? *call.client : r;
    const DecodedSide request = decodeSide(r);
    std::string text = "[client pid " + std::to_string(call.clientPid()) + " -> service pid " +
                       std::to_string(call.servicePid()) + "] " + methodName(r) + "(" + namedText(request.request) +
                       ") = ";
    // Comparing addresses tells whether both names refer to one record, which then need not be
    // decoded twice.
    const DecodedSide replied = &withReply == &r ? request : decodeSide(withReply);
    // One-way is tested first, since such a call would otherwise be printed as "-", the mark for a
    // missing reply.
    if (isOneway(r)) {
        text += "one-way";
    } else if (!replied.reply) {
        text += "-";
    } else if (!replied.reply->exception.empty()) {
        text += "exception " + replied.reply->exception;
    } else {
        const std::string results = namedText(*replied.reply);
        text += results.empty() ? "void" : results;
    }
    text += ", " + ::android::statusToString(withReply.status) + ", " + durationText(withReply.durationNs);
    if (call.client && call.server) {
        text += " (served in " + durationText(call.server->durationNs) + ")";
    } else {
        text += call.client ? " [client side only]" : " [service side only]";
    }
    if ((call.client && call.client->injected) || (call.server && call.server->injected)) text += " [injected]";
    return text;
}

Json callJson(const Call& call) {
    const CaptureRecord& r = call.any();
    // The client's view supplies the top-level status, arguments and results whenever it exists,
    // even without a reply. A call must have at least one side, because the server is dereferenced
    // unchecked when there is no client.
    const CaptureRecord& main = call.client ? *call.client : *call.server;
    const DecodedSide decoded = decodeSide(main);
    Json out = Json::object(
            {{"callId", call.callId},
             {"interface", r.interfaceDescriptor},
             {"code", r.code},
             {"method", methodName(r)},
             {"oneway", isOneway(r)},
             {"clientPid", call.clientPid()},
             {"servicePid", call.servicePid()},
             {"status", ::android::statusToString(main.status)},
             {"injected", (call.client && call.client->injected) || (call.server && call.server->injected)},
             {"arguments", namedJson(decoded.request)}});
    if (decoded.reply) {
        if (!decoded.reply->exception.empty()) {
            out["exception"] = decoded.reply->exception;
        } else {
            out["results"] = namedJson(*decoded.reply);
        }
    }
    // Both keys are written in every case, with a default Json for a side that was not captured.
    out["client"] = call.client ? sideJson(*call.client) : Json();
    out["server"] = call.server ? sideJson(*call.server) : Json();
    return out;
}

std::vector<Difference> compareSides(::android::status_t wasStatus, const DecodedSide& was,
                                     ::android::status_t nowStatus, const DecodedSide& now, bool arguments) {
    std::vector<Difference> out;
    // A changed status is reported alone; arguments and replies are not compared after it. An
    // empty list means no difference was found.
    if (wasStatus != nowStatus) {
        out.push_back({"status", ::android::statusToString(wasStatus), ::android::statusToString(nowStatus)});
        return out;
    }
    if (arguments) compareParcels("argument", was.request, now.request, &out);
    if (was.reply.has_value() != now.reply.has_value()) {
        out.push_back({"reply", was.reply ? "a reply" : "none", now.reply ? "a reply" : "none"});
    } else if (was.reply) {
        // Both replies are set here: the branch above has handled the case where just one is, and
        // if both are missing there is nothing to add.
        compareParcels("result", *was.reply, *now.reply, &out);
    }
    return out;
}

std::vector<Difference> compareRecords(const CaptureRecord& was, const CaptureRecord& now, bool arguments) {
    return compareSides(was.status, decodeSide(was), now.status, decodeSide(now), arguments);
}

}  // namespace camres::capture
