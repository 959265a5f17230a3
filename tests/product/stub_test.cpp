// The 1.6 stub: construction, dispatch, the code-17 handler, its own base
// queries and leaving the stub cache.

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>

#include "FakeRemoteBinder.h"
#include "ProductFakes.h"
#include "TraceRecorder.h"

namespace {

using namespace camres::product_testing;
using ::android::BAD_TYPE;
using ::android::OK;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_ERROR;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::DebugInfo;
using ::camres::testing::FakeRemoteBinder;
using ::camres::testing::TraceRecorder;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BpHwHwDceService;
using Stub = V1_6::BnHwHwCameraResourceService;
namespace base = ::android::hidl::base::V1_0;
namespace details = ::android::hardware::details;

// TraceRecorder's begins() takes this name but ends() takes none, so ends are only counted and
// can't be tied to a section. The reply test therefore also checks the total number of events.
constexpr const char* kServerTrace = "HIDL::IHwCameraResourceService::getDceService::server";

// Copies from the start of the buffer through dataSize(), whatever the read position, so two
// parcels can be compared byte for byte even after one has been read.
std::vector<uint8_t> bytesOf(const Parcel& p) { return std::vector<uint8_t>(p.data(), p.data() + p.dataSize()); }

// Returns the pointer it was given, so a call can write the token and pass the parcel on in one
// expression. A null token writes nothing, which leaves a fresh parcel empty and stands for a
// request without a token.
Parcel* requestWith(Parcel* p, const char* token) {
    if (token != nullptr) {
        EXPECT_EQ(p->writeInterfaceToken(token), OK);
    }
    return p;
}

// Counts reply-callback calls.
struct CallbackProbe {
    int calls = 0;
    // The returned callback holds a bare pointer to this probe, so the probe has to outlive the
    // call it is passed to. The tests declare it as a local before the call for that reason.
    IBinder::TransactCallback callback() {
        return [this](Parcel&) { ++calls; };
    }
};

class StubTest : public ::testing::Test {
  protected:
    // The hooks capture locals of the test body by reference, and those are gone once the body
    // returns. Clearing the hook here keeps a later transaction, in this test or the next, from
    // calling into them.
    void TearDown() override { base::testing::setBaseTransactHook(nullptr); }

