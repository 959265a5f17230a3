/*
 * Sends recorded client calls to a live service again and reports where the outcomes differ; it
 * also compares two recordings with no service involved. Replay sorts the client records by time
 * and gives each recorded thread one thread here, which takes its calls in order: choose the
 * target, rebuild the request with live objects, call, decode and compare. Objects from live
 * replies go into a table the threads share under a mutex, so a reply must be noted before a
 * request carrying its binder can be built. Both paths name calls by the same labels.
 */
#include "Replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <camres/tools/ClientToken.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace camres::capture {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::IBase;

constexpr char kCameraPackage[] = "vendor.tavro.hardware.camera.camResource@";

// rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
bool isCameraResource(const std::string& descriptor) { return descriptor.rfind(kCameraPackage, 0) == 0; }

pid_t threadOf(const CaptureRecord& r) { return r.side == CaptureSide::kClient ? r.callingTid : r.servingTid; }

// Reads a 32-bit word in host byte order, or returns 0 with *ok false when fewer than 4 bytes
// remain. The offset is checked before the subtraction, which would otherwise wrap: with size 10,
// offset 8 leaves 2 bytes and fails, and offset 12 fails on the first test.
uint32_t wordAt(const uint8_t* bytes, size_t size, size_t offset, bool* ok) {
    uint32_t word = 0;
    *ok = offset <= size && size - offset >= 4;
    if (*ok) std::memcpy(&word, bytes + offset, sizeof(word));
    return word;
}

// The binders a decoded value names: (recorded identity, declared interface).
void bindersIn(const Json& v, std::vector<std::pair<uint64_t, std::string>>* out) {
    // Recognises the object that binderValue in Signatures.cpp builds for a recorded binder. A
    // binder without an identity, as decoded from a live parcel, does not match and is searched
    // like an ordinary object.
    if (v.is_object() && v.contains("binder") && v.contains("identity") && v.contains("interface")) {
        out->emplace_back(std::strtoull(v["identity"].get<std::string>().c_str(), nullptr, 16),
                          v["interface"].get<std::string>());
        return;
    }
    if (v.is_object() || v.is_array()) {
        for (const auto& item : v) bindersIn(item, out);
    }
}

// What the replay's threads share: the objects replies handed out, by the
// identity the recording gave them, and the stand-ins for the recording
// process's own objects.
class Objects {
  public:
    // Returns null when no live reply has supplied the object yet, including when the reply that
    // would supply it belongs to another thread that has not got that far.
    sp<IBinder> handedOut(uint64_t identity) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = byIdentity.find(identity);
        return it == byIdentity.end() ? nullptr : it->second;
    }
    sp<IBinder> latestOf(const std::string& descriptor) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = byInterface.find(descriptor);
        return it == byInterface.end() ? nullptr : it->second;
    }
    // A later reply overwrites both entries, so latestOf answers with the newest object of an
    // interface. With an empty descriptor the object can still be found by identity, but not by
    // interface.
    void noteHandedOut(uint64_t identity, const std::string& descriptor, const sp<IBinder>& binder) {
        std::lock_guard<std::mutex> hold(lock);
        byIdentity[identity] = binder;
        if (!descriptor.empty()) byInterface[descriptor] = binder;
    }
    // The map entry starts out null and is filled on first use. The map keeps its reference until
    // the replay ends, so a recorded object passed to both connect and disconnect reaches the
    // service as one and the same binder.
    sp<IBinder> standIn(uint64_t identity) {
        std::lock_guard<std::mutex> hold(lock);
        sp<IBase>& token = standIns[identity];
        if (token == nullptr) token = new ::camres::tools::ClientToken;
        return ::android::hardware::getOrCreateCachedBinder(token.get());
    }

  private:
    std::mutex lock;
    std::map<uint64_t, sp<IBinder>> byIdentity;
    std::map<std::string, sp<IBinder>> byInterface;
    std::map<uint64_t, sp<IBase>> standIns;
};

// The pipes a request carries in place of recorded ones; their read ends are
// drained and closed once the call is back.
class Pipes {
  public:
    ~Pipes() {
        char buf[4096];
        for (int fd : readEnds) {
            // Stops at end of file, or at EAGAIN once the pipe is empty, because make() set the
            // read end non-blocking.
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
            close(fd);
        }
    }
    // The write end for the parcel (which owns it), or -1.
    int make() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return -1;
        // Needed for the drain in the destructor: replayOne destroys its Pipes before the request
        // parcel, which still holds the write end then, so a blocking read would wait for an end
        // of file that cannot come.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        readEnds.push_back(ends[0]);
        return ends[1];
    }

  private:
    std::vector<int> readEnds;
};

