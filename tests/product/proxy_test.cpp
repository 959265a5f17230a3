// The 1.6 client proxy: the code-17 call it marshals itself, the forwarding
// of every other method, and its death-recipient adapters.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hwbinder/ProcessState.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BnHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BnHwHwORBService.h>

#include "FakeRemoteBinder.h"
#include "ProductFakes.h"
#include "TraceRecorder.h"

namespace {

using namespace camres::product_testing;
using ::android::DEAD_OBJECT;
using ::android::NAME_NOT_FOUND;
using ::android::OK;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::ProcessState;
using ::android::hidl::base::V1_0::DebugInfo;
using ::camres::testing::FakeRemoteBinder;
using ::camres::testing::TraceEvent;
using ::camres::testing::TraceRecorder;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BnHwHwDceService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BpHwHwDceService;
using ::vendor::tavro::hardware::camera::camResource::orbService::V1_0::BnHwHwORBService;
using Proxy = V1_6::BpHwHwCameraResourceService;
namespace base = ::android::hidl::base::V1_0;

// Section name the client side opens around the call. The tests count begins by this exact string,
// so a renamed section shows up as zero begins.
constexpr const char* kClientTrace = "HIDL::IHwCameraResourceService::getDceService::client";

// Copies the flat data out, so that a request can still be compared after the handler that saw it
// has returned. Binder objects are checked separately, through binders().
std::vector<uint8_t> bytesOf(const Parcel& p) { return std::vector<uint8_t>(p.data(), p.data() + p.dataSize()); }

// ==== getDceService on the wire ==============================================

TEST(ProxyGetDceServiceTest, RequestIsTheTokenAloneWithCodeSeventeenAndFlagsZero) {
    std::vector<uint8_t> request;
    // Starts at a value that cannot pass the check for 0 below, so the check also proves that the
    // handler ran and stored a count.
    size_t requestBinders = 99;
    sp<FakeRemoteBinder> remote =
            new FakeRemoteBinder([&](uint32_t, const Parcel& data, Parcel* reply, uint32_t) -> status_t {
                request = bytesOf(data);
                requestBinders = data.binders().size();
                ::android::hardware::writeToParcel(Status::ok(), reply);
                // A null binder behind an ok status is a complete answer. The call therefore
                // succeeds with a null handle and the test can look at the request alone.
                return reply->writeStrongBinder(nullptr);
            });
    sp<Proxy> proxy = new Proxy(remote);
    EXPECT_EQ(remote->transactionCount(), 0u) << "construction sends nothing";

    Return<sp<IHwDceService>> ret = proxy->getDceService();
    ASSERT_TRUE(ret.isOk()) << ret.description();
    EXPECT_EQ(static_cast<sp<IHwDceService>>(ret), nullptr);

    // The expected request is built with the platform's own token writer, not spelled out in
    // bytes, so the comparison holds whatever layout the token has. Anything the proxy wrote after
    // the token would make the request longer and fail it.
    Parcel expected;
    ASSERT_EQ(expected.writeInterfaceToken(V1_6::IHwCameraResourceService::descriptor), OK);
    EXPECT_EQ(request, bytesOf(expected));
    EXPECT_EQ(requestBinders, 0u);
    EXPECT_EQ(remote->transactionCount(), 1u);
    EXPECT_EQ(remote->lastCode(), 17u);
    // Flags of zero mean a two-way call in binder. A one-way call would bring back no reply to
    // read the service from.
    EXPECT_EQ(remote->lastFlags(), 0u);
}

// What the reply handler of one case does, and what the client must make of it.
struct ReplyCase {
    const char* name;
    // Fills the reply and returns the result of the transaction itself. An error here means the
    // transaction failed, whatever the reply holds.
    std::function<status_t(Parcel* reply)> reply;
    // Expected status, computed from the same bytes where the platform decides.
    std::function<Status()> expectedStatus;
    // Checks the handle of a good result.
    std::function<void(const sp<IHwDceService>&)> checkHandle;
};

// Finds out which error the platform's readers give for a certain reply by filling a local parcel
// and reading it in the order of the wire: status record first, then the binder. With afterStatus
// false only the status read counts. For an ok status followed by the integer 5 and afterStatus
// true, the status read passes and the result is that of the binder read.
status_t readErrorOf(const std::function<status_t(Parcel*)>& fill, bool afterStatus) {
    Parcel p;
    fill(&p);
    // Writing leaves the position behind the last item. Without going back to 0 the reads would
    // start at the end of the data and report an error for good replies too.
    p.setDataPosition(0);
    Status s;
    status_t err = ::android::hardware::readFromParcel(&s, p);
    // A status record that cannot be read ends the parse even when the binder was asked for, since
    // nothing behind it has a known place.
    if (!afterStatus || err != OK) return err;
    sp<IBinder> b;
    return p.readNullableStrongBinder(&b);
}

TEST(ProxyGetDceServiceTest, EveryReplyShapeFoldsIntoTheReturn) {
    // Kept in a pointer of its own, because the local stub case compares the returned handle with
    // this very object.
    sp<TestDce> localDce = new TestDce;
    sp<BnHwHwDceService> dceStub = new BnHwHwDceService(localDce);
    sp<BnHwHwORBService> orbStub = new BnHwHwORBService(new TestOrb);
    // Stands for a binder with no local object behind it, so the client has to wrap it in a proxy.
    sp<FakeRemoteBinder> otherProcess = new FakeRemoteBinder;
    const Status serverException = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "no dce here");

