// What a service spends follows what it serves: memory follows the bytes it
// actually received, not what headers announce, and threads follow its
// configured pool, not the number of client threads.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <sstream>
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

bool serving(const sp<IBinder>& binder) {
    Parcel request, reply;
    const uint8_t byte = 1;
    request.writeBuffer(&byte, 1);
    return binder->transact(kEcho, request, &reply) == OK;
}

using ResourceBoundsTest = ProcessFixture;

TEST_F(ResourceBoundsTest, AThousandConnectionsAnnouncingAMegabyteEachCostTheServerLittle) {
    // This process holds a thousand sockets at once.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1200) GTEST_SKIP() << "needs 1200 descriptors, the hard limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    ASSERT_TRUE(world.start());
    Child* service = world.startService("flood", 2);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("flood");
    ASSERT_NE(binder, nullptr);
    ASSERT_TRUE(serving(binder));
    const std::string path = socketOf(service->pid());
    ASSERT_FALSE(path.empty());
    const long before = residentKiB(service->pid());
    ASSERT_GT(before, 0);

    // Half announce a megabyte before saying who they are; the other half
    // say Hello first, then announce the longest head and send 24 bytes of
    // it. (Beyond its connection budget a process's connections are closed
    // at their Hello: what follows may not go.)
    constexpr int kConnections = 1000;
    const Bytes started(24, 0x5a);
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < kConnections; ++i) {
        auto raw = std::make_unique<RawSocket>(path);
        ASSERT_TRUE(raw->connected) << "connection " << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(raw->send(hello(ourName("f" + std::to_string(100000 + i)))));
            (void)raw->send(header(kWireTransaction, 512 * 1024, 0, kWireMagic, 0, 0));
            (void)raw->send(started);
        } else {
            ASSERT_TRUE(raw->send(header(kWireTransaction, 1024, 0, kWireMagic, 0, 1023 * 1024)));
        }
        flood.push_back(std::move(raw));
        // A well-formed client is served throughout.
        if (i % 100 == 99) {
            ASSERT_TRUE(serving(binder)) << "after " << i + 1 << " connections";
        }
    }
    // And a new one too (its own connections, its own Hello).
    Child* client = world.startPeer({"hammer", "flood", "2", "20"});
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->waitForLine("hammer-done"));

    // What stays of each is a small record and no announced megabyte: the
    // server holds at most 8 KiB per connection (8 MiB in all; a buffer per
    // announcement would be a gigabyte).
    const long after = residentKiB(service->pid());
    EXPECT_LT(after - before, 8 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
    EXPECT_TRUE(serving(binder));
}

// How long one small call of this process takes, at most, in `calls` calls.
std::chrono::milliseconds slowestCall(const sp<IBinder>& binder, int calls, bool* allServed) {
    std::chrono::steady_clock::duration slowest{};
    *allServed = true;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!serving(binder)) *allServed = false;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
}

// The numbers of a flooder's result line "<word> <n>...".
std::vector<long long> numbersOf(const std::string& line) {
    std::vector<long long> out;
    std::istringstream in(line);
    std::string word;
    in >> word;
    long long n;
    while (in >> n) out.push_back(n);
    return out;
}

// A bound the receiver keeps against a process that sends as much as its
// sockets take (raw_flooder): the service's growth stays within it, and
// another client's calls and a new client are served meanwhile.
class ReceiveBudgetTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        service = world.startService("budget", 2);
        ASSERT_NE(service, nullptr);
        binder = world.binderOf("budget");
        ASSERT_NE(binder, nullptr);
        ASSERT_TRUE(serving(binder));
        before = residentKiB(service->pid());
        ASSERT_GT(before, 0);
    }

    // The flooder's result line.
    std::string flood(const std::vector<std::string>& args, const std::string& prefix) {
        Child* flooder = world.spawn(CAMRES_RAW_FLOODER_PATH, args);
        if (flooder == nullptr) return "";
        std::string line;
        while (flooder->readLine(&line, std::chrono::seconds(120))) {
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return "";
    }

    void expectOthersServed() {
        bool allServed = false;
        const std::chrono::milliseconds slowest = slowestCall(binder, 20, &allServed);
        EXPECT_TRUE(allServed);
        // Generous for a loaded machine; docs/performance.md has the figure.
        EXPECT_LT(slowest.count(), 2000) << "a small call took " << slowest.count() << " ms during the flood";
        RecordProperty("slowest_call_ms", static_cast<int>(slowest.count()));
        std::printf("figure: slowest of 20 calls of another client during the flood: %lld ms\n",
                    static_cast<long long>(slowest.count()));
        // A lookup meanwhile: the manager, then the flooded service's object.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(world.binderOf("budget"), nullptr);
        const auto lookup =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(lookup.count(), 2000) << "a lookup took " << lookup.count() << " ms during the flood";
        std::printf("figure: a lookup during the flood: %lld ms\n", static_cast<long long>(lookup.count()));
        Child* client = world.startPeer({"hammer", "budget", "2", "20"});
        ASSERT_NE(client, nullptr);
        EXPECT_TRUE(client->waitForLine("hammer-done"));
    }

    Child* service = nullptr;
    sp<IBinder> binder;
    long before = 0;
};