    // Declared before the stub because the stub's initializer uses it; members are initialized in
    // declaration order.
    sp<TestService16> impl = new TestService16;
    sp<Stub> stub = new Stub(impl);
};

// ==== Construction ===========================================================

TEST_F(StubTest, TakesTheSettingsOnRecordForItsImplementation) {
    sp<TestService16> configured = new TestService16;
    ASSERT_TRUE(::android::hardware::setMinSchedulerPolicy(configured, 2, -7));
    ASSERT_TRUE(::android::hardware::setRequestingSid(configured, true));
    // Both settings go on record before this construction, so the checks show what the constructor
    // picks up. They say nothing about a setting changed afterwards.
    sp<Stub> configuredStub = new Stub(configured);
    EXPECT_EQ(configuredStub->getMinSchedulingPolicy(), 2);
    EXPECT_EQ(configuredStub->getMinSchedulingPriority(), -7);
    EXPECT_TRUE(configuredStub->isRequestingSid());

    // Nothing on record: the defaults.
    EXPECT_EQ(stub->getMinSchedulingPolicy(), 0);
    EXPECT_EQ(stub->getMinSchedulingPriority(), 0);
    EXPECT_FALSE(stub->isRequestingSid());

    EXPECT_EQ(stub->getImpl().get(), static_cast<IBase*>(impl.get()));
    EXPECT_EQ(stub->instrumentationPackage(), "vendor.tavro.hardware.camera.camResource@1.6");
    EXPECT_EQ(stub->instrumentationInterface(), "IHwCameraResourceService");
    EXPECT_TRUE(stub->checkSubclass(IBase::descriptor));
}

// Two references (its own and the base stub's) keep the implementation
// alive for exactly the stub's life.
TEST_F(StubTest, HoldsItsImplementationForItsLife) {
    // Three is the fixture's own reference plus the stub's two. The fixture holds the one strong
    // reference to the stub, so clear() destroys it on the spot and the count drops to 1.
    EXPECT_EQ(impl->getStrongCount(), 3);
    stub.clear();
    EXPECT_EQ(impl->getStrongCount(), 1);
}

// ==== Dispatch ===============================================================

// A handler's UNEXPECTED_NULL becomes an EX_NULL_POINTER record after what
// the reply already held, and the write's own result is returned; every
// other handler result passes unchanged with nothing appended. The handlers
// are the earlier versions' own: a stub whose implementation is missing
// makes them answer UNEXPECTED_NULL, as the base stub's handlers do.
TEST_F(StubTest, UnexpectedNullFromAHandlerBecomesANullPointerRecord) {
    sp<Stub> bare = new Stub(nullptr);
    // kAppended expects the exception record behind the prefilled bytes, kUnchanged expects
    // exactly the prefilled bytes, and kServed expects a longer reply and one callback.
    enum class Outcome { kAppended, kUnchanged, kServed };
    struct Case {
        const char* name;
        // A raw pointer: bare and the fixture's stub hold the objects while the loop runs.
        Stub* target;
        uint32_t code;
        const char* token;
        bool fillReply;  // leaves no room for the record
        // For a kAppended row this is only what the handler returns inside the stub. The value
        // compared with onTransact's result is that of writing the record.
        status_t handlerResult;
        Outcome outcome;
    };
    const char* const v10 = V1_0::IHwCameraResourceService::descriptor;
    // The token picks the path through the handler. Code 7 accepts the 1.0 descriptor but answers
    // BAD_TYPE to the 1.6 one, since the inherited handler checks its own version's name. Code 1
    // with the right token and nothing after it fails on reading its argument.
    const Case cases[] = {
            {"UNEXPECTED_NULL", bare.get(), 7, v10, false, UNEXPECTED_NULL, Outcome::kAppended},
            {"UNEXPECTED_NULL with a full reply", bare.get(), 7, v10, true, UNEXPECTED_NULL, Outcome::kAppended},
            {"BAD_TYPE", stub.get(), 7, V1_6::IHwCameraResourceService::descriptor, false, BAD_TYPE,
             Outcome::kUnchanged},
            {"NOT_ENOUGH_DATA: argument missing", stub.get(), 1, v10, false, ::android::NOT_ENOUGH_DATA,
             Outcome::kUnchanged},
            {"OK", stub.get(), 7, v10, false, OK, Outcome::kServed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the reply holds before the handler runs: a marker, or enough
        // to fill it.
        auto prefill = [&](Parcel* p) {
            // The filler stops 4 bytes short of kMaxDataSize, and the last check of the loop
            // requires that the record does not fit in what is left.
            if (c.fillReply) {
                std::vector<uint8_t> filler(Parcel::kMaxDataSize - 4, 0xab);
                // An ASSERT inside the lambda returns from the lambda only, so a failed prefill is
                // reported but the case still runs on.
                ASSERT_EQ(p->writeBuffer(filler.data(), filler.size()), OK);
            } else {
                ASSERT_EQ(p->writeInt32(0x5a5a), OK);
            }
        };
        // The expected reply is built with the same prefill and the same writeToParcel call the
        // stub is meant to make. That way it also matches when the write fails, including whatever
        // bytes a failed write leaves behind.
        Parcel expected;
        prefill(&expected);
        status_t expectedResult = c.handlerResult;
        if (c.outcome == Outcome::kAppended) {
            expectedResult =
                    ::android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER), &expected);
        }

        Parcel request;
        Parcel reply;
        prefill(&reply);
        CallbackProbe probe;
        EXPECT_EQ(c.target->onTransact(c.code, *requestWith(&request, c.token), &reply, 0, probe.callback()),
                  expectedResult);
        // A served reply carries the handler's own output, which the expected parcel does not
        // model, so only growth past the prefill is checked and the byte comparison below is
        // skipped.
        if (c.outcome == Outcome::kServed) {
            EXPECT_EQ(probe.calls, 1) << "a served call replies once";
            EXPECT_GT(reply.dataSize(), expected.dataSize()) << "the handler's status and result follow";
            continue;
        }
        EXPECT_TRUE(bytesOf(reply) == bytesOf(expected));
        EXPECT_EQ(probe.calls, 0) << "neither a refused call nor post-processing replies";
        if (c.outcome == Outcome::kAppended && !c.fillReply) {
            EXPECT_EQ(expectedResult, OK);
            // Skips the 4-byte marker that the prefill wrote, so reading starts at the appended
            // record. No bytes left after it means the record was written once and nothing
            // follows.
            reply.setDataPosition(4);
            Status st;
            ASSERT_EQ(::android::hardware::readFromParcel(&st, reply), OK);
            EXPECT_EQ(st.exceptionCode(), Status::EX_NULL_POINTER);
            EXPECT_EQ(reply.dataAvail(), 0u);
        }
        if (c.fillReply) {
            EXPECT_NE(expectedResult, OK);
        }
    }
}