    // Puts an ok status record in front of what another writer adds. The writer is captured by
    // value because the returned lambda is stored in the table and runs long after okThen has
    // returned.
    auto okThen = [](std::function<status_t(Parcel*)> rest) {
        return [rest](Parcel* r) -> status_t {
            ::android::hardware::writeToParcel(Status::ok(), r);
            return rest(r);
        };
    };
    // This writer and the next have names because each is used twice: once as the remote's reply
    // and once by readErrorOf. Both sides then work on the same bytes.
    const std::function<status_t(Parcel*)> emptyReply = [](Parcel*) { return OK; };
    const std::function<status_t(Parcel*)> intInsteadOfBinder = okThen([](Parcel* r) { return r->writeInt32(5); });

    const ReplyCase cases[] = {
            {"dead remote", [](Parcel*) { return DEAD_OBJECT; }, [] { return Status::fromStatusT(DEAD_OBJECT); },
             nullptr},
            {"remote refuses the transaction", [](Parcel*) { return ::android::UNKNOWN_TRANSACTION; },
             [] { return Status::fromStatusT(::android::UNKNOWN_TRANSACTION); }, nullptr},
            {"reply without status record", emptyReply,
             [&] { return Status::fromStatusT(readErrorOf(emptyReply, false)); }, nullptr},
            // The item after the exception is not a binder: reading it would
            // turn the answer into a parcel error.
            {"server exception, junk after it",
             [&](Parcel* r) {
                 ::android::hardware::writeToParcel(serverException, r);
                 return r->writeInt32(5);
             },
             [&] { return serverException; }, nullptr},
            {"ok status, item is not a binder", intInsteadOfBinder,
             [&] { return Status::fromStatusT(readErrorOf(intInsteadOfBinder, true)); }, nullptr},
            {"ok status, truncated before the binder", okThen([](Parcel*) { return OK; }),
             [&] { return Status::fromStatusT(readErrorOf(okThen([](Parcel*) { return OK; }), true)); }, nullptr},
            {"ok status, null binder", okThen([](Parcel* r) { return r->writeStrongBinder(nullptr); }),
             [] { return Status::ok(); }, [](const sp<IHwDceService>& h) { EXPECT_EQ(h, nullptr); }},
            {"binder of another process", okThen([&](Parcel* r) { return r->writeStrongBinder(otherProcess); }),
             [] { return Status::ok(); },
             [&](const sp<IHwDceService>& h) {
                 // A fatal assertion inside this lambda leaves only the lambda. The trace checks
                 // at the end of the loop body still run for the case.
                 ASSERT_NE(h, nullptr);
                 EXPECT_TRUE(h->isRemote());
                 // Being remote is not enough: the handle must be the proxy class of the service,
                 // and the binder in it must be the one the reply carried, not another one.
                 auto* p = dynamic_cast<BpHwHwDceService*>(h.get());
                 ASSERT_NE(p, nullptr);
                 EXPECT_EQ(IInterface::asBinder(p), otherProcess);
             }},
            {"local stub of an IHwDceService", okThen([&](Parcel* r) { return r->writeStrongBinder(dceStub); }),
             [] { return Status::ok(); }, [&](const sp<IHwDceService>& h) { EXPECT_EQ(h.get(), localDce.get()); }},
            {"local stub of another interface", okThen([&](Parcel* r) { return r->writeStrongBinder(orbStub); }),
             [] { return Status::ok(); }, [](const sp<IHwDceService>& h) { EXPECT_EQ(h, nullptr); }},
    };

    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the call, so the counts at the end belong to one call
        // and can be compared with fixed numbers.
        TraceRecorder trace;
        sp<FakeRemoteBinder> remote =
                new FakeRemoteBinder([&](uint32_t, const Parcel&, Parcel* reply, uint32_t) { return c.reply(reply); });
        sp<Proxy> proxy = new Proxy(remote);

