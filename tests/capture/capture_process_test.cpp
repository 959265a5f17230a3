// Recording with real processes: a service (transport_peer) and a client
// (capture_client) that both record, started from CAMRES_CAPTURE_DIR or
// through the control topic; runs with either channel (CMakeLists.txt).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <gtest/gtest.h>
#include <hidl/CaptureFile.h>
#include <hidl/ProcessControl.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "CaptureTestSupport.h"
#include "ProcessFixture.h"

namespace camres::capture_test {
namespace {

using ::android::OK;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::details::CaptureFileHeader;
using ::android::hardware::details::CaptureObject;
using ::android::hardware::details::CaptureObjectKind;
using ::android::hardware::details::CaptureRecord;
using ::android::hardware::details::CaptureSide;
using ::android::hardware::details::controlProcess;
using ::android::hardware::details::readCaptureFile;
using namespace transport_test;

int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One "call" line of capture_client.
struct SentCall {
    uint32_t code = 0;
    uint32_t flags = 0;
    status_t status = OK;
    std::vector<uint8_t> request;
    bool hasReply = false;
    std::vector<uint8_t> reply;
};

bool oneway(const SentCall& c) { return (c.flags & IBinder::FLAG_ONEWAY) != 0; }

// Reads the client's lines up to "calls-done".
bool readCalls(Child* client, std::vector<SentCall>* calls) {
    std::string line;
    while (client->readLine(&line)) {
        if (line == "calls-done") return true;
        std::istringstream in(line);
        std::string word, request, reply;
        int index = 0;
        SentCall c;
        if (!(in >> word >> index >> c.code >> c.flags >> c.status >> request >> reply) || word != "call") continue;
        c.request = fromHex(request);
        c.hasReply = reply != "-";
        if (c.hasReply) c.reply = fromHex(reply);
        calls->push_back(std::move(c));
    }
    return false;
}

struct Capture {
    status_t status = ::android::UNKNOWN_ERROR;
    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    std::string error;
};

Capture readOnly(const std::string& dir, pid_t pid) {
    Capture c;
    const std::vector<std::string> files = filesOf(dir, pid);
    if (files.size() != 1) {
        c.error = std::to_string(files.size()) + " files of pid " + std::to_string(pid) + " in " + dir;
        return c;
    }
    c.status = readCaptureFile(files[0], &c.header, &c.records, &c.error);
    return c;
}

// The client's records of `calls`, in order: each the next record of this
// side with the call's code and request bytes (other calls, to the manager,
// come between). Null entries for calls without one.
std::vector<const CaptureRecord*> matchCalls(const std::vector<CaptureRecord>& records, CaptureSide side,
                                             const std::vector<SentCall>& calls) {
    std::vector<const CaptureRecord*> out(calls.size(), nullptr);
    size_t next = 0;
    for (const CaptureRecord& r : records) {
        if (next == calls.size()) break;
        if (r.side == side && r.code == calls[next].code && r.request == calls[next].request) out[next++] = &r;
    }
    return out;
}

std::string control(pid_t pid, const std::vector<std::string>& args, status_t* status, bool json = true) {
    std::string out;
    *status = controlProcess(pid, "capture", args, json, &out);
    return out;
}

class CaptureProcessTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(world.start());
    }

    // A test service recording into `dir` from its start.
    Child* startRecordingService(const std::string& instance, const std::vector<std::string>& env) {
        Child* c = world.spawn(CAMRES_TRANSPORT_PEER_PATH, {"serve", instance}, env);
        return c != nullptr && c->waitForLine("registered") ? c : nullptr;
    }

    TempDir dir;
};

