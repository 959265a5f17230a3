// A process can reach only the objects it was handed: a peer that knows (or
// guesses) the id of another process's object can neither call it nor claim
// a handle to it.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "RawWire.h"
#include "TestService.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using namespace std::chrono_literals;

// A process that was handed nothing floods the owner at `path` with `count`
// claims of `id` naming `introducer`, each under a grant token of its own,
// while it reads the owner's answers. Prints "flooded <n> refused" (n: the
// claims refused at once) when the owner has answered a last claim sent
// after all of them, then goes on reading until it is killed.
void floodClaims(const std::string& path, uint64_t id, const std::string& introducer, uint64_t count) {
    const std::string name = ourName("f1f1f1f1f1f1f1f1");
    RawListener inbox(name);
    RawSocket out(path);
    if (!inbox.listening() || !out.connected || !out.send(hello(name, 2))) {
        std::puts("flood-failed");
        std::fflush(stdout);
        return;
    }
    std::unique_ptr<RawSocket> back;
    uint64_t refused = 0;
    bool lastAnswered = false;
    const uint64_t last = count + 1;
    auto drain = [&](std::chrono::milliseconds wait) {
        if (back == nullptr) back = inbox.accept(wait);
        if (back == nullptr) return;
        while (std::optional<RawMessage> m = back->receive(wait)) {
            std::optional<ClaimAnswer> a = claimAnswer(*m);
            if (!a.has_value()) continue;
            if (a->replyToken == last) lastAnswered = true;
            if (!a->found && a->replyToken != last) ++refused;
            if (lastAnswered) return;
            wait = 0ms;
        }
    };
    constexpr uint64_t kBatch = 1000;
    for (uint64_t token = 1; token <= count;) {
        Bytes batch;
        for (uint64_t end = std::min(count + 1, token + kBatch); token < end; ++token) {
            const Bytes one = claim(id, token, token, introducer);
            batch.insert(batch.end(), one.begin(), one.end());
        }
        if (!out.send(batch)) {
            std::puts("flood-failed");
            std::fflush(stdout);
            return;
        }
        drain(0ms);
    }
    // A grant token that waits already is refused at once, whatever the
    // bounds: its answer comes after those of every claim before it.
    if (!out.send(claim(id, 1, last, introducer))) return;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!lastAnswered && std::chrono::steady_clock::now() < end) drain(1s);
    std::printf("flooded %llu refused\n", static_cast<unsigned long long>(refused));
    std::fflush(stdout);
    for (;;) drain(1s);
}

class HandleForgeryTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        service = world.spawnRegistered(CAMRES_TRANSPORT_PEER_PATH, {"serve", "forge"});
        ASSERT_NE(service, nullptr);
        path = socketOf(service->pid());
        ASSERT_FALSE(path.empty());
        binder = ::android::hardware::getOrCreateCachedBinder(
                ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, "forge", false, false)
                        .get());
        ASSERT_NE(binder, nullptr);
        // A witness this process was handed: its id is the one a forger knows.
        Parcel request, reply;
        request.writeInt32(42);
        ASSERT_EQ(binder->transact(kMakeWitness, request, &reply), OK);
        ASSERT_EQ(reply.readStrongBinder(&witness), OK);
        ASSERT_NE(witness->remoteBinder(), nullptr);
        witnessId = witness->remoteBinder()->handle();
        // This process's own transport name (its only socket so far): the
        // peer the service knows as the witness's holder.
        holderName = socketOf(getpid()).substr(testRuntimeDir().size() + 1);
        ASSERT_FALSE(holderName.empty());
    }
    void TearDown() override {
        witness.clear();
        binder.clear();
        ProcessFixture::TearDown();
    }

    int32_t witnessCalls() {
        Parcel request, reply;
        int32_t calls = -1;
        if (witness->transact(kWitnessCalls, request, &reply) != OK || reply.readInt32(&calls) != OK) return -1;
        return calls;
    }

    Child* service = nullptr;
    std::string path;
    sp<IBinder> binder;
    sp<IBinder> witness;
    uint64_t witnessId = 0;
    std::string holderName;
};

TEST_F(HandleForgeryTest, ACallOnAnIdThatWasNeverHandedOverFailsAndReachesNothing) {
    // Another process (a peer of its own name) that was handed nothing.
    RawSocket forger(path);
    ASSERT_TRUE(forger.connected);
    ASSERT_TRUE(forger.send(hello(ourName("f0f0f0f0f0f0f0f0"))));
    for (uint64_t target : {witnessId, witnessId + 1, uint64_t{1}, uint64_t{2}}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(forger.send(transaction(target, kWitnessId)));
        std::optional<RawMessage> answer = forger.receive(kDeadline);
        ASSERT_TRUE(answer.has_value()) << "no reply";
        ASSERT_EQ(answer->type, kWireReply);
        int32_t status = 0;
        ASSERT_GE(answer->payload.size(), sizeof(status));
        std::memcpy(&status, answer->payload.data(), sizeof(status));
        EXPECT_EQ(status, DEAD_OBJECT);
    }
    EXPECT_EQ(witnessCalls(), 0) << "the object was reached through a forged id";

    // The holder itself still reaches it, as before.
    Parcel request, reply;
    ASSERT_EQ(witness->transact(kWitnessId, request, &reply), OK);
    int32_t id = 0;
    ASSERT_EQ(reply.readInt32(&id), OK);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(witnessCalls(), 1);
}

