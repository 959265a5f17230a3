// The recorder and the reader within one process: calls on a local object
// are recorded on both sides; the reader takes every whole record of a cut
// file and refuses what is not a capture of its version.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/Capture.h>
#include <hidl/CaptureFile.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "CaptureTestSupport.h"

namespace camres::capture_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using namespace ::android::hardware::details;

// Replies with the request's bytes.
class EchoBinder : public BHwBinder {
  protected:
    status_t onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (status_t err = reply->write(data.data(), data.dataSize()); err != OK) return err;
        if (cb) cb(*reply);
        return OK;
    }
};

std::vector<char> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Read {
    status_t status;
    CaptureFileHeader header;
    std::vector<CaptureRecord> records;
    std::string error;
};

Read readFile(const std::string& path) {
    Read r;
    r.status = readCaptureFile(path, &r.header, &r.records, &r.error);
    return r;
}

class CaptureFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // Records `calls` local calls of growing size and returns the file.
    std::string recordCalls(int calls) {
        std::string file, error;
        EXPECT_EQ(startCapture(dir.path(), 0, &file, &error), OK) << error;
        sp<IBinder> binder = new EchoBinder();
        for (int i = 0; i < calls; ++i) {
            Parcel request, reply;
            EXPECT_EQ(request.writeInt32(i), OK);
            EXPECT_EQ(request.write(std::string(static_cast<size_t>(i) * 3, 'x').data(), static_cast<size_t>(i) * 3),
                      OK);
            EXPECT_EQ(binder->transact(100 + static_cast<uint32_t>(i), request, &reply,
                                       i % 3 == 2 ? uint32_t{IBinder::FLAG_ONEWAY} : uint32_t{0}),
                      OK);
        }
        CaptureStatus last;
        EXPECT_EQ(stopCapture(&last), OK);
        EXPECT_EQ(last.file, file);
        EXPECT_FALSE(last.recording);
        return file;
    }

    TempDir dir;
};

// A call on a local object is seen on both sides in this one process: a
// client and a server record, with the same call id, in the order of their
// ends (the server's first).
TEST_F(CaptureFileTest, LocalCallsAreRecordedOnBothSides) {
    constexpr int kCalls = 6;
    const std::string file = recordCalls(kCalls);
    const Read r = readFile(file);
    ASSERT_EQ(r.status, OK) << r.error;
    EXPECT_EQ(r.header.version, kCaptureVersion);
    EXPECT_EQ(r.header.pid, getpid());
    EXPECT_TRUE(r.header.hasTrailer);
    EXPECT_FALSE(r.header.truncated);
    EXPECT_EQ(r.header.recordsWritten, r.records.size());
    ASSERT_EQ(r.records.size(), 2u * kCalls);
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        const CaptureRecord& server = r.records[2 * i];
        const CaptureRecord& client = r.records[2 * i + 1];
        const bool oneway = i % 3 == 2;
        EXPECT_EQ(server.side, CaptureSide::kServer);
        EXPECT_EQ(client.side, CaptureSide::kClient);
        EXPECT_EQ(server.callId, client.callId);
        EXPECT_EQ(client.code, 100u + i);
        EXPECT_EQ(server.code, client.code);
        EXPECT_EQ(client.flags, oneway ? uint32_t{IBinder::FLAG_ONEWAY} : uint32_t{0});
        ASSERT_EQ(client.request.size(), 4u + ((static_cast<size_t>(i) * 3 + 3) & ~size_t{3}));
        int32_t first = -1;
        std::memcpy(&first, client.request.data(), sizeof(first));
        EXPECT_EQ(first, i);
        EXPECT_EQ(server.request, client.request);
        EXPECT_EQ(client.hasReply, !oneway);
        EXPECT_EQ(client.reply, oneway ? std::vector<uint8_t>{} : client.request);
        EXPECT_EQ(client.callingPid, getpid());
        EXPECT_EQ(server.servingPid, getpid());
        EXPECT_GE(server.monotonicNs, client.monotonicNs);
        EXPECT_LE(server.monotonicNs + server.durationNs, client.monotonicNs + client.durationNs);
    }
}