// Both processes record every call from their start: each file holds its
// side of every call, with the bytes that were sent and received, the
// objects they carried, and the call id that pairs the two sides.
TEST_F(CaptureProcessTest, BothSidesRecordEveryCallAndPairByCallId) {
    const std::string env = "CAMRES_CAPTURE_DIR=" + dir.path();
    Child* service = startRecordingService("both-sides", {env});
    ASSERT_NE(service, nullptr);
    const int64_t startMono = nowNs(CLOCK_MONOTONIC);
    const int64_t startWall = nowNs(CLOCK_REALTIME);
    Child* client = world.spawn(CAMRES_CAPTURE_CLIENT_PATH, {"calls", "both-sides"}, {env});
    ASSERT_NE(client, nullptr);
    std::vector<SentCall> calls;
    ASSERT_TRUE(readCalls(client, &calls));
    const std::optional<int> exit = client->waitExit();
    ASSERT_TRUE(exit.has_value() && WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
    const int64_t endMono = nowNs(CLOCK_MONOTONIC);
    const int64_t endWall = nowNs(CLOCK_REALTIME);
    ASSERT_EQ(calls.size(), 9u);
    for (const SentCall& c : calls) EXPECT_EQ(c.status, OK) << c.code;

    // A status request writes out what the running service has buffered.
    status_t st;
    const std::string answer = control(service->pid(), {"status"}, &st);
    ASSERT_EQ(st, OK) << answer;
    EXPECT_EQ(jsonField(answer, "recording"), "true") << answer;

    const Capture clientFile = readOnly(dir.path(), client->pid());
    ASSERT_EQ(clientFile.status, OK) << clientFile.error;
    // It exited: the trailer counts every record, none dropped.
    EXPECT_EQ(clientFile.header.pid, client->pid());
    EXPECT_EQ(clientFile.header.processName, "capture_client");
    EXPECT_TRUE(clientFile.header.hasTrailer);
    EXPECT_FALSE(clientFile.header.truncated);
    EXPECT_EQ(clientFile.header.recordsWritten, clientFile.records.size());
    EXPECT_EQ(clientFile.header.recordsDropped, 0u);

    const Capture serviceFile = readOnly(dir.path(), service->pid());
    ASSERT_EQ(serviceFile.status, OK) << serviceFile.error;
    EXPECT_EQ(serviceFile.header.pid, service->pid());
    EXPECT_FALSE(serviceFile.header.hasTrailer);  // still running
    EXPECT_FALSE(serviceFile.header.truncated);

    // Recording ran from the start: the service's own calls to the manager,
    // made to register before it said so, are in its file.
    EXPECT_TRUE(std::any_of(serviceFile.records.begin(), serviceFile.records.end(), [](const CaptureRecord& r) {
        return r.side == CaptureSide::kClient && r.interfaceDescriptor.rfind("android.hidl.manager@", 0) == 0 &&
               r.status == OK;
    }));

    const std::vector<const CaptureRecord*> sent = matchCalls(clientFile.records, CaptureSide::kClient, calls);
    std::multimap<uint64_t, const CaptureRecord*> served;
    for (const CaptureRecord& r : serviceFile.records) {
        if (r.side == CaptureSide::kServer) served.emplace(r.callId, &r);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " code " + std::to_string(calls[i].code));
        const CaptureRecord* c = sent[i];
        ASSERT_NE(c, nullptr) << "the client has no record of it";
        EXPECT_EQ(c->flags, calls[i].flags);
        EXPECT_EQ(c->status, calls[i].status);
        EXPECT_EQ(c->hasReply, calls[i].hasReply);
        EXPECT_EQ(c->reply, calls[i].reply);
        EXPECT_EQ(c->callingPid, client->pid());
        EXPECT_NE(c->callingTid, 0);
        EXPECT_NE(c->callId, 0u);
        EXPECT_GE(c->monotonicNs, startMono);
        EXPECT_LE(c->monotonicNs + c->durationNs, endMono);
        EXPECT_GE(c->wallNs, startWall - 1'000'000'000);  // the wall clock may be stepped by a second
        EXPECT_LE(c->wallNs, endWall + 1'000'000'000);

        // The second note may still be finishing when the status was asked
        // for (nothing waited for its handler's end).
        const bool lastNote = oneway(calls[i]) && i + 1 < calls.size() && !oneway(calls[i + 1]);
        const auto [from, to] = served.equal_range(c->callId);
        const size_t matches = static_cast<size_t>(std::distance(from, to));
        if (lastNote && matches == 0) continue;
        ASSERT_EQ(matches, 1u) << "server records of call id " << c->callId;
        const CaptureRecord* s = from->second;
        EXPECT_EQ(s->code, c->code);
        EXPECT_EQ(s->flags, c->flags);
        EXPECT_EQ(s->request, c->request);
        EXPECT_EQ(s->hasReply, c->hasReply);
        EXPECT_EQ(s->reply, c->reply);
        EXPECT_EQ(s->status, c->status);
        EXPECT_EQ(s->callingPid, client->pid());
        EXPECT_EQ(s->callingTid, c->callingTid);
        EXPECT_EQ(s->servingPid, service->pid());
        EXPECT_NE(s->servingTid, 0);
        EXPECT_EQ(s->methodName, c->methodName);
        if (!oneway(calls[i])) {
            EXPECT_EQ(c->servingPid, service->pid());
            EXPECT_EQ(c->servingTid, s->servingTid);
            // The server's side lies within the client's.
            EXPECT_GE(s->monotonicNs, c->monotonicNs);
            EXPECT_LE(s->monotonicNs + s->durationNs, c->monotonicNs + c->durationNs);
        }
    }

    // What the objects were: the client's own object went out and came back
    // (a proxy on the server); the descriptor is the same file on both sides,
    // with the hash of its bytes.
    const auto find = [&](uint32_t code) {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].code == code) return i;
        }
        return calls.size();
    };
    const size_t sendBack = find(kSendBack);
    ASSERT_LT(sendBack, calls.size());
    ASSERT_NE(sent[sendBack], nullptr);
    const CaptureRecord& sendBackClient = *sent[sendBack];
    const CaptureRecord& sendBackServer = *served.find(sendBackClient.callId)->second;
    ASSERT_EQ(sendBackClient.requestObjects.size(), 1u);
    ASSERT_EQ(sendBackClient.replyObjects.size(), 1u);
    ASSERT_EQ(sendBackServer.requestObjects.size(), 1u);
    ASSERT_EQ(sendBackServer.replyObjects.size(), 1u);
    EXPECT_EQ(sendBackClient.requestObjects[0].offset, 0u);
    EXPECT_EQ(sendBackClient.requestObjects[0].kind, CaptureObjectKind::kLocalBinder);
    EXPECT_EQ(sendBackClient.replyObjects[0].kind, CaptureObjectKind::kLocalBinder);
    EXPECT_EQ(sendBackClient.replyObjects[0].identity, sendBackClient.requestObjects[0].identity);
    EXPECT_EQ(sendBackServer.requestObjects[0].kind, CaptureObjectKind::kRemoteBinder);
    EXPECT_EQ(sendBackServer.replyObjects[0].kind, CaptureObjectKind::kRemoteBinder);
    EXPECT_EQ(sendBackServer.replyObjects[0].identity, sendBackServer.requestObjects[0].identity);

    const size_t writeFd = find(kWriteFd);
    ASSERT_LT(writeFd, calls.size());
    ASSERT_NE(sent[writeFd], nullptr);
    const CaptureRecord& fdClient = *sent[writeFd];
    const CaptureRecord& fdServer = *served.find(fdClient.callId)->second;
    ASSERT_EQ(fdClient.requestObjects.size(), 1u);
    ASSERT_EQ(fdServer.requestObjects.size(), 1u);
    for (const CaptureObject& o : {fdClient.requestObjects[0], fdServer.requestObjects[0]}) {
        EXPECT_EQ(o.kind, CaptureObjectKind::kFd);
        EXPECT_EQ(o.offset, 0u);
        EXPECT_EQ(o.size, 8u);
        EXPECT_TRUE(o.hashed);
        EXPECT_EQ(o.hash, fnv1a("capture!"));
    }
    EXPECT_EQ(fdClient.requestObjects[0].identity, fdServer.requestObjects[0].identity);
    EXPECT_EQ(fdClient.requestObjects[0].device, fdServer.requestObjects[0].device);

    // The base method is named, the test interface's are not.
    const size_t ping = find(::android::hidl::base::V1_0::kPingTransaction);
    ASSERT_LT(ping, calls.size());
    EXPECT_EQ(sent[ping]->methodName, "ping");
    EXPECT_EQ(sent[ping]->interfaceDescriptor, ::android::hidl::base::V1_0::IBase::descriptor);
    EXPECT_EQ(sent[find(kEcho)]->methodName, "");
}