TEST_F(ReceiveBudgetTest, AThousandConnectionsHoldingAMegabyteEachHoldOnlyTheirSendersBudget) {
    const std::string line = flood({"partial", std::to_string(service->pid()), "1000", "1048000"}, "partial-held");
    ASSERT_FALSE(line.empty()) << "the flooder did not report";
    const std::vector<long long> n = numbersOf(line);
    ASSERT_EQ(n.size(), 3u) << line;
    // Its connections beyond the budget were refused at their Hello.
    EXPECT_LE(n[0], 256) << line;
    // The service took the first 2 MiB of what was not whole yet and 16 KiB
    // per connection free of the budget (7 MiB in all), not a megabyte per
    // connection; the bound leaves room for a sanitizer's own keeping.
    const long after = residentKiB(service->pid());
    EXPECT_LT(after - before, 24 * 1024) << "resident " << before << " KiB before, " << after << " KiB after; " << line;
    std::printf("figure: service growth %ld KiB, %lld of %lld connections held, %lld bytes taken\n", after - before,
                n[0], n[2], n[1]);
    expectOthersServed();
}

TEST_F(ReceiveBudgetTest, OnewayCallsOnASecondControlConnectionWaitInTheirSendersSpace) {
    // 4000 one-way calls of 64 KiB behind one that waits in its handler:
    // what the service holds of them is its sender's one-way budget.
    const std::string line =
            flood({"oneway", "budget", std::to_string(service->pid()), "4000", "65536"}, "oneway-held");
    ASSERT_FALSE(line.empty()) << "the flooder did not report";
    ASSERT_TRUE(service->waitForLine("oneway-in"));
    const long after = residentKiB(service->pid());
    EXPECT_LT(after - before, 16 * 1024) << "resident " << before << " KiB before, " << after << " KiB after; " << line;
    std::printf("figure: service growth %ld KiB; %s\n", after - before, line.c_str());
    expectOthersServed();
    // Let the held one go: the rest drains, and the service goes on.
    Parcel request, reply;
    ASSERT_EQ(binder->transact(kOnewayRelease, request, &reply), OK);
    EXPECT_TRUE(service->waitForLine("oneway-out"));
    EXPECT_TRUE(serving(binder));
}

TEST_F(ResourceBoundsTest, ThreadsAndConnectionsFollowThePoolNotTheClients) {
    ASSERT_TRUE(world.start());
    constexpr int kPool = 4;
    Child* service = world.startService("crowd", kPool);
    ASSERT_NE(service, nullptr);
    // What the service holds before any client: its own few and whatever it
    // inherited from the test's runner (a wrapper or IDE may leave some open).
    const long baseline = descriptorCount(service->pid());
    ASSERT_GT(baseline, 0);

    // Eight processes of 32 threads each call at once.
    constexpr int kClients = 8;
    constexpr int kThreadsEach = 32;
    std::vector<Child*> clients;
    for (int i = 0; i < kClients; ++i) {
        Child* c = world.startPeer({"hammer", "crowd", std::to_string(kThreadsEach), "50"});
        ASSERT_NE(c, nullptr);
        clients.push_back(c);
    }
    for (Child* c : clients) EXPECT_TRUE(c->waitForLine("hammer-done"));

    // The pool, the event loop and nothing more; and a bounded number of
    // connections per client process, however many of its threads call: at
    // most 16 call connections and a control connection each, and a few of
    // the manager's (among them the one it asks the service's interface
    // chain on, from a thread of its own so that it can stop waiting).
    // Counted from what the service held before the clients came, which is
    // its own few and whatever it inherited from the test's runner.
    EXPECT_LE(threadCount(service->pid()), kPool + 2);
    const long after = descriptorCount(service->pid());
    EXPECT_LE(after - baseline, kClients * (16 + 1) + 9)
            << "service pid " << service->pid() << " held " << baseline << " descriptors before the clients (its own "
            << "and those inherited) and " << after << " after them (" << procfacts::descriptorKinds(service->pid())
            << ")";
}

}  // namespace
}  // namespace camres::transport_test