        Return<sp<IHwDceService>> ret = proxy->getDceService();
        // Worked out after the call, on parcels of its own where readErrorOf is used, so it
        // neither reaches the remote nor changes the result already held in ret.
        const Status expected = c.expectedStatus();
        const Status& got = ret.getStatus();
        EXPECT_EQ(got.exceptionCode(), expected.exceptionCode()) << got.description();
        // The exception code alone cannot tell transport failures apart: a dead remote and a
        // refused transaction both give EX_TRANSACTION_FAILED. The transaction error separates
        // DEAD_OBJECT from UNKNOWN_TRANSACTION.
        EXPECT_EQ(got.transactionError(), expected.transactionError()) << got.description();
        EXPECT_EQ(got.exceptionMessage(), expected.exceptionMessage());
        // An empty checkHandle marks a case that has to fail. A case with a checker has to
        // succeed, even when the handle it expects is null, as with the stub of another interface.
        if (c.checkHandle) {
            ASSERT_TRUE(ret.isOk());
            c.checkHandle(static_cast<sp<IHwDceService>>(ret));
        } else {
            EXPECT_FALSE(ret.isOk()) << "a failure must not look like success";
        }
        // One client section on every path, failures included.
        EXPECT_EQ(trace.begins(kClientTrace), 1u);
        EXPECT_EQ(trace.ends(), 1u);
        // One begin and one end make two, so no other event was recorded, whatever its name.
        EXPECT_EQ(trace.events().size(), 2u);
    }
}

TEST(ProxyGetDceServiceTest, NoTraceWithTheTagClear) {
    // With no tag set, neither the begin nor the end may be recorded, not even for a call that
    // fails.
    TraceRecorder trace(0);
    sp<FakeRemoteBinder> remote =
            new FakeRemoteBinder([](uint32_t, const Parcel&, Parcel*, uint32_t) { return DEAD_OBJECT; });
    sp<Proxy> proxy = new Proxy(remote);
    EXPECT_FALSE(proxy->getDceService().isOk());
    EXPECT_TRUE(trace.events().empty());
}