// The control topic starts and stops recording of a running process; calls
// outside start..stop are not in the file, and a second start in the same
// directory makes a new file beside the first.
TEST_F(CaptureProcessTest, ControlStartsAndStopsRecordingAtRuntime) {
    ASSERT_NE(world.startService("runtime"), nullptr);
    const pid_t pid = world.children.back()->pid();
    const auto binder = world.binderOf("runtime");
    ASSERT_NE(binder, nullptr);
    const auto echoBytes = [](int i) {
        return std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i));
    };

    status_t st;
    std::string answer = control(pid, {"status"}, &st);
    ASSERT_EQ(st, OK) << answer;
    EXPECT_EQ(jsonField(answer, "recording"), "false") << answer;
    ASSERT_EQ(echo(binder, echoBytes(100)), OK);  // before the start: not recorded

    answer = control(pid, {"start", dir.path()}, &st);
    ASSERT_EQ(st, OK) << answer;
    EXPECT_EQ(jsonField(answer, "recording"), "true") << answer;
    const std::optional<std::string> file = jsonField(answer, "file");
    ASSERT_TRUE(file.has_value()) << answer;
    EXPECT_EQ(filesOf(dir.path(), pid), std::vector<std::string>{*file});

    answer = control(pid, {"start", dir.path()}, &st);
    EXPECT_EQ(st, ::android::INVALID_OPERATION);
    EXPECT_NE(answer.find("already recording to " + *file), std::string::npos) << answer;

    constexpr int kCalls = 5;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(echo(binder, echoBytes(i)), OK);
    answer = control(pid, {"status"}, &st);
    ASSERT_EQ(st, OK);
    EXPECT_EQ(jsonNumber(answer, "records"), static_cast<uint64_t>(kCalls)) << answer;
    EXPECT_EQ(jsonNumber(answer, "dropped"), 0u) << answer;
    struct stat info {};
    ASSERT_EQ(stat(file->c_str(), &info), 0);
    EXPECT_EQ(jsonNumber(answer, "bytes"), static_cast<uint64_t>(info.st_size)) << answer;

    answer = control(pid, {"stop"}, &st);
    ASSERT_EQ(st, OK) << answer;
    EXPECT_EQ(jsonField(answer, "recording"), "false") << answer;
    EXPECT_EQ(jsonNumber(answer, "records"), static_cast<uint64_t>(kCalls)) << answer;
    ASSERT_EQ(echo(binder, echoBytes(200)), OK);  // after the stop: not recorded
    answer = control(pid, {"stop"}, &st);         // stopping twice is fine
    EXPECT_EQ(st, OK) << answer;

    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    std::string error;
    ASSERT_EQ(readCaptureFile(*file, &header, &records, &error), OK) << error;
    EXPECT_TRUE(header.hasTrailer);
    EXPECT_EQ(header.recordsWritten, static_cast<uint64_t>(kCalls));
    ASSERT_EQ(records.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        Parcel expected;
        const std::vector<uint8_t> bytes = echoBytes(i);
        ASSERT_EQ(expected.writeBuffer(bytes.data(), bytes.size()), OK);
        EXPECT_EQ(records[i].side, CaptureSide::kServer);
        EXPECT_EQ(records[i].code, kEcho);
        EXPECT_EQ(records[i].request, std::vector<uint8_t>(expected.data(), expected.data() + expected.dataSize()));
        EXPECT_EQ(records[i].reply, records[i].request);  // the echo's reply is the same buffer item
        EXPECT_EQ(records[i].callingPid, getpid());
    }

    // Again into the same directory: a file of its own, the first one kept.
    answer = control(pid, {"start", dir.path()}, &st);
    ASSERT_EQ(st, OK) << answer;
    const std::optional<std::string> second = jsonField(answer, "file");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *file);
    ASSERT_EQ(echo(binder, echoBytes(1)), OK);
    answer = control(pid, {"stop"}, &st);
    ASSERT_EQ(st, OK);
    EXPECT_EQ(jsonNumber(answer, "records"), 1u) << answer;
    EXPECT_EQ(filesOf(dir.path(), pid).size(), 2u);
    records.clear();
    ASSERT_EQ(readCaptureFile(*file, &header, &records, &error), OK) << error;
    EXPECT_EQ(records.size(), static_cast<size_t>(kCalls));
}