// The length of each record, from the header's end: the reader must stop at
// exactly these places.
std::vector<size_t> recordEnds(const std::vector<char>& bytes) {
    uint32_t headerBytes = 0;
    std::memcpy(&headerBytes, bytes.data() + 12, sizeof(headerBytes));
    std::vector<size_t> ends;
    size_t at = headerBytes;
    while (at + 4 <= bytes.size()) {
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, sizeof(length));
        at += 4 + length;
        ends.push_back(at);
    }
    return ends;
}

// A file cut anywhere after its header (a killed writer, a copy taken while
// it is written) gives every record that is whole, and says it was cut.
TEST_F(CaptureFileTest, ReaderStopsCleanlyAtATornTail) {
    const std::string file = recordCalls(4);
    const std::vector<char> whole = contents(file);
    const std::vector<size_t> ends = recordEnds(whole);
    ASSERT_EQ(ends.back(), whole.size());
    ASSERT_EQ(ends.size(), 2u * 4 + 1);  // the records and the trailer
    uint32_t headerBytes = 0;
    std::memcpy(&headerBytes, whole.data() + 12, sizeof(headerBytes));
    const std::string cut = dir.path() + "/cut.camcap";
    for (size_t length = headerBytes; length <= whole.size(); ++length) {
        writeFile(cut, std::vector<char>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        const Read r = readFile(cut);
        ASSERT_EQ(r.status, OK) << "cut at " << length << ": " << r.error;
        size_t wholeRecords = 0;
        bool boundary = length == headerBytes;
        for (size_t end : ends) {
            if (end <= length) ++wholeRecords;
            if (end == length) boundary = true;
        }
        const bool trailer = length == whole.size();
        EXPECT_EQ(r.records.size(), wholeRecords - (trailer ? 1 : 0)) << "cut at " << length;
        EXPECT_EQ(r.header.truncated, !boundary) << "cut at " << length;
        EXPECT_EQ(r.header.hasTrailer, trailer) << "cut at " << length;
    }
}

// What is not a capture, or is of a newer version, is refused with a
// message naming the file and what was found in it; the same bytes handed
// over in memory meet the same refusal.
TEST_F(CaptureFileTest, ReaderRefusesOtherFilesAndNewerVersions) {
    const std::string file = recordCalls(1);
    std::vector<char> newer = contents(file);
    const uint32_t version = kCaptureVersion + 1;
    std::memcpy(newer.data() + 8, &version, sizeof(version));
    std::vector<char> zeroLength = contents(file);
    uint32_t headerBytes = 0;
    std::memcpy(&headerBytes, zeroLength.data() + 12, sizeof(headerBytes));
    std::memset(zeroLength.data() + headerBytes, 0, 4);
    std::vector<char> badKind = contents(file);
    // The first record's side byte (after its length word and type).
    badKind[headerBytes + 5] = 7;
    // The first record's request object table claims more entries than the
    // record has bytes for (a count within the format's bound).
    std::vector<char> tooManyObjects = contents(file);
    {
        const Read first = readFile(file);
        ASSERT_EQ(first.status, OK) << first.error;
        ASSERT_FALSE(first.records.empty());
        const CaptureRecord& r = first.records.front();
        const size_t count = headerBytes + 4 + 64 + 4 + r.interfaceDescriptor.size() + 4 + r.methodName.size() + 4 +
                             r.request.size();
        ASSERT_LE(count + 4, tooManyObjects.size());
        const uint32_t claimed = 1u << 20;
        std::memcpy(tooManyObjects.data() + count, &claimed, sizeof(claimed));
    }

    struct Case {
        std::string name;
        std::vector<char> bytes;
        status_t status;
        std::string says;
    };
    const std::string trace = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n]}\n";
    const Case cases[] = {
            {"empty", {}, ::android::BAD_TYPE, "not a capture file (it starts with nothing"},
            {"text",
             {'h', 'e', 'l', 'l', 'o'},
             ::android::BAD_TYPE,
             "not a capture file (it starts with bytes 68656c6c6f"},
            {"trace", std::vector<char>(trace.begin(), trace.end()), ::android::BAD_TYPE, "not a capture file"},
            {"newer", newer, ::android::INVALID_OPERATION,
             "capture format version " + std::to_string(version) + " is newer than this reader's " +
                     std::to_string(kCaptureVersion)},
            {"zero-length", zeroLength, ::android::BAD_VALUE, "has length 0"},
            {"bad-side", badKind, ::android::BAD_VALUE, "is damaged"},
            {"too-many-objects", tooManyObjects, ::android::BAD_VALUE, "is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        writeFile(path, c.bytes);
        const Read r = readFile(path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error.rfind(path + ": ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        // The same bytes in memory: the same outcome, the same words
        // without the path.
        CaptureFileHeader header;
        std::vector<CaptureRecord> records;
        std::string error;
        EXPECT_EQ(decodeCaptureBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &header,
                                     &records, &error),
                  c.status);
        EXPECT_EQ(path + ": " + error, r.error);
        EXPECT_EQ(records.size(), r.records.size());
    }
    const Read missing = readFile(dir.path() + "/absent");
    EXPECT_EQ(missing.status, ::android::NAME_NOT_FOUND);
    EXPECT_NE(missing.error.find(dir.path() + "/absent: cannot open"), std::string::npos) << missing.error;
}

// A forked child that does not exec shares its parent's file descriptor
// but not its writer: it records nothing, and the parent's file has only
// the parent's calls.
TEST_F(CaptureFileTest, ForkedChildRecordsNothing) {
    std::string file, error;
    ASSERT_EQ(startCapture(dir.path(), 0, &file, &error), OK) << error;
    sp<IBinder> binder = new EchoBinder();
    const auto call = [&](uint32_t code) {
        Parcel request, reply;
        (void)request.writeInt32(1);
        return binder->transact(code, request, &reply);
    };
    ASSERT_EQ(call(1), OK);
    const pid_t child = fork();
    if (child == 0) {
        bool ok = true;
        for (int i = 0; i < 100; ++i) ok = ok && call(2) == OK;
        ok = ok && !captureStatus().recording;
        std::string childFile;
        ok = ok && startCapture(dir.path(), 0, &childFile, &error) == ::android::INVALID_OPERATION;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(call(3), OK);
    CaptureStatus last;
    ASSERT_EQ(stopCapture(&last), OK);

    const Read r = readFile(file);
    ASSERT_EQ(r.status, OK) << r.error;
    EXPECT_TRUE(r.header.hasTrailer);
    std::vector<uint32_t> codes;
    for (const CaptureRecord& rec : r.records) codes.push_back(rec.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{1, 1, 3, 3}));
}

// Threads calling while recording starts and stops again and again: every
// file is whole, and every record in it is a call as it was made.
TEST_F(CaptureFileTest, StartAndStopWhileThreadsCall) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    sp<IBinder> binder = new EchoBinder();
    std::atomic<bool> done{false};
    std::atomic<int> callsMade{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !done.load(); ++i) {
                Parcel request, reply;
                (void)request.writeInt32(t);
                (void)request.writeInt32(i);
                if (binder->transact(7, request, &reply) != OK) return;
                callsMade.fetch_add(1);
            }
        });
    }
    std::vector<std::string> files;
    for (int round = 0; round < kRounds; ++round) {
        std::string file, error;
        ASSERT_EQ(startCapture(dir.path(), 0, &file, &error), OK) << error;
        // Each round sees calls: wait until some were made while it was on.
        const int before = callsMade.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (callsMade.load() < before + 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GE(callsMade.load(), before + 50);
        CaptureStatus last;
        ASSERT_EQ(stopCapture(&last), OK);
        files.push_back(file);
    }
    done = true;
    for (std::thread& t : threads) t.join();

    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Read r = readFile(file);
        ASSERT_EQ(r.status, OK) << r.error;
        EXPECT_TRUE(r.header.hasTrailer);
        EXPECT_FALSE(r.header.truncated);
        EXPECT_EQ(r.header.recordsWritten, r.records.size());
        EXPECT_GE(r.records.size(), 50u);
        for (const CaptureRecord& rec : r.records) {
            ASSERT_EQ(rec.code, 7u);
            ASSERT_EQ(rec.request.size(), 8u);
            int32_t t = -1;
            std::memcpy(&t, rec.request.data(), sizeof(t));
            EXPECT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(rec.reply, rec.request);
        }
    }
}

}  // namespace
}  // namespace camres::capture_test