// The request as recorded, with live objects in place of the recorded ones;
// an empty string, or the reason it cannot be made.
std::string buildRequest(const CaptureRecord& r, Objects& objects, Pipes& pipes, Parcel* out) {
    // Both tables are indexed by the number stored in the parcel's bytes, not by the order of
    // requestObjects. An fd slot of -1 is one that no object has filled yet.
    std::vector<sp<IBinder>> binders;
    std::vector<int> fds;
    // Until setIpcData takes the table, the write ends belong to this function, so each early
    // return has to close them. The read ends stay with `pipes`.
    auto giveBack = [&] {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    };
    for (const CaptureObject& o : r.requestObjects) {
        if (o.kind == CaptureObjectKind::kNullBinder) continue;
        bool ok = false;
        // An object's second word, 4 bytes past its offset, is its index in the binder or fd
        // table. The offset is widened to size_t before the addition. The kMaxObjects limit below
        // also bounds how far a damaged index can grow the tables.
        const uint32_t index = wordAt(r.request.data(), r.request.size(), size_t{o.offset} + 4, &ok);
        if (o.offset == CaptureObject::kUnknownOffset || !ok || index >= Parcel::kMaxObjects) {
            giveBack();
            return "an object of the request has no place in its bytes";
        }
        if (o.kind == CaptureObjectKind::kFd) {
            // A size or a hash means there were contents, which an empty pipe cannot stand for.
            // Fds recorded with size 0 and no hash get a pipe.
            if (o.hashed || o.size != 0) {
                giveBack();
                return "an fd argument of " + std::to_string(o.size) + " bytes: its contents are not in the recording";
            }
            if (fds.size() <= index) fds.resize(index + 1, -1);
            fds[index] = pipes.make();
            if (fds[index] < 0) {
                giveBack();
                return "no pipe for an fd argument: " + std::string(std::strerror(errno));
            }
            continue;
        }
        // A local binder belonged to the recorded process, so this process makes one up for it.
        // Any other binder came from elsewhere and has to have been received during this replay.
        sp<IBinder> live =
                o.kind == CaptureObjectKind::kLocalBinder ? objects.standIn(o.identity) : objects.handedOut(o.identity);
        if (live == nullptr) {
            giveBack();
            return o.kind == CaptureObjectKind::kLocalBinder
                           ? "no stand-in for an object of the recording process"
                           : "a binder argument this replay was not handed (recorded handle " +
                                     std::to_string(o.identity) + ")";
        }
        if (binders.size() <= index) binders.resize(index + 1);
        binders[index] = live;
    }
    // Growing the table leaves gaps: if the only fd names index 2, slots 0 and 1 are still -1 and
    // the request is refused here.
    if (std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
        giveBack();
        return "an fd index of the request is not among its objects";
    }
    // The tables are moved into the call, so giveBack has nothing left to work on from here.
    if (status_t err = out->setIpcData(r.request, std::move(binders), std::move(fds)); err != OK) {
        return "the request does not make a parcel: " + ::android::statusToString(err);
    }
    return "";
}

// Notes the objects a live reply handed out in place of the recorded reply's.
void noteReplyObjects(const CaptureRecord& r, const DecodedParcel& recorded, const Parcel& reply, Objects& objects) {
    std::vector<std::pair<uint64_t, std::string>> named;
    for (const NamedValue& v : recorded.values) bindersIn(v.value.shown, &named);
    // The offsets come from the recorded reply but are applied to the live one. That holds while
    // both have the same layout up to the object; where they do not, the tag or index check drops
    // the entry instead of noting a wrong binder.
    for (const CaptureObject& o : r.replyObjects) {
        if (o.kind != CaptureObjectKind::kLocalBinder && o.kind != CaptureObjectKind::kRemoteBinder) continue;
        bool tagOk = false;
        bool indexOk = false;
        const uint32_t tag = wordAt(reply.data(), reply.dataSize(), o.offset, &tagOk);
        const uint32_t index = wordAt(reply.data(), reply.dataSize(), size_t{o.offset} + 4, &indexOk);
        if (!tagOk || !indexOk || tag != Parcel::kBinderTag || index >= reply.binders().size()) continue;
        std::string descriptor;
        for (const auto& [identity, d] : named) {
            if (identity == o.identity) descriptor = d;
        }
        objects.noteHandedOut(o.identity, descriptor, reply.binders()[index]);
    }
}