// Requests the topic refuses say why, naming what was wrong.
TEST_F(CaptureProcessTest, ControlRefusesBadRequests) {
    ASSERT_NE(world.startService("refusals"), nullptr);
    const pid_t pid = world.children.back()->pid();
    const std::string regularFile = dir.path() + "/plain";
    std::ofstream(regularFile) << "not a directory";
    struct Case {
        std::vector<std::string> args;
        status_t status;
        std::string says;
    };
    const Case cases[] = {
            {{"start", regularFile}, ::android::UNKNOWN_ERROR, regularFile + ": not a directory"},
            {{"start", dir.path() + "/no/such"},
             ::android::UNKNOWN_ERROR,
             dir.path() + "/no/such: cannot make the directory: No such file or directory"},
            {{"start", "relative/dir"}, ::android::BAD_VALUE, "'relative/dir' is not an absolute path"},
            {{"start", dir.path(), "lots"}, ::android::BAD_VALUE, "'lots' is not a byte count"},
            {{"start", dir.path(), "12"}, ::android::BAD_VALUE, "below the smallest"},
            {{"start"}, ::android::BAD_VALUE, "usage: capture start DIR"},
            {{"rewind"}, ::android::BAD_VALUE, "usage: capture start DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        status_t st;
        const std::string answer = control(pid, c.args, &st, /*json=*/false);
        EXPECT_EQ(st, c.status);
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
    }
    // None of them started anything.
    status_t st;
    const std::string answer = control(pid, {"status"}, &st);
    EXPECT_EQ(jsonField(answer, "recording"), "false") << answer;
    EXPECT_TRUE(filesOf(dir.path(), pid).empty());
}

// Past the size bound records are dropped and counted, and the trailer
// always fits: with room for all but 16 bytes of k records (measured in a
// first recording of the same calls), k - 1 are written, the rest counted.
TEST_F(CaptureProcessTest, SizeBoundDropsAndCountsRecords) {
    ASSERT_NE(world.startService("bounded"), nullptr);
    const pid_t pid = world.children.back()->pid();
    const auto binder = world.binderOf("bounded");
    ASSERT_NE(binder, nullptr);
    const auto payload = [](int i) { return std::vector<uint8_t>(1000, static_cast<uint8_t>(i)); };
    constexpr int kFit = 4;
    constexpr int kCalls = 12;

    TempDir measureDir;
    status_t st;
    std::string answer = control(pid, {"start", measureDir.path()}, &st);
    ASSERT_EQ(st, OK) << answer;
    for (int i = 0; i < kFit; ++i) ASSERT_EQ(echo(binder, payload(i)), OK);
    answer = control(pid, {"status"}, &st);
    ASSERT_EQ(jsonNumber(answer, "records"), static_cast<uint64_t>(kFit)) << answer;
    const uint64_t bound = jsonNumber(answer, "bytes") + 16;
    answer = control(pid, {"stop"}, &st);
    ASSERT_EQ(st, OK) << answer;

    answer = control(pid, {"start", dir.path(), std::to_string(bound)}, &st);
    ASSERT_EQ(st, OK) << answer;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(echo(binder, payload(i)), OK);
    const std::string during = control(pid, {"status"}, &st);
    ASSERT_EQ(st, OK) << during;
    EXPECT_EQ(jsonNumber(during, "maxBytes"), bound) << during;
    EXPECT_EQ(jsonNumber(during, "records"), static_cast<uint64_t>(kFit - 1)) << during;
    EXPECT_EQ(jsonNumber(during, "dropped"), static_cast<uint64_t>(kCalls - (kFit - 1))) << during;

    const std::string after = control(pid, {"stop"}, &st);
    ASSERT_EQ(st, OK) << after;
    const std::vector<std::string> files = filesOf(dir.path(), pid);
    ASSERT_EQ(files.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(files[0].c_str(), &info), 0);
    EXPECT_LE(static_cast<uint64_t>(info.st_size), bound);
    EXPECT_EQ(jsonNumber(after, "bytes"), static_cast<uint64_t>(info.st_size)) << after;

    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    std::string error;
    ASSERT_EQ(readCaptureFile(files[0], &header, &records, &error), OK) << error;
    ASSERT_TRUE(header.hasTrailer);
    EXPECT_FALSE(header.truncated);
    EXPECT_EQ(header.recordsDropped, static_cast<uint64_t>(kCalls - (kFit - 1)));
    EXPECT_EQ(header.recordsWritten, records.size());
    // The records that fit are the first calls, in order.
    ASSERT_EQ(records.size(), static_cast<size_t>(kFit - 1));
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].request.at(4), static_cast<uint8_t>(i));
}

