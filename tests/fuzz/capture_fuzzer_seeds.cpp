// Seed corpus of capture_fuzzer: calls recorded by the platform's real
// recorder through the real 1.6 proxy on the real stub of the sample
// implementation, then written with what differs between runs (times, pids,
// tids, call ids, object identities) fixed, so that the seeds are the same
// on every run. From that recording: the whole file with its trailer, each
// call alone, a torn tail, a newer version, a record type this reader skips,
// a reply carrying an exception and a parcel whose object table lies.
// Regenerate: build-asan/bin/capture_fuzzer_seeds tests/fuzz/corpus/capture_fuzzer

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <camres/tools/ClientToken.h>
#include <cutils/native_handle.h>
#include <hidl/Capture.h>
#include <hidl/CaptureFile.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>

#include "Calls.h"
#include "CaptureFuzzerInput.h"
#include "SampleCameraResourceService.h"
#include "SeedTool.h"

namespace {

using android::OK;
using android::sp;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::details::CaptureObjectKind;
using android::hardware::details::CaptureSide;
using camres::fuzz::Seed;
using namespace camres::fuzz::capture;
namespace cam = ::vendor::tavro::hardware::camera::camResource;
using cam::V1_6::IHwCameraResourceService;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "capture_fuzzer_seeds: %s\n", what.c_str());
    std::exit(1);
}

// One call the recording makes, by the name its records are looked up by.
struct Step {
    const char* method;
    std::function<bool(IHwCameraResourceService&)> call;
};

std::vector<Step> steps() {
    const cam::V1_0::HwJpegEncoderConfig jpeg{1920, 1080, 0x11, 90, 7, 8};
    cam::V1_2::HwOffLineAlgoParam algo;
    algo.algoType = 2;
    algo.width = 4000;
    algo.height = 3000;
    algo.format = 0x11;
    algo.algoName = "hdr";
    algo.params = {3, 1, 0};
    return {
            {"isCopybitSupportedOutFormat",
             [](IHwCameraResourceService& s) { return s.isCopybitSupportedOutFormat(0x11).isOk(); }},
            {"jpegencode",
             [jpeg](IHwCameraResourceService& s) { return s.jpegencode(jpeg, [](uint64_t, int32_t) {}).isOk(); }},
            {"offLineAlgoInit", [algo](IHwCameraResourceService& s) { return s.offLineAlgoInit(algo).isOk(); }},
            {"connect",
             [](IHwCameraResourceService& s) {
                 static const sp<camres::tools::ClientToken> token = new camres::tools::ClientToken;
                 return s.connect(token, 4).isOk();
             }},
            {"getDceService", [](IHwCameraResourceService& s) { return s.getDceService().isOk(); }},
            {"debug",
             [](IHwCameraResourceService& s) {
                 // A pipe: the recorder describes it by kind alone, and the
                 // service's text (its pid) never reaches the seed.
                 int fds[2];
                 if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
                 native_handle_t* h = native_handle_create(1, 0);
                 h->data[0] = fds[1];
                 const bool ok = s.debug(hidl_handle(h), hidl_vec<hidl_string>{"--state", "-a"}).isOk();
                 native_handle_delete(h);
                 close(fds[0]);
                 close(fds[1]);
                 return ok;
             }},
            {"interfaceChain",
             [](IHwCameraResourceService& s) { return s.interfaceChain([](const hidl_vec<hidl_string>&) {}).isOk(); }},
            {"notifySyspropsChanged", [](IHwCameraResourceService& s) { return s.notifySyspropsChanged().isOk(); }},
    };
}

std::vector<CaptureRecord> record(const std::vector<Step>& table) {
    char name[] = "/tmp/capture-fuzzer-seeds.XXXXXX";
    if (mkdtemp(name) == nullptr) fail("cannot make a directory to record into");
    const std::string dir = name;
    std::string file, error;
    if (android::hardware::details::startCapture(dir, 0, &file, &error) != OK) fail("cannot record: " + error);
    {
        sp<IHwCameraResourceService> impl = new camres::sample::SampleCameraResourceService("default");
        sp<cam::V1_6::BnHwHwCameraResourceService> stub = new cam::V1_6::BnHwHwCameraResourceService(impl);
        sp<IHwCameraResourceService> proxy = new cam::V1_6::BpHwHwCameraResourceService(stub);
        for (const Step& step : table) {
            if (!step.call(*proxy)) fail(std::string("the call of ") + step.method + " failed");
        }
    }
    android::hardware::details::CaptureStatus last;
    if (android::hardware::details::stopCapture(&last) != OK) fail("cannot stop recording");
    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    const android::status_t err = android::hardware::details::readCaptureFile(file, &header, &records, &error);
    std::remove(file.c_str());
    rmdir(dir.c_str());
    if (err != OK) fail("cannot read the recording: " + error);
    return records;
}