// The mask is read again for the end: a section whose tag went away in the
// middle is not ended, and one that came on is ended without a begin.
TEST(ProxyGetDceServiceTest, BeginAndEndEachReadTheMaskThemselves) {
    struct Case {
        const char* name;
        // Mask in force when the call starts, which decides the begin.
        uint64_t before;
        // Mask the handler sets while the transaction runs, which decides the end.
        uint64_t during;
        size_t begins;
        size_t ends;
    };
    // In the first case the begin sees the HAL tag, the handler clears the mask and the end is
    // left out: 1 and 0. The last case sets each bit except HAL's, so a test for a nonzero mask
    // instead of the HAL bit would record events and fail.
    const Case cases[] = {
            {"tag goes away mid-call", ATRACE_TAG_HAL, 0, 1, 0},
            {"tag comes on mid-call", 0, ATRACE_TAG_HAL, 0, 1},
            {"other tags only", ~static_cast<uint64_t>(ATRACE_TAG_HAL), ~static_cast<uint64_t>(ATRACE_TAG_HAL), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder trace(c.before);
        sp<FakeRemoteBinder> remote =
                new FakeRemoteBinder([&](uint32_t, const Parcel&, Parcel* reply, uint32_t) -> status_t {
                    // The handler runs inside the transaction, after the client's begin and before
                    // its end, so this is the point where a change of the mask falls between the
                    // two.
                    trace.setTags(c.during);
                    ::android::hardware::writeToParcel(Status::ok(), reply);
                    return reply->writeStrongBinder(nullptr);
                });
        sp<Proxy> proxy = new Proxy(remote);
        // The mask has a say in the trace only. The result of the call is the same in all three
        // cases.
        EXPECT_TRUE(proxy->getDceService().isOk());
        EXPECT_EQ(trace.begins(kClientTrace), c.begins);
        EXPECT_EQ(trace.ends(), c.ends);
    }
}

// The static works through any object whose binder it can reach, and the
// instrumentor argument is not needed.
TEST(ProxyGetDceServiceTest, StaticCallsThroughItsFirstArgument) {
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder([](uint32_t, const Parcel&, Parcel* reply, uint32_t) {
        ::android::hardware::writeToParcel(Status::ok(), reply);
        return reply->writeStrongBinder(nullptr);
    });
    sp<Proxy> proxy = new Proxy(remote);
    // The proxy is passed as the object to call through, and null as the instrumentor, so a static
    // that used the second argument would fail here.
    Return<sp<IHwDceService>> ret = Proxy::_hidl_getDceService(proxy.get(), nullptr);
    EXPECT_TRUE(ret.isOk());
    EXPECT_EQ(remote->lastCode(), 17u);
}

// ==== Object ================================================================

TEST(ProxyObjectTest, IsRemoteAndReachesItsBinderWithoutTransactions) {
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder;
    // Taken before the proxy exists, so the checks compare differences and do not depend on how
    // many references the fake starts with.
    const int32_t before = remote->getStrongCount();
    {
        // The inner scope ends the proxy's life before the last checks, which shows that its
        // reference to the binder is given back.
        sp<Proxy> proxy = new Proxy(remote);
        EXPECT_TRUE(proxy->isRemote());
        EXPECT_EQ(remote->getStrongCount(), before + 1) << "the proxy keeps the binder";
        const IInterface* asInterface = proxy.get();
        EXPECT_EQ(IInterface::asBinder(asInterface), remote);
        EXPECT_EQ(proxy->remote(), remote.get());
        EXPECT_EQ(proxy->instrumentationPackage(), "vendor.tavro.hardware.camera.camResource@1.6");
        EXPECT_EQ(proxy->instrumentationInterface(), "IHwCameraResourceService");
        // Still remote once its service is gone.
        remote->setHandler([](uint32_t, const Parcel&, Parcel*, uint32_t) { return DEAD_OBJECT; });
        // Being remote is a property of the class, not a question to the service. Had it been
        // asked over the wire, the count of transactions below would not be 0.
        EXPECT_TRUE(proxy->isRemote());
    }
    EXPECT_EQ(remote->getStrongCount(), before);
    EXPECT_EQ(remote->transactionCount(), 0u);
    // The proxy linked no recipient, so its destruction has nothing to unlink.
    EXPECT_TRUE(remote->unlinkCalls().empty());
}

// ==== Forwarded calls =======================================================

// Every forwarded member must reach the static of its own method: the
// transaction code tells which one ran. The transaction fails, so the
// static's folded failure must come back unchanged and no callback may run:
// callbacks are the static's business, never the proxy's.
TEST(ProxyForwardingTest, EachMemberReachesItsOwnStaticAndKeepsItsReturn) {
    // Shared by all cases. With each transaction failing, no reply is parsed, and the arguments in
    // the table need only be valid enough to be written.
    sp<FakeRemoteBinder> remote =
            new FakeRemoteBinder([](uint32_t, const Parcel&, Parcel*, uint32_t) { return DEAD_OBJECT; });
    sp<Proxy> proxy = new Proxy(remote);
    bool callbackRan = false;
    // Brings the different Return types of the methods down to one Status. It returns a copy,
    // which matters because the Return passed in is a temporary that is gone once the case's
    // lambda has finished.
    auto status = [](const auto& ret) { return ret.getStatus(); };

    struct Case {
        const char* name;
        uint32_t code;
        std::function<Status()> call;
    };
    const V1_0::HwJpegEncoderConfig jpeg{};
    const V1_0::HwCopybitParam copy{};
    const V1_2::HwOffLineAlgoParam algo{};
    // The camera methods use the codes 1 to 17 without a gap, and the base methods use the
    // constants of IBase. The death link methods are not listed, because they go to the binder
    // directly and send no transaction, as the tests further down check.
    const Case cases[] = {
            {"isCopybitSupportedOutFormat", 1, [&] { return status(proxy->isCopybitSupportedOutFormat(1)); }},
            {"getCopybitDefaultOutFormat", 2, [&] { return status(proxy->getCopybitDefaultOutFormat()); }},
            {"getCopybitOutUsage", 3, [&] { return status(proxy->getCopybitOutUsage(1)); }},
            {"jpegencode", 4,
             [&] { return status(proxy->jpegencode(jpeg, [&](uint64_t, int32_t) { callbackRan = true; })); }},
            {"copybit", 5, [&] { return status(proxy->copybit(copy)); }},
            {"jpegOpenClient", 6, [&] { return status(proxy->jpegOpenClient(1, 2)); }},
            {"jpegCloseClient", 7, [&] { return status(proxy->jpegCloseClient()); }},
            {"connect", 8, [&] { return status(proxy->connect(nullptr, 1)); }},
            {"disconnect", 9, [&] { return status(proxy->disconnect(nullptr, 1)); }},
            {"offLineAlgoQueryCap", 10, [&] { return status(proxy->offLineAlgoQueryCap("hdr")); }},
            {"offLineAlgoInit", 11, [&] { return status(proxy->offLineAlgoInit(algo)); }},
            {"offLineAlgoProcess", 12, [&] { return status(proxy->offLineAlgoProcess(algo)); }},
            {"offLineAlgoDeinit", 13, [&] { return status(proxy->offLineAlgoDeinit(algo)); }},
            {"getORBService", 14, [&] { return status(proxy->getORBService()); }},
            {"getMatcherService", 15, [&] { return status(proxy->getMatcherService()); }},
            {"createAlgoService", 16, [&] { return status(proxy->createAlgoService()); }},
            {"getDceService", 17, [&] { return status(proxy->getDceService()); }},
            {"interfaceChain", base::kInterfaceChainTransaction,
             [&] { return status(proxy->interfaceChain([&](const auto&) { callbackRan = true; })); }},
            {"debug", base::kDebugTransaction, [&] { return status(proxy->debug(hidl_handle(), {})); }},
            {"interfaceDescriptor", base::kInterfaceDescriptorTransaction,
             [&] { return status(proxy->interfaceDescriptor([&](const auto&) { callbackRan = true; })); }},
            {"getHashChain", base::kGetHashChainTransaction,
             [&] { return status(proxy->getHashChain([&](const auto&) { callbackRan = true; })); }},
            {"setHALInstrumentation", base::kSetHALInstrumentationTransaction,
             [&] { return status(proxy->setHALInstrumentation()); }},
            {"ping", base::kPingTransaction, [&] { return status(proxy->ping()); }},
            {"getDebugInfo", base::kGetDebugInfoTransaction,
             [&] { return status(proxy->getDebugInfo([&](const auto&) { callbackRan = true; })); }},
            {"notifySyspropsChanged", base::kNotifySyspropsChangedTransaction,
             [&] { return status(proxy->notifySyspropsChanged()); }},
    };
    size_t transactions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        callbackRan = false;
        const Status s = c.call();
        // The remote counts over the whole table, so the expected total grows with it: after the
        // third case both must be 3. A method that sent nothing, or sent twice, fails here.
        EXPECT_EQ(remote->transactionCount(), ++transactions) << "exactly one transaction per call";
        EXPECT_EQ(remote->lastCode(), c.code);
        // The failure arrives as a transport error, with the code from the remote kept in it, and
        // not as an exception the server might have sent.
        EXPECT_EQ(s.exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(s.transactionError(), DEAD_OBJECT);
        EXPECT_FALSE(callbackRan);
    }
}

// ==== Death links ===========================================================

struct CountingRecipient : hidl_death_recipient {
    // Records each notice in order. The promotion gives null if the object that died is already
    // gone, so died tells whether the proxy was still there when the notice came.
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        cookies.push_back(cookie);
        died = who.promote();
    }
    std::vector<uint64_t> cookies;
    // A strong reference: as long as it is set, the recipient keeps the proxy alive.
    sp<IBase> died;
};

