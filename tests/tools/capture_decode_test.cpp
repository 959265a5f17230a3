// camres-capture's core within one process: calls made through the real 1.6
// proxy on the real stub of the sample implementation are recorded by the
// platform's recorder, and the method table must decode every recorded
// request and reply into the arguments and results by name that the calls
// had; what it does not know stays bytes; comparisons look at shapes.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <camres/tools/ClientToken.h>
#include <camres/tools/Format.h>
#include <hidl/Capture.h>
#include <hidl/CaptureFile.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>

#include "Calls.h"
#include "Replay.h"
#include "SampleCameraResourceService.h"
#include "Signatures.h"

namespace camres::capture {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::details::CaptureFileHeader;
using ::android::hardware::details::readCaptureFile;
using ::android::hardware::details::startCapture;
using ::android::hardware::details::stopCapture;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
namespace cam = ::vendor::tavro::hardware::camera::camResource;
using cam::V1_6::IHwCameraResourceService;
using ::testing::HasSubstr;

class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/camres-capture-test.XXXXXX";
        if (mkdtemp(name) != nullptr) dir = name;
    }
    ~TempDir() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }

  private:
    std::string dir;
};

// The results of one call as the caller saw them, in the JSON the tool
// shows them in (by the names of the interface definitions).
using Results = Json;
struct Case {
    const char* method;
    Json arguments;
    std::function<Results(IHwCameraResourceService&)> call;
};

Json binderShape(const char* descriptor) { return Json::object({{"binder", "local"}, {"interface", descriptor}}); }

const sp<IBase>& clientToken() {
    static const sp<IBase> token = new camres::tools::ClientToken;
    return token;
}

template <typename T>
Results checked(const Return<T>& ret, const char* name) {
    EXPECT_TRUE(ret.isOk()) << ret.description();
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t>) {
        return Json::object({{name, static_cast<T>(ret)}});
    } else {
        return Json::object();
    }
}

std::vector<Case> cases() {
    const cam::V1_0::HwJpegEncoderConfig jpeg{1920, 1080, 0x11, 90, 7, 8};
    const cam::V1_0::HwCopybitParam copy{0x11, 0x1, 1920, 1080, 1280, 720, 3, 0};
    cam::V1_2::HwOffLineAlgoParam algo;
    algo.algoType = 2;
    algo.width = 4000;
    algo.height = 3000;
    algo.format = 0x11;
    algo.algoName = "hdr";
    algo.params = {3, 1, 0};
    const Json algoJson = {{"algoType", 2}, {"width", 4000},     {"height", 3000},     {"format", 17},
                           {"flags", 0},    {"algoName", "hdr"}, {"params", {3, 1, 0}}};
    return {
            {"isCopybitSupportedOutFormat",
             {{"format", 17}},
             [](IHwCameraResourceService& s) { return checked(s.isCopybitSupportedOutFormat(0x11), "supported"); }},
            {"getCopybitOutUsage",
             {{"format", 17}},
             [](IHwCameraResourceService& s) { return checked(s.getCopybitOutUsage(0x11), "usage"); }},
            {"jpegencode",
             {{"config",
               {{"width", 1920},
                {"height", 1080},
                {"format", 17},
                {"quality", 90},
                {"inputBufferId", 7},
                {"outputBufferId", 8}}}},
             [jpeg](IHwCameraResourceService& s) {
                 Results r;
                 Return<void> ret = s.jpegencode(jpeg, [&](uint64_t size, int32_t result) {
                     r = {{"outSize", size}, {"result", result}};
                 });
                 EXPECT_TRUE(ret.isOk()) << ret.description();
                 return r;
             }},
            {"copybit",
             {{"param",
               {{"srcFormat", 17},
                {"dstFormat", 1},
                {"srcWidth", 1920},
                {"srcHeight", 1080},
                {"dstWidth", 1280},
                {"dstHeight", 720},
                {"transform", 3},
                {"flags", 0}}}},
             [copy](IHwCameraResourceService& s) { return checked(s.copybit(copy), "result"); }},
            {"jpegOpenClient",
             {{"width", 640}, {"height", 480}},
             [](IHwCameraResourceService& s) { return checked(s.jpegOpenClient(640, 480), "result"); }},
            {"connect",
             {{"client", binderShape(::android::hidl::base::V1_0::IBase::descriptor)}, {"clientType", 4}},
             [](IHwCameraResourceService& s) { return checked(s.connect(clientToken(), 4), "result"); }},
            {"offLineAlgoQueryCap",
             {{"algoName", "hdr"}},
             [](IHwCameraResourceService& s) { return checked(s.offLineAlgoQueryCap("hdr"), "supported"); }},
            {"offLineAlgoInit",
             {{"param", algoJson}},
             [algo](IHwCameraResourceService& s) { return checked(s.offLineAlgoInit(algo), "result"); }},
            {"getDceService", Json::object(),
             [](IHwCameraResourceService& s) {
                 Return<sp<cam::dceService::V1_0::IHwDceService>> ret = s.getDceService();
                 EXPECT_TRUE(ret.isOk()) << ret.description();
                 EXPECT_NE(static_cast<sp<cam::dceService::V1_0::IHwDceService>>(ret), nullptr);
                 return Results{{"service", binderShape(cam::dceService::V1_0::IHwDceService::descriptor)}};
             }},
            {"interfaceDescriptor", Json::object(),
             [](IHwCameraResourceService& s) {
                 Results r;
                 Return<void> ret = s.interfaceDescriptor([&](const hidl_string& d) { r = {{"descriptor", d.str()}}; });
                 EXPECT_TRUE(ret.isOk()) << ret.description();
                 return r;
             }},
            {"getDebugInfo", Json::object(),
             [](IHwCameraResourceService& s) {
                 Results r;
                 Return<void> ret = s.getDebugInfo([&](const DebugInfo& info) {
                     r = {{"info", tools::debugInfoJson(info)}};
                 });
                 EXPECT_TRUE(ret.isOk()) << ret.description();
                 return r;
             }},
    };
}

