// Only a peer's death is death. A process out of descriptors fails the call
// that needed one, with a status that says so, and changes nothing else; a
// server out of descriptors neither spins nor stops, and serves again once
// it has some.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::IBase;

status_t echo(const sp<IBinder>& binder) {
    Parcel request, reply;
    const uint8_t byte = 3;
    request.writeBuffer(&byte, 1);
    return binder->transact(kEcho, request, &reply);
}

// Uses up this process's descriptors (under a lowered limit) for its life.
class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(descriptorCount(getpid()) + 16);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held.push_back(fd);
        }
    }
    ~NoDescriptorsLeft() {
        for (int fd : held) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  private:
    rlimit saved{};
    std::vector<int> held;
};

bool rendezvous(const sp<IBinder>& binder, int32_t n) {
    Parcel request, reply;
    request.writeInt32(n);
    bool reached = false;
    return binder->transact(kRendezvous, request, &reply) == OK && reply.readBool(&reached) == OK && reached;
}

using LocalErrorsTest = ProcessFixture;

TEST_F(LocalErrorsTest, OutOfDescriptorsFailsOnlyTheCallThatNeededOne) {
    ASSERT_TRUE(world.start());
    Child* service = world.startService("fds");
    ASSERT_NE(service, nullptr);
    sp<IBase> base = ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "fds", true, false);
    ASSERT_NE(base, nullptr);
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(base.get());
    sp<DeathLatch> latch = new DeathLatch();
    ASSERT_TRUE(static_cast<bool>(base->linkToDeath(latch, 0)));
    ASSERT_EQ(echo(binder), OK);

    // Another thread holds this process's one connection to the service in a
    // call that waits for a second one.
    auto holder = std::async(std::launch::async, [&] { return rendezvous(binder, 2); });
    ASSERT_TRUE(service->waitForLine("rendezvous-in"));
    {
        NoDescriptorsLeft exhausted;
        // A call that needs a connection of its own (and, on a new thread, a
        // descriptor to wait on) fails, saying why.
        const status_t here = echo(binder);
        status_t other = OK;
        std::thread([&] { other = echo(binder); }).join();
        for (status_t s : {here, other}) {
            EXPECT_EQ(s, -EMFILE) << ::android::statusToString(s);
        }
        ASSERT_NE(binder->remoteBinder(), nullptr);
        EXPECT_FALSE(binder->remoteBinder()->isDead()) << "a local error made a live peer dead";
    }

    // With descriptors again, the same proxy works from every thread; the
    // held call meets its second one.
    EXPECT_TRUE(rendezvous(binder, 2));
    ASSERT_EQ(holder.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(holder.get());
    EXPECT_EQ(std::async(std::launch::async, [&] { return echo(binder); }).get(), OK);
    EXPECT_EQ(latch->count(), 0) << "a death notice fired for a live peer";
    EXPECT_TRUE(base->ping().isOk());
}

TEST_F(LocalErrorsTest, AServerOutOfDescriptorsDoesNotSpinAndServesAgainOnceItHasSome) {
    ASSERT_TRUE(world.start());
    Child* server = world.startService("fdserver", 2);
    ASSERT_NE(server, nullptr);
    sp<IBinder> binder = world.binderOf("fdserver");
    ASSERT_NE(binder, nullptr);

    Parcel request, reply;
    ASSERT_EQ(binder->transact(kExhaustFds, request, &reply), OK);
    int32_t held = 0;
    ASSERT_EQ(reply.readInt32(&held), OK);
    ASSERT_GT(held, 0);

    // A new client now connects, and waits in the server's backlog.
    Child* client = world.startPeer({"hammer", "fdserver", "1", "1"});
    ASSERT_NE(client, nullptr);
    // Over a window of a second (a measurement, not a wait for anything: the
    // answer cannot come meanwhile) the server uses next to no CPU time. A
    // server that retried its accept in a loop would use all of it.
    const long before = cpuTicks(server->pid());
    std::string line;
    EXPECT_FALSE(client->readLine(&line, std::chrono::milliseconds(1000))) << "served without descriptors: " << line;
    const long used = cpuTicks(server->pid()) - before;
    const long perSecond = sysconf(_SC_CLK_TCK);
    EXPECT_LE(used, perSecond / 5) << "the server spun: " << used << " ticks of " << perSecond << " in a second";

    // Our own connection still works, and once the server has descriptors
    // again the waiting client is served.
    Parcel freeRequest, freeReply;
    ASSERT_EQ(binder->transact(kFreeFds, freeRequest, &freeReply), OK);
    EXPECT_TRUE(client->waitForLine("hammer-done")) << "the server did not serve again";
    EXPECT_EQ(echo(binder), OK);
}

}  // namespace
}  // namespace camres::transport_test