// Fixture with one proxy on one fake binder. A new one is built for each test, so the logged links
// and unlinks start out empty. The calls show what reached the binder, and the weak recipients in
// them show whether the proxy still holds an adapter.
class ProxyDeathLinkTest : public ::testing::Test {
  protected:
    // Must stand before proxy: members are initialised in the order of declaration, and the proxy
    // is built from this pointer.
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder;
    sp<Proxy> proxy = new Proxy(remote);
    sp<CountingRecipient> recipient = new CountingRecipient;

    // Keeps two outcomes apart. The Return itself has to be ok even when the binder refuses the
    // link; the refusal is in the bool. A failed Return would also read as false, but only after
    // the expectation has reported it.
    bool link(const sp<hidl_death_recipient>& r, uint64_t cookie) {
        Return<bool> ret = proxy->linkToDeath(r, cookie);
        EXPECT_TRUE(ret.isOk());
        return ret.withDefault(false);
    }
    // False has two meanings here: no adapter matched the recipient, or one matched and the binder
    // refused the unlink. The tests tell them apart by the number of unlink calls logged.
    bool unlink(const sp<hidl_death_recipient>& r) {
        Return<bool> ret = proxy->unlinkToDeath(r);
        EXPECT_TRUE(ret.isOk());
        return ret.withDefault(false);
    }
};

