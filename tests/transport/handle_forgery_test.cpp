// A process can reach only the objects it was handed: a peer that knows (or
// guesses) the id of another process's object can neither call it nor claim
// a handle to it.

#include <unistd.h>

#include <cstring>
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

}  // namespace
}  // namespace camres::transport_test