// Everything outside 1..17 is the base's: the code and the flags reach it
// unchanged and its result comes back untouched, UNEXPECTED_NULL included.
TEST_F(StubTest, OtherCodesReachTheBaseWithTheirFlagsAndResult) {
    struct Seen {
        uint32_t code;
        uint32_t flags;
    };
    std::vector<Seen> seen;
    // A status returned from the hook answers the transaction in place of the base, while nullopt
    // lets the base go on. UNEXPECTED_NULL is the telling choice: it is the result the stub turns
    // into a record for its own codes, so a conversion applied here too would show up in the
    // reply.
    base::testing::setBaseTransactHook([&](uint32_t code, uint32_t flags) -> std::optional<status_t> {
        seen.push_back({code, flags});
        return UNEXPECTED_NULL;
    });
    // 0 and 18 sit directly on either side of the stub's own range, and 0xffffffff is the largest
    // code a uint32_t can hold, so an off-by-one or signed range check would show.
    const uint32_t codes[] = {0, 18, 0x00ffffff, base::kPingTransaction, base::kInterfaceChainTransaction, 0xffffffff};
    // The last set has another bit beside the one-way flag, so a stub that forwarded only the
    // one-way bit would be caught.
    const uint32_t flagSets[] = {0, IBinder::FLAG_ONEWAY, 0x10 | IBinder::FLAG_ONEWAY};
    for (uint32_t code : codes) {
        for (uint32_t flags : flagSets) {
            SCOPED_TRACE(::testing::Message() << "code " << code << " flags " << flags);
            // One hook serves all 18 combinations of code and flags. Emptying the record first
            // makes the size check mean one base call for this combination, and it makes seen[0]
            // the current one.
            seen.clear();
            Parcel request;
            Parcel reply;
            CallbackProbe probe;
            EXPECT_EQ(
                    stub->onTransact(code, *requestWith(&request, IBase::descriptor), &reply, flags, probe.callback()),
                    UNEXPECTED_NULL);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].code, code);
            EXPECT_EQ(seen[0].flags, flags);
            EXPECT_EQ(reply.dataSize(), 0u) << "no EX_NULL_POINTER record on the base path";
            EXPECT_EQ(probe.calls, 0);
        }
    }
}