TEST_F(ProxyDeathLinkTest, LinkHandsTheBinderAnAdapterAndKeepsTheCookieBack) {
    EXPECT_TRUE(link(recipient, 41));
    // Death notices arrive on binder threads, so a client without a running thread pool would not
    // hear of the death. Linking has to see to that.
    EXPECT_TRUE(ProcessState::self()->isThreadPoolStarted());
    const auto calls = remote->linkCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The binder gets a null cookie although the client gave 41. The client's value therefore has
    // to travel in the adapter, which the notice below confirms.
    EXPECT_EQ(calls[0].cookie, nullptr);
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_NE(calls[0].recipient.promote(), nullptr) << "the proxy keeps its adapter alive";

    // The adapter tells the client's recipient, with the client's cookie and
    // the proxy as the object that died.
    remote->sendObituary();
    // The braces make a vector with the single element 41, so this also checks that exactly one
    // notice came. Parentheses would make 41 zeros.
    EXPECT_EQ(recipient->cookies, std::vector<uint64_t>{41});
    EXPECT_EQ(recipient->died.get(), static_cast<IBase*>(proxy.get()));
    // Gives back the reference serviceDied took, so the recipient no longer keeps the proxy alive.
    recipient->died.clear();
}

TEST_F(ProxyDeathLinkTest, UnlinkRemovesTheNewestAdapterFirst) {
    EXPECT_TRUE(link(recipient, 1));
    // The same recipient again makes a second adapter and does not replace the first, so it takes
    // two unlinks to undo both.
    EXPECT_TRUE(link(recipient, 2));
    const auto links = remote->linkCalls();
    ASSERT_EQ(links.size(), 2u);

    EXPECT_TRUE(unlink(recipient));
    EXPECT_TRUE(unlink(recipient));
    const auto unlinks = remote->unlinkCalls();
    ASSERT_EQ(unlinks.size(), 2u);
    // The list is searched from its newest end: the first unlink takes the adapter with cookie 2,
    // links[1], and the second the one with cookie 1. Comparing weak pointers needs no promotion,
    // so it works although both adapters are already gone.
    EXPECT_TRUE(unlinks[0].recipient == links[1].recipient) << "newer link undone first";
    EXPECT_TRUE(unlinks[1].recipient == links[0].recipient);
    for (const auto& u : unlinks) {
        EXPECT_EQ(u.cookie, nullptr);
        EXPECT_EQ(u.flags, 0u);
    }
    EXPECT_EQ(remote->linkCount(), 0u);

    EXPECT_FALSE(unlink(recipient)) << "nothing left to unlink";
    EXPECT_EQ(remote->unlinkCalls().size(), 2u) << "and nothing sent";
    // Both adapters are released once removed.
    EXPECT_EQ(links[0].recipient.promote(), nullptr);
    EXPECT_EQ(links[1].recipient.promote(), nullptr);
}