TEST_F(HandleForgeryTest, AClaimOfAnIdThatWasNeverGrantedIsRefusedAndCountsNothing) {
    // The forger listens like a process, so that the service can answer it.
    const std::string name = ourName("a1a1a1a1a1a1a1a1");
    RawListener inbox(name);
    ASSERT_TRUE(inbox.listening());
    RawSocket forger(path);
    ASSERT_TRUE(forger.connected);
    ASSERT_TRUE(forger.send(hello(name, 2)));

    // Claims naming an introducer that holds nothing: refused after a short wait.
    for (const std::string& introducer : {name, std::string("p1-0000000000000000"), ourName("b2b2b2b2b2b2b2b2")}) {
        SCOPED_TRACE(introducer);
        Bytes claim;
        put(&claim, witnessId);
        put(&claim, uint64_t{0x1234});  // a grant token nobody issued
        put(&claim, uint64_t{77});      // reply token
        putName(&claim, introducer);
        ASSERT_TRUE(forger.send(frame(kWireClaim, claim)));
    }
    std::unique_ptr<RawSocket> back = inbox.accept(kDeadline);
    ASSERT_NE(back, nullptr) << "the service never answered the claims";
    std::optional<RawMessage> first = back->receive(kDeadline);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, kWireHello);
    for (int i = 0; i < 3; ++i) {
        std::optional<RawMessage> done = back->receive(kDeadline);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(done->type, kWireClaimDone);
        ASSERT_EQ(done->payload.size(), 9u);
        uint64_t token = 0;
        std::memcpy(&token, done->payload.data(), sizeof(token));
        EXPECT_EQ(token, 77u);
        EXPECT_EQ(done->payload[8], 0) << "a claim without a grant was honoured";
    }

    // A claim naming the real holder as introducer, with a token the holder
    // never issued, waits for a grant that never comes, and counts nothing:
    // the witness dies with its one real holder's reference while the
    // forger's connections stay open.
    Bytes claim;
    put(&claim, witnessId);
    put(&claim, uint64_t{0x5678});
    put(&claim, uint64_t{78});
    putName(&claim, holderName);
    ASSERT_TRUE(forger.send(frame(kWireClaim, claim)));
    witness.clear();
    EXPECT_TRUE(service->waitForLine("witness-gone 42")) << "a forged claim kept the object alive";
}

TEST_F(HandleForgeryTest, AFloodOfVouchedClaimsFromOneProcessRefusesNobodyElse) {
    // Another process, handed nothing, knows the witness's id (leaked) and
    // names its real holder as introducer: every claim is vouched for and
    // would wait for its grant for as long as a grant may take.
    constexpr uint64_t kFlood = 200000;
    const std::string owner = path;
    const uint64_t id = witnessId;
    const std::string introducer = holderName;
    ForkedChild flooder([&] { floodClaims(owner, id, introducer, kFlood); });
    const std::string said = flooder.readUntil(" refused\n", 110s);
    unsigned long long refused = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "flooded %llu refused", &refused), 1) << said;
    // The flooder's share is small beside the flood: most of it went at once.
    EXPECT_GE(refused, kFlood / 2) << "the owner kept what one process sent";

    // A new client gets the service from the manager (which passes the
    // owner's object on to it) and calls it, sooner than a claim would wait.
    Child* client = world.spawn(CAMRES_TRANSPORT_PEER_PATH, {"hammer", "forge", "1", "20"});
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->waitForLine("hammer-done", kDeadline)) << "a new client was refused the service";

    // And this process still passes the witness on to a third process, which
    // can call it.
    Child* relay = world.spawnRegistered(CAMRES_TRANSPORT_PEER_PATH, {"serve", "relay"});
    ASSERT_NE(relay, nullptr);
    sp<IBinder> relayBinder = world.binderOf("relay");
    ASSERT_NE(relayBinder, nullptr);
    Parcel request, reply;
    request.writeStrongBinder(witness);
    request.writeInt32(0);
    ASSERT_EQ(relayBinder->transact(kCallBack, request, &reply), OK);
    int32_t answer = 0;
    ASSERT_EQ(reply.readInt32(&answer), OK);
    EXPECT_EQ(answer, 42) << "the passed-on witness did not answer";
    EXPECT_EQ(witnessCalls(), 1);
}

}  // namespace
}  // namespace camres::transport_test