TEST_F(StubTest, BaseCodesAreAnsweredByTheBase) {
    std::vector<uint32_t> seen;
    // This hook only notes the code and then lets the base answer, so the test sees both that the
    // base was reached and what it really replied.
    base::testing::setBaseTransactHook([&](uint32_t code, uint32_t) -> std::optional<status_t> {
        seen.push_back(code);
        return std::nullopt;
    });
    Parcel request;
    Parcel reply;
    CallbackProbe probe;
    EXPECT_EQ(stub->onTransact(base::kInterfaceDescriptorTransaction, *requestWith(&request, IBase::descriptor), &reply,
                               0, probe.callback()),
              OK);
    EXPECT_EQ(seen, std::vector<uint32_t>{base::kInterfaceDescriptorTransaction});
    EXPECT_EQ(probe.calls, 1);
    // Reading has to start from the beginning and follow the order of writing: the status first,
    // then the string. The request carried the IBase token, yet the name that comes back is the
    // 1.6 interface's.
    reply.setDataPosition(0);
    Status s;
    ASSERT_EQ(::android::hardware::readFromParcel(&s, reply), OK);
    EXPECT_TRUE(s.isOk());
    std::string descriptor;
    ASSERT_EQ(reply.readString(&descriptor), OK);
    EXPECT_EQ(descriptor, V1_6::IHwCameraResourceService::descriptor);
}

// Code 17 is this library's and never reaches the base; a one-way flag
// changes nothing.
TEST_F(StubTest, CodeSeventeenWithTheOneWayFlagRunsAsATwoWayCall) {
    int baseCalls = 0;
    base::testing::setBaseTransactHook([&](uint32_t, uint32_t) -> std::optional<status_t> {
        ++baseCalls;
        return std::nullopt;
    });
    sp<TestDce> dce = new TestDce;
    impl->setDce(dce);
    // Both rounds expect the same result, a callback and a full reply, so a handler that skipped
    // the reply for one-way calls would fail the second round.
    for (uint32_t flags : {0u, static_cast<uint32_t>(IBinder::FLAG_ONEWAY)}) {
        SCOPED_TRACE(flags);
        Parcel request;
        Parcel reply;
        CallbackProbe probe;
        EXPECT_EQ(stub->onTransact(17, *requestWith(&request, V1_6::IHwCameraResourceService::descriptor), &reply,
                                   flags, probe.callback()),
                  OK);
        EXPECT_EQ(probe.calls, 1);
        reply.setDataPosition(0);
        Status s;
        ASSERT_EQ(::android::hardware::readFromParcel(&s, reply), OK);
        EXPECT_TRUE(s.isOk());
        sp<IBinder> binder;
        ASSERT_EQ(reply.readNullableStrongBinder(&binder), OK);
        // The reply must hold the very binder the cache gives for this object, not a second stub
        // made for the call.
        EXPECT_EQ(binder, ::android::hardware::getOrCreateCachedBinder(dce.get()));
    }
    EXPECT_EQ(baseCalls, 0);
}

// ==== getDceService handler ==================================================

TEST_F(StubTest, WrongTokenIsRefusedWithAnEmptyReplyAndNoTrace) {
    // The older versions' names are refused although 1.6 extends them. The fourth token is the 1.6
    // name without its last letter, which would slip through a comparison that accepted a prefix.
    const char* const tokens[] = {V1_5::IHwCameraResourceService::descriptor,
                                  V1_0::IHwCameraResourceService::descriptor, IBase::descriptor,
                                  "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceServic", nullptr};
    for (const char* token : tokens) {
        SCOPED_TRACE(token != nullptr ? token : "no token");
        // Through the dispatch and straight into the handler.
        for (bool direct : {false, true}) {
            SCOPED_TRACE(direct ? "handler" : "onTransact");
            TraceRecorder trace;
            Parcel request;
            Parcel reply;
            CallbackProbe probe;
            requestWith(&request, token);
            // Calling the handler directly skips the choice by code, so an equal result on both
            // paths shows that the token check belongs to the handler itself.
            const status_t result = direct ? Stub::_hidl_getDceService(stub.get(), request, &reply, probe.callback())
                                           : stub->onTransact(17, request, &reply, 0, probe.callback());
            EXPECT_EQ(result, BAD_TYPE);
            EXPECT_EQ(reply.dataSize(), 0u);
            EXPECT_EQ(probe.calls, 0);
            EXPECT_TRUE(trace.events().empty());
            // The counter is not reset between rounds, so zero here covers the current round and
            // those before it: a refused request does not reach the implementation.
            EXPECT_EQ(impl->dceCalls.load(), 0);
        }
    }
}