// The adapter goes into the list whatever the binder answers. A client told false can thus still
// unlink the same recipient and be told true, because the binder's unlink result is a separate
// one.
TEST_F(ProxyDeathLinkTest, RefusedLinkKeepsItsAdapter) {
    remote->setLinkResult(DEAD_OBJECT);
    EXPECT_FALSE(link(recipient, 5));
    ASSERT_EQ(remote->linkCalls().size(), 1u);
    EXPECT_NE(remote->linkCalls()[0].recipient.promote(), nullptr);

    // The refused adapter is still found, and its unlink is sent.
    EXPECT_TRUE(unlink(recipient));
    ASSERT_EQ(remote->unlinkCalls().size(), 1u);
    EXPECT_TRUE(remote->unlinkCalls()[0].recipient == remote->linkCalls()[0].recipient);
}

// The entry leaves the list even when the binder refuses the unlink, and the bool passes that
// refusal on. The second false has the other cause: no adapter is left to match, so the log stays
// at one call.
TEST_F(ProxyDeathLinkTest, FailedBinderUnlinkStillRemovesTheAdapter) {
    EXPECT_TRUE(link(recipient, 5));
    remote->setUnlinkResult(NAME_NOT_FOUND);
    EXPECT_FALSE(unlink(recipient));
    EXPECT_EQ(remote->unlinkCalls().size(), 1u);
    EXPECT_EQ(remote->linkCalls()[0].recipient.promote(), nullptr) << "adapter released";
    EXPECT_FALSE(unlink(recipient));
    EXPECT_EQ(remote->unlinkCalls().size(), 1u) << "a removed adapter is not unlinked twice";
}