// The interface a recorded interfaceChain or interfaceDescriptor answer
// names; empty for other calls.
std::string namedInterface(const MethodSignature& m, const DecodedParcel& reply) {
    // The answer is the first result. An interface chain runs from the most derived interface to
    // IBase, so its first element is the object's own type.
    if (!reply.decoded || reply.values.empty()) return "";
    const Json& v = reply.values[0].value.shown;
    if (m.name == "interfaceDescriptor" && v.is_string()) return v.get<std::string>();
    if (m.name == "interfaceChain" && v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
    return "";
}

// Either `skipped` holds a reason, or `replayed` is true and `differences` may have entries;
// replayOne never sets both.
struct Outcome {
    bool replayed = false;
    std::string skipped;
    std::vector<Difference> differences;
};

// Replays one record and updates *current, the object this thread's base calls go to. Every early
// return leaves a reason in `skipped` and sends nothing.
Outcome replayOne(const CaptureRecord& r, const sp<IBinder>& service, Objects& objects, sp<IBinder>* current) {
    Outcome o;
    const MethodSignature* m = findMethod(r.interfaceDescriptor, r.code);
    if (m == nullptr) {
        o.skipped = "unknown method";
        return o;
    }
    const DecodedSide was = decodeSide(r);
    sp<IBinder> target;
    if (isCameraResource(r.interfaceDescriptor)) {
        target = service;
    } else if (r.interfaceDescriptor == IBase::descriptor) {
        // A base call whose recorded answer names an interface is sent to an object of that
        // interface and makes it current. Others, such as ping, name nothing and follow the
        // current object. So after an interfaceChain that named an ORB service, the next ping goes
        // to that service as well.
        const std::string named = was.reply ? namedInterface(*m, *was.reply) : "";
        if (named.empty()) {
            target = *current;
        } else if (isCameraResource(named)) {
            target = service;
        } else if ((target = objects.latestOf(named)) == nullptr) {
            o.skipped = "the recorded answer names " + named + ", and no object of it was handed out in this replay";
            return o;
        }
        *current = target;
    } else {
        o.skipped = "a call on " + r.interfaceDescriptor + ", not on the service";
        return o;
    }

    Parcel request;
    Pipes pipes;
    if (std::string why = buildRequest(r, objects, pipes, &request); !why.empty()) {
        o.skipped = why;
        return o;
    }
    Parcel reply;
    const status_t err = target->transact(r.code, request, &reply, r.flags);
    o.replayed = true;
    DecodedSide now;
    // The live call sent the recorded arguments, so they are copied and not decoded again. The
    // comparison below leaves arguments out.
    now.request = was.request;
    const bool twoWay = (r.flags & IBinder::FLAG_ONEWAY) == 0;
    if (twoWay && err == OK) now.reply = decodeLiveReply(r, reply);
    o.differences = compareSides(r.status, was, err, now, /*arguments=*/false);
    // Must come before this thread's next request is built, since that request may carry a binder
    // from this reply.
    if (twoWay && err == OK && was.reply) noteReplyObjects(r, *was.reply, reply, objects);
    return o;
}

}  // namespace

std::vector<CallLabel> labelCalls(const std::vector<CaptureRecord>& records) {
    std::map<pid_t, size_t> threads;
    std::map<std::pair<size_t, std::string>, size_t> counts;
    std::vector<CallLabel> out;
    for (const CaptureRecord& r : records) {
        // emplace leaves a known thread's number alone and gives a new one the next number. For
        // tids 501, 502, 501, each calling ping, the labels are thread 1 number 1, thread 2 number
        // 1, thread 1 number 2.
        const size_t thread = threads.emplace(threadOf(r), threads.size() + 1).first->second;
        const std::string method = methodName(r);
        out.push_back({method, ++counts[{thread, method}], thread});
    }
    return out;
}