// Drops what a recorded binder has and a caller cannot know: its identity.
Json withoutIdentities(Json v) {
    if (v.is_object()) {
        if (v.contains("binder")) v.erase("identity");
        for (auto& [key, item] : v.items()) item = withoutIdentities(item);
    } else if (v.is_array()) {
        for (auto& item : v) item = withoutIdentities(item);
    }
    return v;
}

Json namedJson(const DecodedParcel& p) {
    Json out = Json::object();
    for (const NamedValue& v : p.values) out[v.name] = v.value.shown;
    return out;
}

std::vector<CaptureRecord> readRecording(const std::string& file) {
    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    std::string error;
    EXPECT_EQ(readCaptureFile(file, &header, &records, &error), OK) << error;
    EXPECT_FALSE(header.truncated);
    return records;
}

// Records `run` on the real 1.6 proxy over the real stub of a fresh sample
// implementation (the road of a proxy on a stub of this process, which the
// recorder sees on both sides).
std::vector<CaptureRecord> recordThroughProxy(const std::function<void(IHwCameraResourceService&)>& run) {
    TempDir dir;
    std::string file, error;
    EXPECT_EQ(startCapture(dir.path(), 0, &file, &error), OK) << error;
    {
        sp<IHwCameraResourceService> impl = new camres::sample::SampleCameraResourceService("default");
        sp<cam::V1_6::BnHwHwCameraResourceService> stub = new cam::V1_6::BnHwHwCameraResourceService(impl);
        sp<IHwCameraResourceService> proxy = new cam::V1_6::BpHwHwCameraResourceService(stub);
        run(*proxy);
    }
    ::android::hardware::details::CaptureStatus last;
    EXPECT_EQ(stopCapture(&last), OK);
    return readRecording(file);
}

