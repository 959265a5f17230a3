// Bytes written straight into a server's socket: every malformed message
// closes that connection only, a stalled half message blocks nobody, and
// well-formed clients keep being served throughout.
//
// The frames come from RawWire.h.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>

#include "ProcessFixture.h"
#include "RawWire.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

class WireRobustnessTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(world.start());
        // One pool thread: a stalled reader would stop the whole server.
        Child* service = world.startService("wire", 1);
        ASSERT_NE(service, nullptr);
        path = socketOf(service->pid());
        ASSERT_FALSE(path.empty());
        binder = world.binderOf("wire");
        ASSERT_NE(binder, nullptr);
    }
    void TearDown() override {
        binder.clear();
        ProcessFixture::TearDown();
    }
    bool serving() {
        Parcel request, reply;
        const uint8_t bytes[] = {1, 2, 3};
        request.writeBuffer(bytes, sizeof(bytes));
        return binder->transact(kEcho, request, &reply) == OK;
    }

    std::string path;
    sp<IBinder> binder;
};

TEST_F(WireRobustnessTest, MalformedMessagesCloseTheirConnectionOnly) {
    std::mt19937 random(12345);
    Bytes noise(256);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    const Bytes framedTransaction = transaction(1, 1);  // target 1, code 1, no hold, empty parcel
    // The transaction's head: target, code, hold token, call id, caller tid, stack depth, binder count.
    constexpr size_t kBinderCountAt = kWireHeaderSize + 8 + 4 + 8 + 8 + 4 + 1;
    Bytes badBinderKind = framedTransaction;
    badBinderKind[kBinderCountAt] = 1;                                       // one binder entry ...
    badBinderKind.insert(badBinderKind.end(), {9, 0, 0, 0, 0, 0, 0, 0, 0});  // ... of kind 9
    const auto badSize = static_cast<uint32_t>(framedTransaction.size() - kWireHeaderSize + 9);
    std::memcpy(badBinderKind.data() + 8, &badSize, sizeof(badSize));
    Bytes tooDeep = framedTransaction;
    tooDeep[kBinderCountAt - 1] = 200;  // a stack deeper than any that is carried
    Bytes release;
    put(&release, uint64_t{1});
    put(&release, uint32_t{1});
    const Bytes framedRelease = frame(kWireRelease, release);

    struct Case {
        const char* name;
        std::vector<Bytes> records;
    };
    const Case cases[] = {
            {"random bytes", {noise}},
            {"truncated header", {Bytes(noise.begin(), noise.begin() + 10)}},
            {"bad magic", {header(1, 0, 0, 0xdeadbeef)}},
            {"unknown type", {header(99, 0)}},
            {"oversized announcement", {header(2, 64u << 20)}},
            {"fd count without fds", {header(1, 0, 3)}},
            {"more payload than announced", {[] {
                 Bytes b = header(1, 2);
                 b.resize(b.size() + 8);
                 return b;
             }()}},
            {"transaction before hello", {framedTransaction}},
            {"hello with a path for a name", {hello("../../etc")}},
            {"hello with a foreign pid", {hello("p1-0123456789abcdef")}},
            {"hello claiming to be the manager", {hello("hwservicemanager", 2)}},
            {"hello with an unknown kind", {hello(ourName(), 7)}},
            {"truncated hello", {[] {
                 Bytes b = hello(ourName());
                 b[kWireHeaderSize + 1] = 60;
                 return b;
             }()}},
            {"hello too long for a hello", {header(1, 5000)}},
            {"bulk on a hello", {header(1, 4, 0, kWireMagic, 0, 8)}},
            {"reserved word set", {[] {
                 Bytes b = hello(ourName());
                 b[20] = 1;
                 return b;
             }()}},
            {"hello then noise", {hello(ourName()), noise}},
            {"hello then a binder of no kind", {hello(ourName()), badBinderKind}},
            {"hello then a stack too deep", {hello(ourName()), tooDeep}},
            {"hello then a one-way call on a call connection", {hello(ourName()), transaction(1, 1, 1)}},
            {"control message on a call connection", {hello(ourName()), framedRelease}},
            {"transaction on a control connection", {hello(ourName(), 2), framedTransaction}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket raw(path);
        ASSERT_TRUE(raw.connected);
        for (const Bytes& record : c.records) raw.send(record);
        EXPECT_TRUE(raw.closedByPeer());
        EXPECT_TRUE(serving());
    }
}

TEST_F(WireRobustnessTest, HalfAMessageBlocksNobody) {
    // A message announcing more than ever comes, and a hello that never
    // finishes its first record: both stay open, and the server's single pool
    // thread keeps answering others.
    RawSocket stalled(path);
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(stalled.send(hello(ourName())));
    Bytes half = header(2, 5000);
    half.resize(half.size() + 100);
    ASSERT_TRUE(stalled.send(half));
    RawSocket silent(path);
    ASSERT_TRUE(silent.connected);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(serving()) << "call " << i;
}

TEST_F(WireRobustnessTest, ManyRandomRecordsNeverStopTheServer) {
    std::mt19937 random(777);
    for (int round = 0; round < 200; ++round) {
        RawSocket raw(path);
        ASSERT_TRUE(raw.connected);
        // Sometimes a valid start, then a record of random length and bytes.
        if (random() % 2 == 0) raw.send(hello(ourName()));
        Bytes record = header(static_cast<uint16_t>(random() % 9), static_cast<uint32_t>(random() % 64),
                              static_cast<uint32_t>(random() % 2));
        record.resize(16 + random() % 96);
        for (size_t i = 16; i < record.size(); ++i) record[i] = static_cast<uint8_t>(random());
        if (random() % 3 == 0) record[0] ^= 0xff;
        raw.send(record);
    }
    EXPECT_TRUE(serving());
}

}  // namespace
}  // namespace camres::transport_test