ReplayReport replayCalls(const std::vector<CaptureRecord>& records, const sp<IBinder>& service) {
    std::vector<CaptureRecord> calls;
    for (const CaptureRecord& r : records) {
        if (r.side == CaptureSide::kClient) calls.push_back(r);
    }
    // A stable sort, so records with equal times keep the order they were given in.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const CaptureRecord& a, const CaptureRecord& b) { return a.monotonicNs < b.monotonicNs; });
    const std::vector<CallLabel> labels = labelCalls(calls);

    std::map<pid_t, std::vector<size_t>> byThread;
    for (size_t i = 0; i < calls.size(); ++i) byThread[threadOf(calls[i])].push_back(i);

    Objects objects;
    // Sized before the threads start and never resized, so each thread can write its own elements
    // without a lock.
    std::vector<Outcome> outcomes(calls.size());
    std::vector<std::thread> threads;
    for (const auto& [tid, indexes] : byThread) {
        // The index list is copied into the lambda because the loop variable is gone before the
        // thread ends. The rest is captured by reference, which the joins below keep valid.
        threads.emplace_back([&, list = indexes] {
            sp<IBinder> current = service;
            for (size_t i : list) outcomes[i] = replayOne(calls[i], service, objects, &current);
        });
    }
    for (std::thread& t : threads) t.join();

    ReplayReport report;
    report.calls = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!outcomes[i].skipped.empty()) report.skipped.push_back({labels[i], outcomes[i].skipped});
        if (outcomes[i].replayed) ++report.replayed;
        for (Difference& d : outcomes[i].differences) report.differences.push_back({labels[i], std::move(d)});
    }
    return report;
}

namespace {

// The side a comparison looks at, in recorded order.
std::vector<CaptureRecord> comparedSide(const std::vector<CaptureRecord>& records) {
    // One client record is enough to choose the client side; server records are then ignored, so a
    // call recorded on both sides is not counted twice.
    const bool anyClient = std::any_of(records.begin(), records.end(),
                                       [](const CaptureRecord& r) { return r.side == CaptureSide::kClient; });
    const CaptureSide side = anyClient ? CaptureSide::kClient : CaptureSide::kServer;
    std::vector<CaptureRecord> out;
    for (const CaptureRecord& r : records) {
        if (r.side == side) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CaptureRecord& a, const CaptureRecord& b) { return a.monotonicNs < b.monotonicNs; });
    return out;
}

using LabelKey = std::tuple<size_t, std::string, size_t>;
LabelKey keyOf(const CallLabel& l) { return {l.thread, l.method, l.number}; }

}  // namespace

// Missing calls of the first recording are reported in its own order, among the field differences;
// calls found only in the second follow at the end.
std::vector<ReplayDifference> diffRecordings(const std::vector<CaptureRecord>& wasRecords,
                                             const std::vector<CaptureRecord>& nowRecords) {
    const std::vector<CaptureRecord> was = comparedSide(wasRecords);
    const std::vector<CaptureRecord> now = comparedSide(nowRecords);
    const std::vector<CallLabel> wasLabels = labelCalls(was);
    const std::vector<CallLabel> nowLabels = labelCalls(now);
    std::map<LabelKey, size_t> nowByKey;
    // labelCalls counts per thread and method, so no two calls of a recording share a key and
    // nothing is overwritten here.
    for (size_t i = 0; i < now.size(); ++i) nowByKey[keyOf(nowLabels[i])] = i;

    std::vector<ReplayDifference> out;
    std::vector<bool> matched(now.size(), false);
    for (size_t i = 0; i < was.size(); ++i) {
        // Matching goes by count, not by content. If the first recording has three pings on thread
        // 1 and the second has two, ping number 3 is the one reported as "(none)", whichever of
        // them was really left out.
        auto it = nowByKey.find(keyOf(wasLabels[i]));
        if (it == nowByKey.end()) {
            out.push_back({wasLabels[i], {"call", "made", "(none)"}});
            continue;
        }
        matched[it->second] = true;
        for (Difference& d : compareRecords(was[i], now[it->second], /*arguments=*/true)) {
            out.push_back({wasLabels[i], std::move(d)});
        }
    }
    for (size_t i = 0; i < now.size(); ++i) {
        if (!matched[i]) out.push_back({nowLabels[i], {"call", "(none)", "made"}});
    }
    return out;
}

}  // namespace camres::capture