// A call an injected fault changed is marked so in the record, with the
// status the caller got; the calls it left alone are not.
TEST_F(CaptureProcessTest, InjectedFaultsAreMarked) {
    Child* service = startRecordingService(
            "faulted", {"CAMRES_CAPTURE_DIR=" + dir.path(), "CAMRES_FAULTS=code=1,status:PERMISSION_DENIED,count=1"});
    ASSERT_NE(service, nullptr);
    const auto binder = world.binderOf("faulted");
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(echo(binder, {1}), ::android::PERMISSION_DENIED);
    EXPECT_EQ(echo(binder, {2}), OK);
    status_t st;
    const std::string answer = control(service->pid(), {"status"}, &st);
    ASSERT_EQ(st, OK) << answer;

    const Capture file = readOnly(dir.path(), service->pid());
    ASSERT_EQ(file.status, OK) << file.error;
    std::vector<const CaptureRecord*> echoes;
    for (const CaptureRecord& r : file.records) {
        if (r.side == CaptureSide::kServer && r.code == kEcho) echoes.push_back(&r);
    }
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_TRUE(echoes[0]->injected);
    EXPECT_EQ(echoes[0]->status, ::android::PERMISSION_DENIED);
    EXPECT_FALSE(echoes[0]->hasReply);
    EXPECT_FALSE(echoes[1]->injected);
    EXPECT_EQ(echoes[1]->status, OK);
    EXPECT_TRUE(echoes[1]->hasReply);
}