// One row per kind of handle the implementation can give back.
TEST_F(StubTest, ReplyHoldsAnOkRecordAndTheBinderOfTheHandle) {
    sp<TestDce> local = new TestDce;
    sp<FakeRemoteBinder> otherProcess = new FakeRemoteBinder;
    // The proxy wraps otherProcess, which is kept in its own variable so that the table can name
    // the exact binder expected in the reply.
    sp<IHwDceService> remoteDce = new BpHwHwDceService(otherProcess);
    struct Case {
        const char* name;
        sp<IHwDceService> handle;
        bool extraData;
        status_t result;
        // The binder expected after the ok record; unset: no binder at all.
        std::function<sp<IBinder>()> binder;
    };
    const Case cases[] = {
            {"null handle", nullptr, false, OK, [] { return sp<IBinder>(); }},
            {"in-process handle", local, false, OK,
             [&] { return ::android::hardware::getOrCreateCachedBinder(local.get()); }},
            {"extra data after the token", local, true, OK,
             [&] { return ::android::hardware::getOrCreateCachedBinder(local.get()); }},
            {"proxy of a remote handle", remoteDce, false, OK, [&] { return sp<IBinder>(otherProcess); }},
            {"handle without a binder object", new UnregisteredDce, false, UNKNOWN_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        impl->setDce(c.handle);
        TraceRecorder trace;
        Parcel request;
        requestWith(&request, V1_6::IHwCameraResourceService::descriptor);
        // The extra integer stands behind the token in a method without arguments. The expected
        // result is still OK, so trailing request data is ignored.
        if (c.extraData) request.writeInt32(99);
        Parcel reply;
        CallbackProbe probe;
        EXPECT_EQ(stub->onTransact(17, request, &reply, 0, probe.callback()), c.result);
        // With UNKNOWN_ERROR the callback must not run, although the reply already holds an ok
        // record, as the reads below show. The status is thus written before the binder is looked
        // up.
        EXPECT_EQ(probe.calls, c.result == OK ? 1 : 0);

        reply.setDataPosition(0);
        Status s;
        ASSERT_EQ(::android::hardware::readFromParcel(&s, reply), OK);
        EXPECT_TRUE(s.isOk());
        // For the null handle a null binder is read back with an OK status, so null travels as a
        // value. The row without a function skips this read, and the check below then proves that
        // the reply ends after the status.
        if (c.binder) {
            sp<IBinder> binder;
            ASSERT_EQ(reply.readNullableStrongBinder(&binder), OK);
            EXPECT_EQ(binder, c.binder());
        }
        EXPECT_EQ(reply.dataAvail(), 0u) << "nothing else in the reply";
        // One server section per accepted request, whatever the outcome.
        EXPECT_EQ(trace.begins(kServerTrace), 1u);
        EXPECT_EQ(trace.ends(), 1u);
        EXPECT_EQ(trace.events().size(), 2u);
    }
}

// The handed-over reply must still name a live object: the handle is held
// until after the callback. A proxy handle shows it, since the reply keeps
// only its remote binder, not the proxy.
TEST_F(StubTest, HandleOutlivesTheCallback) {
    sp<IHwDceService> proxyDce = new BpHwHwDceService(new FakeRemoteBinder);
    // The weak reference is taken while the proxy is still held here. After the local one is
    // cleared, the implementation is what keeps the proxy alive until the call.
    wp<IHwDceService> weak = proxyDce;
    impl->setDce(proxyDce);
    proxyDce.clear();
    bool aliveInCallback = false;
    Parcel request;
    Parcel reply;
    EXPECT_EQ(stub->onTransact(17, *requestWith(&request, V1_6::IHwCameraResourceService::descriptor), &reply, 0,
                               [&](Parcel&) {
                                   // Drops the implementation's reference in the middle of the
                                   // callback. If promote() still succeeds after this, the handler
                                   // itself must be holding the handle.
                                   impl->setDce(nullptr);
                                   aliveInCallback = weak.promote() != nullptr;
                               }),
              OK);
    EXPECT_TRUE(aliveInCallback);
    EXPECT_EQ(weak.promote(), nullptr) << "and released once the handler is done";
}

// An implementation that relays to another process may fail; the failure
// goes back to the client as the reply's status record.
TEST_F(StubTest, FailedImplementationReturnIsRepliedNotFatal) {
    // The two failures fill different fields, a transport error in transactionError and an
    // exception with its message, so comparing all three fields shows that neither kind is
    // flattened into the other.
    const Status failures[] = {Status::fromStatusT(::android::DEAD_OBJECT),
                               Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "dce offline")};
    for (const Status& failure : failures) {
        SCOPED_TRACE(failure.description());
        impl->setFailure(failure);
        TraceRecorder trace;
        Parcel request;
        Parcel reply;
        CallbackProbe probe;
        EXPECT_EQ(stub->onTransact(17, *requestWith(&request, V1_6::IHwCameraResourceService::descriptor), &reply, 0,
                                   probe.callback()),
                  OK);
        EXPECT_EQ(probe.calls, 1);
        reply.setDataPosition(0);
        Status s;
        ASSERT_EQ(::android::hardware::readFromParcel(&s, reply), OK);
        EXPECT_EQ(s.exceptionCode(), failure.exceptionCode());
        EXPECT_EQ(s.transactionError(), failure.transactionError());
        EXPECT_EQ(s.exceptionMessage(), failure.exceptionMessage());
        // No binder follows a failed status, so a client has to stop reading once it sees one.
        EXPECT_EQ(reply.dataAvail(), 0u);
        EXPECT_EQ(trace.begins(kServerTrace), 1u);
        EXPECT_EQ(trace.ends(), 1u);
    }
}