// Fixes what differs from run to run, keeping what relates records: the
// order of their starts, which records share a call, which objects are one.
std::vector<CaptureRecord> fixed(std::vector<CaptureRecord> records) {
    std::vector<int64_t> starts;
    for (const CaptureRecord& r : records) starts.push_back(r.monotonicNs);
    std::sort(starts.begin(), starts.end());
    std::map<uint64_t, uint64_t> callIds;
    std::map<std::pair<CaptureObjectKind, uint64_t>, uint64_t> identities;
    auto fixObjects = [&](std::vector<CaptureObject>* objects) {
        for (CaptureObject& o : *objects) {
            auto [it, fresh] = identities.emplace(std::make_pair(o.kind, o.identity), 0);
            if (fresh) it->second = 0x7f0000001000ull + 0x40 * identities.size();
            o.identity = it->second;
            o.device = o.kind == CaptureObjectKind::kFd ? 0x2a : 0;
        }
    };
    for (CaptureRecord& r : records) {
        const auto rank = std::lower_bound(starts.begin(), starts.end(), r.monotonicNs) - starts.begin();
        r.monotonicNs = 5'000'000'000 + 10'000 * rank;
        r.wallNs = 1'790'000'000'000'000'000 + r.monotonicNs;
        r.durationNs = r.side == CaptureSide::kClient ? 8'000 : 3'000;
        if (r.callId != 0) {
            auto [it, fresh] = callIds.emplace(r.callId, 0);
            if (fresh) it->second = callIds.size();
            r.callId = it->second;
        }
        auto pid = [](pid_t p, pid_t value) { return p != 0 ? value : 0; };
        r.callingPid = pid(r.callingPid, 4100);
        r.callingTid = pid(r.callingTid, 4101);
        r.servingPid = pid(r.servingPid, 4100);
        r.servingTid = pid(r.servingTid, 4102);
        fixObjects(&r.requestObjects);
        fixObjects(&r.replyObjects);
    }
    return records;
}

CaptureFileHeader headerOf(size_t records, bool trailer) {
    CaptureFileHeader h;
    h.pid = 4100;
    h.processName = "camres-sample";
    h.startWallNs = 1'790'000'000'000'000'000;
    h.startMonotonicNs = 4'900'000'000;
    h.hasTrailer = trailer;
    h.recordsWritten = records;
    h.stopWallNs = h.startWallNs + 1'000'000'000;
    return h;
}

// Both records of each step's call, in the order of the steps.
std::vector<std::vector<CaptureRecord>> callsOf(const std::vector<CaptureRecord>& records,
                                                const std::vector<Step>& table) {
    std::vector<std::vector<CaptureRecord>> out;
    for (const camres::capture::Call& call : camres::capture::mergeCalls(records)) {
        std::vector<CaptureRecord> sides;
        if (call.client) sides.push_back(*call.client);
        if (call.server) sides.push_back(*call.server);
        out.push_back(std::move(sides));
    }
    if (out.size() != table.size()) fail("the recording does not hold one call per step");
    for (size_t i = 0; i < table.size(); ++i) {
        if (camres::capture::methodName(out[i].front()) != table[i].method) {
            fail(std::string("the recorded call ") + std::to_string(i) + " is not " + table[i].method);
        }
        for (const CaptureRecord& r : out[i]) {
            const camres::capture::DecodedSide d = camres::capture::decodeSide(r);
            if (!d.request.decoded || (d.reply && !d.reply->decoded)) {
                fail(std::string("the recorded call of ") + table[i].method + " does not decode");
            }
        }
    }
    return out;
}

std::vector<uint8_t> withUnknownRecord(const std::vector<CaptureRecord>& records) {
    CaptureFileHeader h = headerOf(records.size(), false);
    std::vector<uint8_t> out = encodeFile(h, {records.front()});
    // A type a later writer of this version could add: length, type, body.
    const uint8_t unknown[] = {9, 0, 0, 0, 0x63, 'l', 'a', 't', 'e', 'r', 0, 0, 0};
    out.insert(out.end(), std::begin(unknown), std::end(unknown));
    for (size_t i = 1; i < records.size(); ++i) appendRecord(records[i], &out);
    h.hasTrailer = true;
    appendTrailer(h, &out);
    return out;
}

std::vector<Seed> seeds() {
    const std::vector<Step> table = steps();
    const std::vector<CaptureRecord> records = fixed(record(table));
    const std::vector<std::vector<CaptureRecord>> calls = callsOf(records, table);
    std::vector<Seed> out;
    out.push_back({"calls_with_trailer", encodeFile(headerOf(records.size(), true), records)});
    for (size_t i = 0; i < table.size(); ++i) {
        out.push_back({std::string("call_") + table[i].method, encodeFile(headerOf(calls[i].size(), true), calls[i])});
    }

    // A process killed while writing: no trailer, the last record cut.
    std::vector<uint8_t> torn = encodeFile(headerOf(0, false), records);
    torn.resize(torn.size() - 11);
    out.push_back({"torn_tail", std::move(torn)});

    out.push_back({"newer_version", encodeFile(headerOf(records.size(), true), records,
                                               android::hardware::details::kCaptureVersion + 1)});
    out.push_back({"unknown_record_type", withUnknownRecord(records)});

    // A reply whose status record carries an exception instead of results.
    std::vector<CaptureRecord> excepted = calls[1];
    Parcel exception;
    if (android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad config"),
                                         &exception) != OK) {
        fail("cannot write an exception reply");
    }
    for (CaptureRecord& r : excepted) r.reply.assign(exception.data(), exception.data() + exception.dataSize());
    out.push_back({"exception_reply", encodeFile(headerOf(excepted.size(), true), excepted)});

    // The binder of connect's request, its table entry naming an fd, and a
    // second entry past the end of the bytes.
    std::vector<CaptureRecord> lying = calls[3];
    for (CaptureRecord& r : lying) {
        if (r.requestObjects.empty()) fail("connect's request holds no object");
        r.requestObjects.front().kind = CaptureObjectKind::kFd;
        CaptureObject past = r.requestObjects.front();
        past.offset = static_cast<uint32_t>(r.request.size() - 4);
        past.kind = CaptureObjectKind::kRemoteBinder;
        r.requestObjects.push_back(past);
    }
    out.push_back({"lying_object_table", encodeFile(headerOf(lying.size(), true), lying)});
    return out;
}

}  // namespace

int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }
