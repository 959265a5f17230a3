// Transactions across real processes with nothing above the platform: a
// service process (transport_peer) serves the raw codes of TestService.h,
// this process calls it.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransportDebug.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "TestService.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::DEAD_OBJECT;
using ::android::FAILED_TRANSACTION;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::BpHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;

class TransportTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        // The manager's log on its pipe: a test waits there for what the manager did.
        ASSERT_TRUE(world.start({}, World::ManagerLog::kToPipe)) << "service manager did not start";
    }

    // A service process serving `instance`, registered once this returns.
    Child* startService(const std::string& instance, int threads = 4) { return world.startService(instance, threads); }

    static sp<IBase> lookup(const std::string& instance, bool retry = false) {
        return ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, retry, false);
    }
    static sp<IBinder> binderOf(const sp<IBase>& base) {
        return ::android::hardware::getOrCreateCachedBinder(base.get());
    }
};

// A local object of the test process: answers kCallbackCode with x * 10; on
// x == 2 it first calls back into the service while the service waits for
// it, and on x == 3 it fails with DEAD_OBJECT (as a handler does whose own
// service further on died).
class Callback : public BHwBinder {
  public:
    explicit Callback(sp<IBinder> service = nullptr) : service(std::move(service)) {}
    ~Callback() override {
        if (gone != nullptr) gone->set_value();
    }
    std::shared_ptr<std::promise<void>> gone;
    std::thread::id servedOn;
    status_t innerCall = OK;

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (code != kCallbackCode) return ::android::UNKNOWN_TRANSACTION;
        int32_t x = 0;
        if (status_t err = data.readInt32(&x); err != OK) return err;
        servedOn = std::this_thread::get_id();
        if (x == 3) return DEAD_OBJECT;
        if (x == 2 && service != nullptr) {
            Parcel request, answer;
            const char text[] = "inner";
            request.writeBuffer(text, sizeof(text));
            innerCall = service->transact(kEcho, request, &answer);
        }
        reply->writeInt32(x * 10);
        if (cb) cb(*reply);
        return OK;
    }

  private:
    sp<IBinder> service;
};

sp<IBinder> sendBack(const sp<IBinder>& service, const sp<IBinder>& object) {
    Parcel request, reply;
    request.writeStrongBinder(object);
    sp<IBinder> back;
    if (service->transact(kSendBack, request, &reply) != OK || reply.readNullableStrongBinder(&back) != OK)
        return nullptr;
    return back;
}

sp<IBinder> makeWitness(const sp<IBinder>& service, int32_t id) {
    Parcel request, reply;
    request.writeInt32(id);
    sp<IBinder> witness;
    if (service->transact(kMakeWitness, request, &reply) != OK || reply.readStrongBinder(&witness) != OK)
        return nullptr;
    return witness;
}

TEST_F(TransportTest, LookupGivesOneRemoteProxyAnsweringTheServicesOwnChain) {
    ASSERT_NE(startService("chain"), nullptr);
    sp<IBase> base = lookup("chain");
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(base->isRemote());
    EXPECT_NE(dynamic_cast<BpHwBase*>(base.get()), nullptr);

    std::vector<std::string> chain;
    ASSERT_TRUE(base->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        for (const auto& d : c) chain.emplace_back(d.c_str());
                    }).isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{kTestServiceDescriptor, IBase::descriptor}));
    EXPECT_TRUE(base->ping().isOk());

    // Every lookup of the same object in this process shares one remote binder.
    sp<IBinder> first = binderOf(base);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->localBinder(), nullptr);
    ASSERT_NE(first->remoteBinder(), nullptr);
    EXPECT_EQ(binderOf(lookup("chain")), first);
}

TEST_F(TransportTest, CallerCredentialsComeFromTheKernel) {
    ASSERT_NE(startService("cred"), nullptr);
    sp<IBinder> service = binderOf(lookup("cred"));
    ASSERT_NE(service, nullptr);
    Parcel request, reply;
    ASSERT_EQ(service->transact(kCaller, request, &reply), OK);
    int32_t pid = 0;
    uint32_t uid = 0;
    ASSERT_EQ(reply.readInt32(&pid), OK);
    ASSERT_EQ(reply.readUint32(&uid), OK);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
}

TEST_F(TransportTest, ReportNamesTheOwnerItsPoolAndEveryHolder) {
    Child* service = startService("report", 3);
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = binderOf(lookup("report"));
    ASSERT_NE(binder, nullptr);
    auto holder = Child::spawn(CAMRES_TRANSPORT_PEER_PATH, {"holder", "report"});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->waitForLine("holding"));

    ::android::hardware::details::BinderReport report;
    ASSERT_EQ(::android::hardware::details::reportBinder(binder, &report), OK);
    EXPECT_EQ(report.ownerPid, service->pid());
    EXPECT_EQ(report.threadsMax, 3u);
    EXPECT_LE(report.threadsBusy, report.threadsMax);
    // The manager holds the registration, this process and the holder their lookups.
    std::vector<pid_t> expected{world.manager->pid(), getpid(), holder->pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(report.clientPids, expected);

    // A local object reports this process and nobody holding it.
    sp<IBinder> local = new Callback();
    ::android::hardware::details::BinderReport mine;
    ASSERT_EQ(::android::hardware::details::reportBinder(local, &mine), OK);
    EXPECT_EQ(mine.ownerPid, getpid());
    EXPECT_TRUE(mine.clientPids.empty());
    EXPECT_EQ(::android::hardware::details::reportBinder(nullptr, &mine), ::android::BAD_VALUE);
}

TEST_F(TransportTest, FileDescriptorsCrossAndBuffersCrossWhole) {
    ASSERT_NE(startService("fd"), nullptr);
    sp<IBinder> service = binderOf(lookup("fd"));
    ASSERT_NE(service, nullptr);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    {
        Parcel request, reply;
        ASSERT_EQ(request.writeFileDescriptor(pipeFds[1]), OK);
        close(pipeFds[1]);
        ASSERT_EQ(service->transact(kWriteFd, request, &reply), OK);
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kDeadline.count())), 1);
    char text[16] = {};
    EXPECT_EQ(read(pipeFds[0], text, sizeof(text) - 1), 6);
    EXPECT_STREQ(text, "hello\n");
    close(pipeFds[0]);

    // Sizes around the record size and up to near the limit arrive intact.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65'000}, size_t{65'536}, size_t{200'001}, size_t{1'000'000}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        std::vector<uint8_t> back;
        ASSERT_EQ(echo(service, bytes, &back), OK);
        EXPECT_EQ(back, bytes);
    }
}

TEST_F(TransportTest, BindersKeepTheirIdentityAcrossTheBoundary) {
    ASSERT_NE(startService("ident"), nullptr);
    sp<IBinder> service = binderOf(lookup("ident"));
    ASSERT_NE(service, nullptr);

    // Our own object comes back as itself.
    sp<IBinder> mine = new Callback();
    EXPECT_EQ(sendBack(service, mine), mine);

    // The service's object: one proxy here while it lives, also when it comes
    // back from its owner, and it answers.
    sp<IBinder> witness = makeWitness(service, 1);
    ASSERT_NE(witness, nullptr);
    ASSERT_NE(witness->remoteBinder(), nullptr);
    EXPECT_EQ(sendBack(service, witness), witness);
    Parcel request, reply;
    ASSERT_EQ(witness->transact(1, request, &reply), OK);
    int32_t id = 0;
    ASSERT_EQ(reply.readInt32(&id), OK);
    EXPECT_EQ(id, 1);

    EXPECT_EQ(sendBack(service, nullptr), nullptr);
}

// The service calls our object while serving our call, and our object calls
// the service again from inside: with one pool thread in the service, only
// the waiting threads themselves can serve these calls.
TEST_F(TransportTest, NestedCallsAreServedByTheWaitingThreads) {
    ASSERT_NE(startService("nested", /*threads=*/1), nullptr);
    sp<IBinder> service = binderOf(lookup("nested"));
    ASSERT_NE(service, nullptr);
    sp<Callback> callback = new Callback(service);

    Parcel request, reply;
    request.writeStrongBinder(sp<IBinder>(callback));
    request.writeInt32(2);
    ASSERT_EQ(service->transact(kCallBack, request, &reply), OK);
    int32_t answer = 0;
    ASSERT_EQ(reply.readInt32(&answer), OK);
    EXPECT_EQ(answer, 20);
    EXPECT_EQ(callback->servedOn, std::this_thread::get_id());
    EXPECT_EQ(callback->innerCall, OK);

    // A nested call failing with DEAD_OBJECT is a status of that call, not
    // the death of the service: the service passes it on, its binder stays
    // alive here and answers the next call.
    Parcel failing, failed;
    failing.writeStrongBinder(sp<IBinder>(callback));
    failing.writeInt32(3);
    EXPECT_EQ(service->transact(kCallBack, failing, &failed), DEAD_OBJECT);
    EXPECT_FALSE(service->remoteBinder()->isDead());
    EXPECT_EQ(echo(service, {5}), OK);
}

TEST_F(TransportTest, EveryTwoWayCallGetsExactlyOneReply) {
    ASSERT_NE(startService("reply"), nullptr);
    sp<IBinder> service = binderOf(lookup("reply"));
    ASSERT_NE(service, nullptr);

    struct Case {
        const char* name;
        uint32_t code;
        status_t expected;
    };
    const Case cases[] = {
            {"handler fails without replying", kFailNoReply, ::android::PERMISSION_DENIED},
            {"handler returns OK without replying", kOkNoReply, OK},
            {"unknown code", 0x00777777, ::android::UNKNOWN_TRANSACTION},
            {"reply over the limit", kBigReply, FAILED_TRANSACTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel request, reply;
        EXPECT_EQ(service->transact(c.code, request, &reply), c.expected);
        if (c.code == kOkNoReply) {
            int32_t v = 0;
            EXPECT_EQ(reply.readInt32(&v), OK);
            EXPECT_EQ(v, 7);
        }
        // The connection is still in step: the next call gets its own reply.
        EXPECT_EQ(echo(service, {1, 2, 3}), OK);
    }
}

TEST_F(TransportTest, RequestOverTheLimitFailsAndLeavesTheConnectionUsable) {
    ASSERT_NE(startService("limit"), nullptr);
    sp<IBinder> service = binderOf(lookup("limit"));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(echo(service, std::vector<uint8_t>((1u << 20) + 1)), FAILED_TRANSACTION);
    EXPECT_EQ(echo(service, {9}), OK);
}

TEST_F(TransportTest, ManyThreadsCallAtOnceWithoutSerialising) {
    constexpr int kThreads = 4;
    ASSERT_NE(startService("busy", kThreads), nullptr);
    sp<IBinder> service = binderOf(lookup("busy"));
    ASSERT_NE(service, nullptr);

    // Each call waits in the service until all are inside at once: this only
    // completes if the calls really run concurrently end to end.
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kThreads; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            Parcel request, reply;
            request.writeInt32(kThreads);
            bool reached = false;
            return service->transact(kRendezvous, request, &reply) == OK && reply.readBool(&reached) == OK && reached;
        }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get());

    // And many threads with many calls each all get their own answers.
    std::vector<std::future<bool>> echoes;
    for (int t = 0; t < 8; ++t) {
        echoes.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 200; ++i) {
                std::vector<uint8_t> bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)}, back;
                if (echo(service, bytes, &back) != OK || back != bytes) return false;
            }
            return true;
        }));
    }
    for (auto& e : echoes) EXPECT_TRUE(e.get());
}

TEST_F(TransportTest, OnewayCallReturnsWhileTheHandlerStillRuns) {
    Child* peer = startService("oneway");
    ASSERT_NE(peer, nullptr);
    sp<IBinder> service = binderOf(lookup("oneway"));
    ASSERT_NE(service, nullptr);

    auto sent = std::async(std::launch::async, [&] {
        Parcel request;
        return service->transact(kOnewayHold, request, nullptr, IBinder::FLAG_ONEWAY);
    });
    ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(sent.get(), OK);
    ASSERT_TRUE(peer->waitForLine("oneway-in"));
    Parcel request, reply;
    EXPECT_EQ(service->transact(kOnewayRelease, request, &reply), OK);
    EXPECT_TRUE(peer->waitForLine("oneway-out"));
}

TEST_F(TransportTest, OwnersKeepObjectsAliveWhilePeersHoldThem) {
    Child* peer = startService("refs");
    ASSERT_NE(peer, nullptr);
    sp<IBinder> service = binderOf(lookup("refs"));
    ASSERT_NE(service, nullptr);

    // Our object, held only by the service, lives until the service drops it.
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> destroyed = gone->get_future();
    {
        sp<Callback> object = new Callback();
        object->gone = gone;
        Parcel request, reply;
        request.writeStrongBinder(sp<IBinder>(object));
        ASSERT_EQ(service->transact(kHoldObject, request, &reply), OK);
    }
    ASSERT_TRUE(peer->waitForLine("held"));
    EXPECT_EQ(destroyed.wait_for(0s), std::future_status::timeout) << "the service's reference did not keep our object";
    {
        Parcel request, reply;
        ASSERT_EQ(service->transact(kDropObject, request, &reply), OK);
    }
    ASSERT_TRUE(peer->waitForLine("dropped"));
    EXPECT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);

    // The service's object goes when our last proxy goes.
    sp<IBinder> witness = makeWitness(service, 5);
    ASSERT_NE(witness, nullptr);
    witness.clear();
    EXPECT_TRUE(peer->waitForLine("witness-gone 5"));
}

TEST_F(TransportTest, DyingClientReleasesItsReferences) {
    Child* peer = startService("holder");
    ASSERT_NE(peer, nullptr);
    auto holder = Child::spawn(CAMRES_TRANSPORT_PEER_PATH, {"holder", "holder"});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->waitForLine("holding"));
    holder->kill9();
    EXPECT_TRUE(peer->waitForLine("witness-gone 99"));
}

// A client that returns from main with connections, a proxy and a death link
// still live exits cleanly (under the leak checker too), and its references
// go with it.
TEST_F(TransportTest, ClientExitsCleanlyWithLiveConnections) {
    Child* peer = startService("visit");
    ASSERT_NE(peer, nullptr);
    auto visitor = Child::spawn(CAMRES_TRANSPORT_PEER_PATH, {"visit", "visit"});
    ASSERT_NE(visitor, nullptr);
    std::optional<int> status = visitor->waitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(peer->waitForLine("witness-gone 7"));
}

class RawRecipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override { latch->serviceDied(0, nullptr); }
    sp<DeathLatch> latch = new DeathLatch();
};

TEST_F(TransportTest, DeathFailsCallsInFlightAndTellsEachRecipientOnce) {
    Child* peer = startService("mortal");
    ASSERT_NE(peer, nullptr);
    const pid_t peerPid = peer->pid();
    sp<IBase> base = lookup("mortal");
    ASSERT_NE(base, nullptr);
    sp<IBinder> service = binderOf(base);
    sp<IBinder> witness = makeWitness(service, 3);
    ASSERT_NE(witness, nullptr);

    sp<DeathLatch> first = new DeathLatch(), second = new DeathLatch();
    ASSERT_TRUE(static_cast<bool>(base->linkToDeath(first, 1)));
    ASSERT_TRUE(static_cast<bool>(base->linkToDeath(second, 2)));
    sp<RawRecipient> onWitness = new RawRecipient();
    ASSERT_EQ(witness->linkToDeath(onWitness), OK);

    // The callers stay alive until the end, so that no later thread (a pool
    // thread started meanwhile) can reuse one of their ids.
    constexpr int kCallers = 3;
    std::vector<std::thread::id> callerThreads(kCallers);
    std::vector<std::promise<status_t>> results(kCallers);
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    std::vector<std::thread> callers;
    struct Join {
        std::promise<void>& finish;
        std::vector<std::thread>& threads;
        ~Join() {
            finish.set_value();
            for (auto& t : threads) t.join();
        }
    } join{finish, callers};
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            callerThreads[i] = std::this_thread::get_id();
            Parcel request, reply;
            results[i].set_value(service->transact(kBlock, request, &reply));
            finished.wait();
        });
    }
    for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(peer->waitForLine("in-call")) << "call " << i;
    peer->kill9();

    for (auto& r : results) {
        std::future<status_t> c = r.get_future();
        ASSERT_EQ(c.wait_for(kDeadline), std::future_status::ready) << "a call in flight hangs";
        EXPECT_EQ(c.get(), DEAD_OBJECT);
    }
    ASSERT_TRUE(first->waitFor(1));
    ASSERT_TRUE(second->waitFor(1));
    ASSERT_TRUE(onWitness->latch->waitFor(1));

    // Later calls fail at once, on every binder of the dead process.
    EXPECT_EQ(echo(service, {1}), DEAD_OBJECT);
    Parcel request, reply;
    EXPECT_EQ(witness->transact(1, request, &reply), DEAD_OBJECT);
    EXPECT_EQ(witness->linkToDeath(new RawRecipient()), DEAD_OBJECT);
    EXPECT_FALSE(base->ping().isOk());

    // Each recipient was told once, on a pool thread.
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
    EXPECT_EQ(onWitness->latch->count(), 1);
    for (const std::thread::id& t : first->threads()) {
        EXPECT_NE(t, std::this_thread::get_id());
        for (const auto& caller : callerThreads) EXPECT_NE(t, caller);
    }

    // The manager forgets the dead registration once it has seen the death,
    // which it logs.
    EXPECT_NE(world.awaitManagerLog("pid " + std::to_string(peerPid) + " died"), "");
    EXPECT_EQ(lookup("mortal"), nullptr);

    // A restarted service is found and answers.
    ASSERT_NE(startService("mortal"), nullptr);
    sp<IBase> again = lookup("mortal", /*retry=*/true);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(binderOf(again), service);
    EXPECT_EQ(echo(binderOf(again), {4, 2}), OK);
}

}  // namespace
}  // namespace camres::transport_test