// Every method of the table: each request decodes into the arguments it was
// made with and each reply into the results the caller got, by name, on both
// sides of the call; the results are those of the same calls on another
// sample object called directly.
TEST(CaptureDecode, RequestsAndRepliesDecodeIntoNamedArgumentsAndResults) {
    const std::vector<Case> table = cases();
    std::vector<Results> expected;
    {
        sp<IHwCameraResourceService> direct = new camres::sample::SampleCameraResourceService("default");
        for (const Case& c : table) expected.push_back(c.call(*direct));
    }
    std::vector<Results> got;
    const std::vector<CaptureRecord> records = recordThroughProxy([&](IHwCameraResourceService& s) {
        for (const Case& c : table) got.push_back(c.call(s));
    });
    const std::vector<Call> calls = mergeCalls(records);
    ASSERT_EQ(calls.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        SCOPED_TRACE(c.method);
        const Call& call = calls[i];
        ASSERT_TRUE(call.client && call.server) << "both sides are recorded and paired";
        EXPECT_EQ(methodName(*call.client), c.method);
        // getDebugInfo's pid and address are the object's own: the direct
        // and the recorded object differ there, the caller's view does not.
        const Results& want = std::string(c.method) == "getDebugInfo" ? got[i] : expected[i];
        for (const CaptureRecord* side : {&*call.client, &*call.server}) {
            const DecodedSide decoded = decodeSide(*side);
            ASSERT_TRUE(decoded.request.decoded) << decoded.request.error;
            EXPECT_EQ(withoutIdentities(namedJson(decoded.request)), c.arguments);
            ASSERT_TRUE(decoded.reply.has_value());
            ASSERT_TRUE(decoded.reply->decoded) << decoded.reply->error;
            EXPECT_EQ(withoutIdentities(namedJson(*decoded.reply)), want);
        }
        EXPECT_THAT(callText(call), HasSubstr(std::string(c.method) + "("));
    }
}

// A binder in a reply names the recorded object: the identity the recorder
// gave the reply's object, the kind it saw.
TEST(CaptureDecode, SubServiceResultNamesTheRecordedObject) {
    const std::vector<CaptureRecord> records = recordThroughProxy([](IHwCameraResourceService& s) {
        Return<sp<cam::dceService::V1_0::IHwDceService>> ret = s.getDceService();
        ASSERT_TRUE(ret.isOk());
    });
    const std::vector<Call> calls = mergeCalls(records);
    ASSERT_EQ(calls.size(), 1u);
    const CaptureRecord& client = *calls[0].client;
    ASSERT_EQ(client.replyObjects.size(), 1u);
    const DecodedSide decoded = decodeSide(client);
    ASSERT_TRUE(decoded.reply && decoded.reply->decoded);
    const Json service = decoded.reply->values.at(0).value.shown;
    EXPECT_EQ(service["identity"], tools::addressText(client.replyObjects[0].identity));
    EXPECT_EQ(service["interface"], cam::dceService::V1_0::IHwDceService::descriptor);
}

// Two-way and one-way base calls on a real stub, their requests and replies
// through the base interface's own statics.
TEST(CaptureDecode, BaseCallsDecodeIncludingAOnewayOne) {
    const std::vector<CaptureRecord> records = recordThroughProxy([](IHwCameraResourceService& s) {
        EXPECT_TRUE(s.ping().isOk());
        EXPECT_TRUE(s.notifySyspropsChanged().isOk());
        size_t chain = 0;
        EXPECT_TRUE(s.interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c.size(); }).isOk());
        EXPECT_EQ(chain, 8u);
    });
    const std::vector<Call> calls = mergeCalls(records);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(callText(calls[0]), HasSubstr("ping() = void, OK"));
    EXPECT_THAT(callText(calls[1]), HasSubstr("notifySyspropsChanged() = one-way"));
    const DecodedSide chain = decodeSide(*calls[2].client);
    ASSERT_TRUE(chain.reply && chain.reply->decoded);
    const Json& descriptors = chain.reply->values.at(0).value.shown;
    ASSERT_EQ(descriptors.size(), 8u);
    EXPECT_EQ(descriptors[0], IHwCameraResourceService::descriptor);
    EXPECT_EQ(descriptors[7], IBase::descriptor);
}

