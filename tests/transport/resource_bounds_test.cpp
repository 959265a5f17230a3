// What a service spends follows what it serves: memory follows the bytes it
// actually received, not what headers announce, and threads follow its
// configured pool, not the number of client threads.

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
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
    // say Hello first. None sends more than the one header.
    constexpr int kConnections = 1000;
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < kConnections; ++i) {
        auto raw = std::make_unique<RawSocket>(path);
        ASSERT_TRUE(raw->connected) << "connection " << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(raw->send(hello(ourName("f" + std::to_string(100000 + i)))));
        }
        ASSERT_TRUE(raw->send(header(kWireTransaction, 1024, 0, kWireMagic, 0, 1023 * 1024)));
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

TEST_F(ResourceBoundsTest, ThreadsAndConnectionsFollowThePoolNotTheClients) {
    ASSERT_TRUE(world.start());
    constexpr int kPool = 4;
    Child* service = world.startService("crowd", kPool);
    ASSERT_NE(service, nullptr);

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
    // connections per client process, however many of its threads call
    // (plus the one the manager asks the service's interface chain on, from
    // a thread of its own so that it can stop waiting).
    EXPECT_LE(threadCount(service->pid()), kPool + 2);
    EXPECT_LE(descriptorCount(service->pid()), kClients * 16 + 32 + 1);
}

}  // namespace
}  // namespace camres::transport_test