// The section covers the implementation call: begin and end each read the
// mask themselves, and the tag off means no section at all.
TEST_F(StubTest, ServerTraceBeginAndEndEachReadTheMask) {
    struct Case {
        const char* name;
        uint64_t before;
        // The tag mask set from inside the implementation, between the section's begin and its
        // end. With the tag on before and off during, the begin is recorded and the end is not:
        // begins 1, ends 0.
        uint64_t during;
        size_t begins;
        size_t ends;
    };
    const Case cases[] = {
            {"tag on throughout", ATRACE_TAG_HAL, ATRACE_TAG_HAL, 1, 1},
            {"tag off throughout", 0, 0, 0, 0},
            {"tag goes away in the implementation", ATRACE_TAG_HAL, 0, 1, 0},
            {"tag comes on in the implementation", 0, ATRACE_TAG_HAL, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder trace(c.before);
        // 99 matches no expected count, so the check after the call fails if the implementation
        // was not reached.
        size_t beginsSeenByImpl = 99;
        impl->setOnGetDce([&] {
            // Counted before the mask changes: a begin seen here must have been recorded ahead of
            // the implementation call.
            beginsSeenByImpl = trace.begins(kServerTrace);
            trace.setTags(c.during);
        });
        Parcel request;
        Parcel reply;
        EXPECT_EQ(stub->onTransact(17, *requestWith(&request, V1_6::IHwCameraResourceService::descriptor), &reply, 0,
                                   [](Parcel&) {}),
                  OK);
        EXPECT_EQ(beginsSeenByImpl, c.begins) << "the section is open around the implementation call";
        EXPECT_EQ(trace.begins(kServerTrace), c.begins);
        EXPECT_EQ(trace.ends(), c.ends);
        // The hook refers to locals of this iteration, the recorder among them, so it has to go
        // before they do.
        impl->setOnGetDce(nullptr);
    }
}

TEST_F(StubTest, EmptyReplyCallbackIsSkipped) {
    Parcel request;
    Parcel reply;
    // Calling an empty std::function throws, so the handler has to test the callback before using
    // it. The reply is still written in full, and only the notification is left out.
    EXPECT_EQ(Stub::_hidl_getDceService(stub.get(), *requestWith(&request, V1_6::IHwCameraResourceService::descriptor),
                                        &reply, nullptr),
              OK);
    EXPECT_GT(reply.dataSize(), 0u);
}

// ==== Own base queries =======================================================

TEST_F(StubTest, DebugInfoShowsPidAndAddressOnlyWhenDebuggable) {
    for (bool debuggable : {false, true}) {
        SCOPED_TRACE(debuggable);
        details::setDebuggable(debuggable);
        int calls = 0;
        DebugInfo info;
        // Start values that differ from the -1 and 0 expected when not debuggable, so a callback
        // that delivered an untouched structure would be noticed.
        info.pid = 1;
        info.ptr = 1;
        EXPECT_TRUE(stub->getDebugInfo([&](const DebugInfo& i) {
                            ++calls;
                            info = i;
                        }).isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(info.pid, debuggable ? static_cast<int32_t>(::getpid()) : -1);
        // The address reported is the stub's own, not the implementation's.
        EXPECT_EQ(info.ptr, debuggable ? reinterpret_cast<uint64_t>(stub.get()) : 0u);
        EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    }
    // The setting is shared by the whole process, so it is put back for the tests that follow.
    details::setDebuggable(false);
    EXPECT_TRUE(stub->getDebugInfo(nullptr).isOk());
    EXPECT_TRUE(stub->ping().isOk());
}

// ==== Leaving the stub cache =================================================

TEST(StubCacheTest, DestroyedStubRemovesOnlyItsOwnEntry) {
    sp<TestService16> impl = new TestService16;
    // Entries are keyed by the implementation's IBase address, so impl has to stay alive
    // throughout the test for the key to keep meaning the same object.
    const IBase* key = impl.get();
    auto& cache = details::gBnMap;

    // The entry is its own: it goes.
    sp<Stub> first = new Stub(impl);
    // Entered by hand so that the test decides which stub the entry names. The entry is a weak
    // reference, so it does not stop clear() from destroying the stub.
    cache.set(key, wp<BHwBinder>(first.get()));
    first.clear();
    EXPECT_FALSE(cache.contains(key));

    // The entry meanwhile names a newer stub of the same implementation: it stays.
    sp<Stub> older = new Stub(impl);
    sp<Stub> newer = new Stub(impl);
    cache.set(key, wp<BHwBinder>(newer.get()));
    // Both stubs share the key, so a destructor that erased by key alone would throw out the newer
    // stub's entry. It has to check that the entry names itself.
    older.clear();
    ASSERT_TRUE(cache.contains(key));
    EXPECT_TRUE(cache.get(key) == wp<BHwBinder>(newer.get()));

    // A stub that was never cached removes nothing.
    const size_t entries = cache.size();
    sp<Stub> stranger = new Stub(new TestService16);
    stranger.clear();
    EXPECT_EQ(cache.size(), entries);
    EXPECT_TRUE(cache.get(key) == wp<BHwBinder>(newer.get()));

    newer.clear();
    EXPECT_FALSE(cache.contains(key));
}

// The registered constructor makes our stub, and the platform reuses it
// while it lives.
TEST(StubCacheTest, PlatformMakesAndReusesThisStub) {
    sp<TestService16> impl = new TestService16;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(impl.get());
    ASSERT_NE(binder, nullptr);
    EXPECT_NE(dynamic_cast<Stub*>(binder.get()), nullptr);
    // Reuse depends on the reference held in binder: the cache is weak, and without a strong
    // reference elsewhere the first stub would already be gone.
    EXPECT_EQ(::android::hardware::getOrCreateCachedBinder(impl.get()), binder);
    const IBase* key = impl.get();
    EXPECT_TRUE(details::gBnMap.contains(key));
    // Drops the last strong reference, so the stub is destroyed here and its destructor takes the
    // entry out of the cache.
    binder.clear();
    EXPECT_FALSE(details::gBnMap.contains(key));
}

}  // namespace
