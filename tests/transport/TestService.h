#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

// A test interface built from IBase alone, served by transport_peer: its
// methods are raw transaction codes on the service's binder, so that tests
// exercise the transport with nothing above the platform.
namespace camres::transport_test {

// "camres.test@1.0::ITestService"
extern const char* const kTestServiceDescriptor;

// Transaction codes of the test interface. Requests and replies carry raw
// parcel items, listed per code.
enum TestCode : uint32_t {
    kEcho = 1,             // buffer -> the same buffer
    kCaller = 2,           // -> int32 calling pid, uint32 calling uid
    kBlock = 3,            // prints "in-call", never replies (the test kills the server)
    kCallBack = 4,         // binder cb, int32 x -> int32: cb's answer to kCallbackCode with x
    kMakeWitness = 5,      // int32 id -> binder of a new object; prints "witness-gone <id>" when it dies
    kWriteFd = 6,          // fd -> (writes "hello\n" into it)
    kSendBack = 7,         // binder -> the same binder
    kFailNoReply = 8,      // returns PERMISSION_DENIED without replying
    kOkNoReply = 9,        // writes int32 7, returns OK without calling the reply callback
    kBigReply = 10,        // -> a buffer of 2 MiB
    kRendezvous = 11,      // int32 n -> bool: n calls were inside at once (waits for them); prints
                           // "rendezvous-in" on entry
    kOnewayHold = 12,      // one-way: prints "oneway-in", waits until kOnewayRelease
    kOnewayRelease = 13,   // releases kOnewayHold
    kHoldObject = 14,      // binder -> keeps it; prints "held"
    kDropObject = 15,      // drops what kHoldObject kept; prints "dropped"
    kOnewayNote = 16,      // one-way: int32 sender, int32 seq[, buffer] -> recorded in order of running
    kOnewayLog = 17,       // int32 m -> (once m notes ran, or after 20 s) bool some notes ran at once,
                           //    int32 n, n x (int32 sender, int32 seq)
    kRelay = 18,           // int32 n, n binders: calls kRelay on the first with the rest (none: nothing);
                           // -> the callee's answer plus int32 pid, int32 tid of this handler's thread
    kExhaustFds = 19,      // opens descriptors until none is left -> int32 how many it holds
    kFreeFds = 20,         // closes what kExhaustFds opened
    kOnewayPingBack = 21,  // one-way: binder cb -> calls cb's kCallbackCode one-way, in its turn among the
                           // one-way calls to this object
    kReplyThenCount = 22,  // buffer -> the same buffer, sent at once; the handler then prints
                           // "counted <calls> <inFlight>" of this code, as its own process counts them
};

// Codes of a witness (kMakeWitness): its id; how often its id was asked for.
constexpr uint32_t kWitnessId = 1;
constexpr uint32_t kWitnessCalls = 2;

// The code a kCallBack request calls on the client's object: int32 x ->
// int32 answer.
constexpr uint32_t kCallbackCode = 1;

// The service object of the test interface: answers the base queries with
// its own chain ("camres.test@1.0::ITestService", IBase).
//
// Thread rule: any thread. Lifetime rule: reference counted.
struct TestService : public ::android::hidl::base::V1_0::IBase {
    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb cb) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override;
};

// Answers kRelay (see the code): passes the rest of the path on, then adds
// this process's pid and the calling thread's tid to the answer.
::android::status_t answerRelay(const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply);
// The (pid, tid) pairs of a kRelay answer, innermost first.
std::vector<std::pair<int32_t, int32_t>> readRelayTrail(const ::android::hardware::Parcel& reply);

// Enters the stub constructor of the test interface (a BnHwBase, no codes of
// its own) into the runtime's map, so that TestService objects can be sent.
// `makeStub` overrides the stub; null uses the plain base stub.
using StubFactory = ::android::sp<::android::hardware::IBinder> (*)(const ::android::sp<TestService>&);
void registerTestStub(StubFactory makeStub = nullptr);

}  // namespace camres::transport_test