TEST_F(ProxyDeathLinkTest, UnknownRecipientGivesFalseAndSendsNothing) {
    EXPECT_TRUE(link(recipient, 5));
    sp<CountingRecipient> stranger = new CountingRecipient;
    EXPECT_FALSE(unlink(stranger));
    // Null is looked up like any other recipient. No link was made with null here, so it matches
    // nothing and the existing link stays.
    EXPECT_FALSE(unlink(nullptr));
    EXPECT_TRUE(remote->unlinkCalls().empty());
    EXPECT_EQ(remote->linkCount(), 1u);
}

// Recipients are matched by pointer, and null equals only null. The search with a real recipient
// comes first, to show that it leaves the null adapter in place for the unlink after it.
TEST_F(ProxyDeathLinkTest, NullRecipientGetsAnAdapterThatANullUnlinkFinds) {
    EXPECT_TRUE(link(nullptr, 9));
    EXPECT_FALSE(unlink(recipient)) << "a real recipient does not match the null one";
    EXPECT_TRUE(unlink(nullptr));
    ASSERT_EQ(remote->unlinkCalls().size(), 1u);
    EXPECT_TRUE(remote->unlinkCalls()[0].recipient == remote->linkCalls()[0].recipient);
}

TEST_F(ProxyDeathLinkTest, LastStrongReferenceReleasesEveryAdapterWithoutUnlinking) {
    sp<CountingRecipient> other = new CountingRecipient;
    EXPECT_TRUE(link(recipient, 1));
    EXPECT_TRUE(link(other, 2));
    remote->setLinkResult(DEAD_OBJECT);
    // Adds an adapter whose link the binder refused. It is in the list like the other two and has
    // to be released with them.
    EXPECT_FALSE(link(recipient, 3));
    // The log holds weak references only, so this copy can watch the adapters without keeping them
    // alive.
    const auto links = remote->linkCalls();
    ASSERT_EQ(links.size(), 3u);
    for (const auto& l : links) {
        EXPECT_NE(l.recipient.promote(), nullptr);
    }

    // Drops the only strong reference to the proxy, so it is destroyed here and its list with it.
    proxy.clear();
    for (const auto& l : links) {
        EXPECT_EQ(l.recipient.promote(), nullptr);
    }
    EXPECT_TRUE(remote->unlinkCalls().empty());
    // Linking goes through the binder's own link call, so three links have not caused a single
    // transaction.
    EXPECT_EQ(remote->transactionCount(), 0u);
    // The client's recipients are the client's: the proxy took no reference.
    EXPECT_EQ(recipient->getStrongCount(), 1);
}

// Links and unlinks from many threads share one list; every adapter must be
// found exactly once.
TEST_F(ProxyDeathLinkTest, ConcurrentLinksAndUnlinksKeepTheListConsistent) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // Counted by the worker threads and checked once, after they have all ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own recipient. An unlink can then match only an adapter of the
            // same thread, so a false result means a lost entry and not one taken by another
            // thread.
            sp<CountingRecipient> mine = new CountingRecipient;
            for (int i = 0; i < kRounds; ++i) {
                if (!proxy->linkToDeath(mine, static_cast<uint64_t>(t)).withDefault(false)) ++failures;
                if (!proxy->unlinkToDeath(mine).withDefault(false)) ++failures;
            }
            // All of this thread's links are undone by now, so the answer must be false. The
            // default is true here, so that a failed Return counts as a failure as well.
            if (proxy->unlinkToDeath(mine).withDefault(true)) ++failures;
        });
    }
    // The threads use locals of this test by reference, so they have to end before the counters
    // are read and the locals go away.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(remote->linkCount(), 0u);
    // 4 threads with 50 rounds make 200 unlinks. The extra one at the end of each thread finds no
    // adapter and adds none.
    EXPECT_EQ(remote->unlinkCalls().size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