// A SIGKILLed process leaves no trailer, but every record written out
// before (a status request writes out the buffers) reads back whole.
TEST_F(CaptureProcessTest, KilledProcessFileReadsUpToItsLastWrite) {
    ASSERT_NE(world.startService("killed"), nullptr);
    Child* client = world.spawn(CAMRES_CAPTURE_CLIENT_PATH, {"calls", "killed", "--hold"},
                                {"CAMRES_CAPTURE_DIR=" + dir.path()});
    ASSERT_NE(client, nullptr);
    std::vector<SentCall> calls;
    ASSERT_TRUE(readCalls(client, &calls));
    status_t st;
    const std::string answer = control(client->pid(), {"status"}, &st);
    ASSERT_EQ(st, OK) << answer;
    const uint64_t written = jsonNumber(answer, "records");
    client->kill9();
    ASSERT_TRUE(client->waitExit().has_value());

    const Capture file = readOnly(dir.path(), client->pid());
    ASSERT_EQ(file.status, OK) << file.error;
    EXPECT_FALSE(file.header.hasTrailer);
    EXPECT_FALSE(file.header.truncated);
    EXPECT_EQ(file.records.size(), written);
    const std::vector<const CaptureRecord*> sent = matchCalls(file.records, CaptureSide::kClient, calls);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_NE(sent[i], nullptr) << "call " << i;
}

// A bad setting is warned about, naming the setting and its value; a bad
// directory leaves recording off, a bad bound falls back.
TEST_F(CaptureProcessTest, BadSettingsAreWarnedAbout) {
    const std::string regularFile = dir.path() + "/plain";
    std::ofstream(regularFile) << "x";
    const std::string fresh = dir.path() + "/fresh";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> says;
        std::string status;  // a part of the line "capture_client status" prints
    };
    const Case cases[] = {
            {{"CAMRES_CAPTURE_DIR=" + regularFile},
             {"CAMRES_CAPTURE_DIR=" + regularFile, "not a directory", "recording is off"},
             "status off"},
            {{"CAMRES_CAPTURE_DIR=" + dir.path() + "/a/b"},
             {"CAMRES_CAPTURE_DIR=" + dir.path() + "/a/b", "No such file or directory", "recording is off"},
             "status off"},
            {{"CAMRES_CAPTURE_DIR=" + dir.path(), "CAMRES_CAPTURE_MAX_BYTES=lots"},
             {"CAMRES_CAPTURE_MAX_BYTES=lots is not a byte count", "using 268435456"},
             "status on"},
            {{"CAMRES_CAPTURE_DIR=" + dir.path(), "CAMRES_CAPTURE_MAX_BYTES=12"},
             {"CAMRES_CAPTURE_MAX_BYTES=12 is below the smallest bound", "using 1024"},
             "status on"},
            {{"CAMRES_CAPTURE_DIR=" + dir.path(), "CAMRES_CAPTURE_MAX_BYTES=16K"}, {}, ".camcap 16384"},
            {{"CAMRES_CAPTURE_DIR=" + fresh}, {}, "status on " + fresh + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.back());
        std::unique_ptr<Child> child =
                Child::spawn("/bin/sh", {"-c", "exec \"$0\" status 2>&1", CAMRES_CAPTURE_CLIENT_PATH}, c.env);
        ASSERT_NE(child, nullptr);
        std::string text, line;
        while (child->readLine(&line)) text += line + "\n";
        ASSERT_TRUE(child->waitExit().has_value());
        for (const std::string& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << text;
        EXPECT_NE(text.find(c.status), std::string::npos) << text;
        if (c.says.empty()) {
            EXPECT_EQ(text.find("camres-capture"), std::string::npos) << text;
        }
    }
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace camres::capture_test