CaptureRecord madeRecord(std::string descriptor, uint32_t code, std::vector<uint8_t> request) {
    CaptureRecord r;
    r.side = CaptureSide::kClient;
    r.callingPid = 10;
    r.servingPid = 20;
    r.callId = 1;
    r.interfaceDescriptor = std::move(descriptor);
    r.code = code;
    r.request = std::move(request);
    return r;
}

// What the table does not know, or what does not read as the method it
// names, is shown as its bytes, never as an error.
TEST(CaptureDecode, UnknownOrUnreadableCallsAreShownAsBytes) {
    struct Unknown {
        const char* what;
        std::string descriptor;
        uint32_t code;
        std::vector<uint8_t> bytes;
    };
    // A jpegencode request cut after its token's length word.
    const std::vector<Unknown> table = {
            {"unknown interface", "vendor.example@1.0::IFoo", 5, {0xde, 0xad, 0xbe, 0xef}},
            {"unknown code of a known interface", IHwCameraResourceService::descriptor, 99, {0x01, 0x02, 0x03, 0x04}},
            {"known method, bytes cut short",
             "vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService",
             4,
             {0x46, 0x00, 0x00, 0x00}},
    };
    for (const Unknown& u : table) {
        SCOPED_TRACE(u.what);
        CaptureRecord r = madeRecord(u.descriptor, u.code, u.bytes);
        const std::string hex = hexBytes(u.bytes.data(), u.bytes.size());
        Call call;
        call.callId = 1;
        call.client = r;
        EXPECT_THAT(callText(call), HasSubstr("(bytes " + hex + ")"));
        const Json json = callJson(call);
        EXPECT_EQ(json["arguments"]["bytes"], hex);
        EXPECT_EQ(json["client"]["arguments"]["bytes"], hex);
    }
}

// Replies that differ only where a run may differ (pids, addresses, binder
// identities) compare equal; a differing value is named by its field.
TEST(CaptureDecode, ComparisonLooksAtShapesAndNamesTheField) {
    std::vector<CaptureRecord> records = recordThroughProxy([](IHwCameraResourceService& s) {
        EXPECT_TRUE(s.getDebugInfo([](const DebugInfo&) {}).isOk());
        EXPECT_TRUE(s.getCopybitDefaultOutFormat().isOk());
        EXPECT_TRUE(s.getDceService().isOk());
    });
    std::vector<CaptureRecord> clients;
    for (const CaptureRecord& r : records) {
        if (r.side == CaptureSide::kClient) clients.push_back(r);
    }
    ASSERT_EQ(clients.size(), 3u);
    // Little-endian words in the reply, after the ok status record.
    auto patchWord = [](CaptureRecord r, size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) r.reply.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
        return r;
    };
    auto patchIdentity = [](CaptureRecord r) {
        r.replyObjects.at(0).identity ^= 0x5a5a;
        return r;
    };
    struct Change {
        const char* what;
        CaptureRecord was;
        CaptureRecord now;
        std::vector<std::string> fields;
    };
    const std::vector<Change> table = {
            {"another pid", clients[0], patchWord(clients[0], 4, 4242), {}},
            {"another address", clients[0], patchWord(clients[0], 8, 0x1230), {}},
            {"another architecture", clients[0], patchWord(clients[0], 16, 2), {"result.info.arch"}},
            {"another value", clients[1], patchWord(clients[1], 4, 0x32315659), {"result.format"}},
            {"another sub-service object", clients[2], patchIdentity(clients[2]), {}},
            {"a null sub-service", clients[2], patchWord(clients[2], 8, 0xffffffff), {"result.service"}},
            {"another status",
             clients[1],
             [&] {
                 CaptureRecord r = clients[1];
                 r.status = ::android::DEAD_OBJECT;
                 r.hasReply = false;
                 return r;
             }(),
             {"status"}},
    };
    for (const Change& c : table) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> fields;
        for (const Difference& d : compareRecords(c.was, c.now, /*arguments=*/true)) fields.push_back(d.field);
        EXPECT_EQ(fields, c.fields);
    }
}

// The table itself: one row per (token, code), every argument and result
// named and typed.
TEST(CaptureDecode, EveryRowIsUniqueAndFullyNamed) {
    std::set<std::pair<std::string, uint32_t>> keys;
    for (const MethodSignature& m : methodSignatures()) {
        SCOPED_TRACE(m.descriptor + "::" + m.name);
        EXPECT_TRUE(keys.insert({m.descriptor, m.code}).second);
        EXPECT_EQ(findMethod(m.descriptor, m.code), &m);
        for (const std::vector<Param>* list : {&m.args, &m.results}) {
            for (const Param& p : *list) {
                EXPECT_FALSE(p.name.empty());
                EXPECT_FALSE(p.type.empty());
            }
        }
        EXPECT_EQ(static_cast<bool>(m.decodeReply), !m.oneway);
    }
    // 17 methods of the camera-resource versions, 8 base ones, 8 of the manager's two interfaces.
    EXPECT_EQ(keys.size(), 33u);
}

// Notes the thread each isCopybitSupportedOutFormat call arrives on. Calls on
// a stub of this process run on the caller's thread, so the notes show the
// replay's threads.
class ThreadNotingService : public camres::sample::SampleCameraResourceService {
  public:
    ThreadNotingService() : SampleCameraResourceService("default") {}
    Return<bool> isCopybitSupportedOutFormat(int32_t format) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            arrivals.push_back({std::this_thread::get_id(), format});
        }
        return SampleCameraResourceService::isCopybitSupportedOutFormat(format);
    }
    std::mutex lock;
    std::vector<std::pair<std::thread::id, int32_t>> arrivals;
};

// Replay runs each recorded thread's calls on a thread of its own, in that
// thread's recorded order, and finds no difference against the same
// implementation.
TEST(CaptureReplay, EachRecordedThreadIsReplayedInOrderOnItsOwnThread) {
    constexpr int kCalls = 12;
    std::vector<CaptureRecord> records = recordThroughProxy([](IHwCameraResourceService& s) {
        for (int32_t format = 0; format < kCalls; ++format) EXPECT_TRUE(s.isCopybitSupportedOutFormat(format).isOk());
    });
    // The recording was made on one thread: say it was three, taking turns.
    std::map<int32_t, pid_t> recordedThread;
    int32_t next = 0;
    for (CaptureRecord& r : records) {
        if (r.side != CaptureSide::kClient) continue;
        r.callingTid = 1000 + next % 3;
        recordedThread[next++] = r.callingTid;
    }
    ASSERT_EQ(next, kCalls);

    sp<ThreadNotingService> impl = new ThreadNotingService;
    sp<cam::V1_6::BnHwHwCameraResourceService> stub = new cam::V1_6::BnHwHwCameraResourceService(impl);
    const ReplayReport report = replayCalls(records, stub);
    EXPECT_EQ(report.calls, size_t{kCalls});
    EXPECT_EQ(report.replayed, size_t{kCalls});
    EXPECT_TRUE(report.skipped.empty());
    for (const ReplayDifference& d : report.differences) {
        ADD_FAILURE() << d.call.method << " #" << d.call.number << " " << d.field.field << ": " << d.field.was << " / "
                      << d.field.now;
    }

    ASSERT_EQ(impl->arrivals.size(), size_t{kCalls});
    std::map<pid_t, std::thread::id> threadOf;
    std::map<pid_t, int32_t> lastFormat;
    std::set<std::thread::id> threads;
    for (const auto& [thread, format] : impl->arrivals) {
        const pid_t tid = recordedThread.at(format);
        auto [it, fresh] = threadOf.emplace(tid, thread);
        EXPECT_EQ(it->second, thread) << "recorded thread " << tid << " is replayed on one thread";
        EXPECT_TRUE(lastFormat.count(tid) == 0 || lastFormat[tid] < format) << "in its recorded order";
        lastFormat[tid] = format;
        threads.insert(thread);
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace camres::capture
