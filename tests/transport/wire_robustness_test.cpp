// Bytes written straight into a server's socket: every malformed message
// closes that connection only, a stalled half message blocks nobody, and
// well-formed clients keep being served throughout.
//
// The frames are built here from the wire format (header: u32 magic "CRT1",
// u16 type, u16 flags, u32 payload size, u32 fd count; Hello = u8 kind,
// u8 name length, name).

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
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/Parcel.h>

#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x31545243;

template <typename T>
void put(Bytes* b, T v) {
    const size_t at = b->size();
    b->resize(at + sizeof(T));
    std::memcpy(b->data() + at, &v, sizeof(T));
}

Bytes header(uint16_t type, uint32_t size, uint32_t fds = 0, uint32_t magic = kMagic) {
    Bytes b;
    put(&b, magic);
    put(&b, type);
    put(&b, uint16_t{0});
    put(&b, size);
    put(&b, fds);
    return b;
}

Bytes hello(const std::string& name, uint8_t kind = 1) {
    Bytes payload;
    put(&payload, kind);
    put(&payload, static_cast<uint8_t>(name.size()));
    payload.insert(payload.end(), name.begin(), name.end());
    Bytes b = header(1, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A name the server accepts as ours: a process name carries the sender's pid.
std::string ourName() { return "p" + std::to_string(getpid()) + "-0123456789abcdef"; }

// A raw connection to the server's socket.
class RawSocket {
  public:
    explicit RawSocket(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawSocket() { close(fd); }
    bool send(const Bytes& record) {
        return ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
    }
    // True when the server closed its end within the deadline.
    bool closedByPeer() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kDeadline.count())) != 1) return false;
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    int fd;
    bool connected = false;
};

// The socket file of process `pid` in the runtime directory.
std::string socketOf(pid_t pid) {
    const std::string prefix = "p" + std::to_string(pid) + "-";
    std::string found;
    DIR* d = opendir(testRuntimeDir().c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found = testRuntimeDir() + "/" + e->d_name;
    }
    if (d != nullptr) closedir(d);
    return found;
}

class WireRobustnessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(testRuntimeDir().empty());
        registerTestStub();
        manager = startManager();
        ASSERT_NE(manager, nullptr);
        // One pool thread: a stalled reader would stop the whole server.
        service = Child::spawn(CAMRES_TRANSPORT_PEER_PATH, {"serve", "wire", "--threads", "1"});
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(service->waitForLine("registered"));
        path = socketOf(service->pid());
        ASSERT_FALSE(path.empty());
        binder = ::android::hardware::getOrCreateCachedBinder(
                ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "wire", false, false).get());
        ASSERT_NE(binder, nullptr);
    }
    void TearDown() override {
        binder.clear();
        service.reset();
        stopManager(manager);
    }
    bool serving() {
        Parcel request, reply;
        const uint8_t bytes[] = {1, 2, 3};
        request.writeBuffer(bytes, sizeof(bytes));
        return binder->transact(kEcho, request, &reply) == OK;
    }

    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> service;
    std::string path;
    sp<IBinder> binder;
};

TEST_F(WireRobustnessTest, MalformedMessagesCloseTheirConnectionOnly) {
    std::mt19937 random(12345);
    Bytes noise(256);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    Bytes transaction;  // target 1, code 1, no hold, empty parcel
    put(&transaction, uint64_t{1});
    put(&transaction, uint32_t{1});
    put(&transaction, uint64_t{0});
    put(&transaction, uint32_t{0});
    put(&transaction, uint32_t{0});
    Bytes framedTransaction = header(2, static_cast<uint32_t>(transaction.size()));
    framedTransaction.insert(framedTransaction.end(), transaction.begin(), transaction.end());
    Bytes badBinderKind = framedTransaction;
    badBinderKind[16 + 20] = 1;  // one binder entry ...
    badBinderKind.insert(badBinderKind.begin() + 16 + 24, {9, 0, 0, 0, 0, 0, 0, 0, 0});  // ... of kind 9
    const auto badSize = static_cast<uint32_t>(transaction.size() + 9);
    std::memcpy(badBinderKind.data() + 8, &badSize, sizeof(badSize));
    Bytes release;
    put(&release, uint64_t{1});
    put(&release, uint32_t{1});
    Bytes framedRelease = header(6, static_cast<uint32_t>(release.size()));
    framedRelease.insert(framedRelease.end(), release.begin(), release.end());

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
            {"more payload than announced", {[] { Bytes b = header(1, 2); b.resize(b.size() + 8); return b; }()}},
            {"transaction before hello", {framedTransaction}},
            {"hello with a path for a name", {hello("../../etc")}},
            {"hello with a foreign pid", {hello("p1-0123456789abcdef")}},
            {"hello claiming to be the manager", {hello("hwservicemanager", 2)}},
            {"hello with an unknown kind", {hello(ourName(), 7)}},
            {"truncated hello", {[] { Bytes b = hello(ourName()); b[16 + 1] = 60; return b; }()}},
            {"hello then noise", {hello(ourName()), noise}},
            {"hello then a binder of no kind", {hello(ourName()), badBinderKind}},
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
