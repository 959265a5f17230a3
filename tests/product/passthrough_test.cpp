// The passthrough wrapper's synchronous members: forwarding, trace sections,
// callback forms, client preparation, setHALInstrumentation, and concurrent
// use of one wrapper.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hidl/HidlInternal.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BsHwDceService.h>

#include "FakeCameraResourceService.h"
#include "TraceRecorder.h"

namespace camres::testing {
namespace {

using ::android::hardware::details::HidlInstrumentor;
using camres16::BsHwCameraResourceService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BsHwDceService;

// The tag bit that decides whether a trace call is recorded. Other bits make no difference: a mask
// of kHal | 0x1 | (1ull << 40) still gives one begin, while ~kHal, with every other bit set, gives
// none.
constexpr uint64_t kHal = 0x800;
// Expected as the exception code, not as a transaction error, when a client cannot be wrapped and
// the call ends before the implementation is reached.
constexpr int32_t kTransactionFailed = -129;

// Does nothing on a death notice, because the cases that use it only compare its address with the
// pointer the implementation received.
struct Recipient : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

// One synchronous member: calls it with fixed arguments, checks what reached
// the implementation and, when the call succeeded, the value the caller got.
// Returns the caller's status.
using MemberCall = std::function<Status(BsHwCameraResourceService&, FakeCameraResourceService&)>;

// Decides which canned status of the fake a member must report. kNoValue and kCallback members are
// held to voidStatus, kValue and kGetter members to valueStatus. The last two are kept apart
// because on success a getter drops the message of the implementation's status and a value member
// keeps it.
enum class Form { kNoValue, kValue, kCallback, kGetter };

struct MemberCase {
    const char* method;  // as the implementation records it
    // Compared as a whole string by trace.begins(), so a section opened under any other name
    // counts as missing.
    const char* traceName;
    Form form;
    MemberCall call;
};

// Reduces a Return of any type to a plain Status, which is what lets members with different return
// types share the MemberCall signature. The result is a copy, so it outlives the local Return in
// each lambda.
template <typename T>
Status statusOf(const Return<T>& r) {
    return r.getStatus();
}

// Built on first use and shared by the tests that loop over it. The lambdas capture nothing and
// get the wrapper and fake as arguments, so the table stays valid although each test has its own
// pair. setHALInstrumentation and notifySyspropsChanged are left out: the first stops at the
// wrapper and the second is queued, so neither fits the rule of one synchronous call on the
// caller's thread.
const std::vector<MemberCase>& memberCases() {
    static const std::vector<MemberCase> cases = {
            {"interfaceChain", "HIDL::IHwCameraResourceService::interfaceChain::passthrough", Form::kCallback,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // Holds an address for comparison and is never dereferenced. Equality with the
                 // fake's own member shows that the wrapper passed the object through by reference
                 // and made no copy. If the callback does not run before the call returns, this
                 // stays null and the check fails.
                 const void* seen = nullptr;
                 Return<void> r = w.interfaceChain([&](const hidl_vec<hidl_string>& v) { seen = &v; });
                 EXPECT_EQ(seen, &f.chain);
                 return statusOf(r);
             }},
            {"debug", "HIDL::IHwCameraResourceService::debug::passthrough", Form::kNoValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 hidl_handle fd;
                 hidl_vec<hidl_string> options{hidl_string("--all")};
                 Return<void> r = w.debug(fd, options);
                 // The fake keeps the second pointer slot for the handle and the first for the
                 // options, the reverse of the parameter order.
                 EXPECT_EQ(f.lastArg2.load(), &fd);
                 EXPECT_EQ(f.lastArg.load(), &options);
                 return statusOf(r);
             }},
            {"interfaceDescriptor", "HIDL::IHwCameraResourceService::interfaceDescriptor::passthrough", Form::kCallback,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 const void* seen = nullptr;
                 Return<void> r = w.interfaceDescriptor([&](const hidl_string& d) { seen = &d; });
                 EXPECT_EQ(seen, &f.descriptorText);
                 return statusOf(r);
             }},
            {"getHashChain", "HIDL::IHwCameraResourceService::getHashChain::passthrough", Form::kCallback,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 const void* seen = nullptr;
                 Return<void> r = w.getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& v) { seen = &v; });
                 EXPECT_EQ(seen, &f.hashes);
                 return statusOf(r);
             }},
            {"linkToDeath", "HIDL::IHwCameraResourceService::linkToDeath::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // The strong pointer keeps the recipient alive until its address has been
                 // compared with the one the fake recorded.
                 sp<hidl_death_recipient> recipient = new Recipient;
                 Return<bool> r = w.linkToDeath(recipient, 0xC0FFEEu);
                 EXPECT_EQ(f.lastArg.load(), recipient.get());
                 EXPECT_EQ(f.lastScalar1.load(), 0xC0FFEE);
                 // Both conditions are needed before reading a value. With returnStatusOnly the
                 // fake answers with a bare status, and that status may be good: a test below uses
                 // EX_NONE, where isOk() is true although no value was supplied. The same guard
                 // appears in the other value and getter cases.
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_TRUE(r.withDefault(false));
                 }
                 return statusOf(r);
             }},
            {"ping", "HIDL::IHwCameraResourceService::ping::passthrough", Form::kNoValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) { return statusOf(w.ping()); }},
            {"getDebugInfo", "HIDL::IHwCameraResourceService::getDebugInfo::passthrough", Form::kCallback,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 const void* seen = nullptr;
                 Return<void> r = w.getDebugInfo([&](const DebugInfo& info) { seen = &info; });
                 EXPECT_EQ(seen, &f.debugInfo);
                 return statusOf(r);
             }},
            {"unlinkToDeath", "HIDL::IHwCameraResourceService::unlinkToDeath::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 sp<hidl_death_recipient> recipient = new Recipient;
                 Return<bool> r = w.unlinkToDeath(recipient);
                 EXPECT_EQ(f.lastArg.load(), recipient.get());
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_TRUE(r.withDefault(false));
                 }
                 return statusOf(r);
             }},
            {"isCopybitSupportedOutFormat", "HIDL::IHwCameraResourceService::isCopybitSupportedOutFormat::passthrough",
             Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // A negative argument shows that the sign survives forwarding and the fake's
                 // wider scalar record.
                 Return<bool> r = w.isCopybitSupportedOutFormat(-5);
                 EXPECT_EQ(f.lastScalar1.load(), -5);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_TRUE(r.withDefault(false));
                 }
                 return statusOf(r);
             }},
            {"getCopybitDefaultOutFormat", "HIDL::IHwCameraResourceService::getCopybitDefaultOutFormat::passthrough",
             Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<int32_t> r = w.getCopybitDefaultOutFormat();
                 if (r.isOk() && !f.returnStatusOnly) {
                     // The index given to fakeValue() differs for each int32_t member in this
                     // table and has to match the one the fake uses for that member. Indexes 8 and
                     // 9, for connect and disconnect, are repeated in kClientMembers.
                     EXPECT_EQ(r.withDefault(0), fakeValue(2));
                 }
                 return statusOf(r);
             }},
            {"getCopybitOutUsage", "HIDL::IHwCameraResourceService::getCopybitOutUsage::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // Larger than INT32_MAX on purpose. Kept unsigned it is recorded as 4294967280; a
                 // detour through int32_t would turn it into -16 and fail the next check.
                 Return<int32_t> r = w.getCopybitOutUsage(0xFFFFFFF0u);
                 EXPECT_EQ(f.lastScalar1.load(), 0xFFFFFFF0LL);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(3));
                 }
                 return statusOf(r);
             }},
            {"jpegencode", "HIDL::IHwCameraResourceService::jpegencode::passthrough", Form::kCallback,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 camres10::HwJpegEncoderConfig config;
                 config.width = 64;
                 // Checks the two results but does not note that it ran. That the callback is
                 // reached exactly once is checked through callbackCases() instead.
                 Return<void> r = w.jpegencode(config, [](uint64_t outSize, int32_t result) {
                     EXPECT_EQ(outSize, FakeCameraResourceService::kJpegSize);
                     EXPECT_EQ(result, FakeCameraResourceService::kJpegResult);
                 });
                 EXPECT_EQ(f.lastArg.load(), &config);
                 return statusOf(r);
             }},
            {"copybit", "HIDL::IHwCameraResourceService::copybit::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 camres10::HwCopybitParam param;
                 Return<int32_t> r = w.copybit(param);
                 EXPECT_EQ(f.lastArg.load(), &param);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(5));
                 }
                 return statusOf(r);
             }},
            {"jpegOpenClient", "HIDL::IHwCameraResourceService::jpegOpenClient::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<int32_t> r = w.jpegOpenClient(640, 480);
                 EXPECT_EQ(f.lastScalar1.load(), 640);
                 EXPECT_EQ(f.lastScalar2.load(), 480);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(6));
                 }
                 return statusOf(r);
             }},
            {"jpegCloseClient", "HIDL::IHwCameraResourceService::jpegCloseClient::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<int32_t> r = w.jpegCloseClient();
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(7));
                 }
                 return statusOf(r);
             }},
            {"connect", "HIDL::IHwCameraResourceService::connect::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // A null client needs no wrapping, so this case covers plain forwarding of the
                 // second argument. The other kinds of client have their own test further down.
                 Return<int32_t> r = w.connect(nullptr, 3);
                 EXPECT_EQ(f.lastScalar1.load(), 3);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(8));
                 }
                 return statusOf(r);
             }},
            {"disconnect", "HIDL::IHwCameraResourceService::disconnect::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<int32_t> r = w.disconnect(nullptr, 4);
                 EXPECT_EQ(f.lastScalar1.load(), 4);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(9));
                 }
                 return statusOf(r);
             }},
            {"offLineAlgoQueryCap", "HIDL::IHwCameraResourceService::offLineAlgoQueryCap::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // A named local, so that its address can be compared after the call. A match
                 // means the string was forwarded by reference and not rebuilt.
                 hidl_string name("denoise");
                 Return<bool> r = w.offLineAlgoQueryCap(name);
                 EXPECT_EQ(f.lastArg.load(), &name);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_TRUE(r.withDefault(false));
                 }
                 return statusOf(r);
             }},
            {"offLineAlgoInit", "HIDL::IHwCameraResourceService::offLineAlgoInit::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 camres12::HwOffLineAlgoParam param;
                 Return<int32_t> r = w.offLineAlgoInit(param);
                 EXPECT_EQ(f.lastArg.load(), &param);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(11));
                 }
                 return statusOf(r);
             }},
            {"offLineAlgoProcess", "HIDL::IHwCameraResourceService::offLineAlgoProcess::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 camres12::HwOffLineAlgoParam param;
                 Return<int32_t> r = w.offLineAlgoProcess(param);
                 EXPECT_EQ(f.lastArg.load(), &param);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(12));
                 }
                 return statusOf(r);
             }},
            {"offLineAlgoDeinit", "HIDL::IHwCameraResourceService::offLineAlgoDeinit::passthrough", Form::kValue,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 camres12::HwOffLineAlgoParam param;
                 Return<int32_t> r = w.offLineAlgoDeinit(param);
                 EXPECT_EQ(f.lastArg.load(), &param);
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(0), fakeValue(13));
                 }
                 return statusOf(r);
             }},
            {"getORBService", "HIDL::IHwCameraResourceService::getORBService::passthrough", Form::kGetter,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 // The fixture gives the fake no sub-service, so a null service has to come back
                 // as a success holding null and not as an error. A non-null service is covered by
                 // the threaded test, which expects getDceService to return a different object
                 // from the one the fake holds.
                 Return<sp<IHwORBService>> r = w.getORBService();
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(nullptr), nullptr);
                 }
                 return statusOf(r);
             }},
            {"getMatcherService", "HIDL::IHwCameraResourceService::getMatcherService::passthrough", Form::kGetter,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<sp<IHwMatcherService>> r = w.getMatcherService();
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(nullptr), nullptr);
                 }
                 return statusOf(r);
             }},
            {"createAlgoService", "HIDL::IHwCameraResourceService::createAlgoService::passthrough", Form::kGetter,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<sp<IAlgoService>> r = w.createAlgoService();
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(nullptr), nullptr);
                 }
                 return statusOf(r);
             }},
            {"getDceService", "HIDL::IHwCameraResourceService::getDceService::passthrough", Form::kGetter,
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f) {
                 Return<sp<IHwDceService>> r = w.getDceService();
                 if (r.isOk() && !f.returnStatusOnly) {
                     EXPECT_EQ(r.withDefault(nullptr), nullptr);
                 }
                 return statusOf(r);
             }},
    };
    return cases;
}

// GoogleTest builds a new fixture for each test, so masks, hooks and canned statuses set in one
// test do not reach the next. Within a test they persist across loop passes, which is why the
// loops clear or reset them.
class PassthroughTest : public ::testing::Test {
  protected:
    // Starts with an empty mask, so nothing is recorded until a test calls setTags().
    TraceRecorder trace{0};
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService;
    // Initialised from fake, so it must stay declared after it: members are initialised in
    // declaration order.
    sp<BsHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
};

TEST_F(PassthroughTest, EveryMemberReachesTheImplementationOnceOnTheCallersThread) {
    for (const MemberCase& c : memberCases()) {
        SCOPED_TRACE(c.method);
        // The fake is shared by the whole loop. Without this the list would grow with each member
        // and the size check would fail from the second one on.
        fake->clearCalls();
        Status status = c.call(*wrapper, *fake);
        EXPECT_TRUE(status.isOk()) << status.description();
        std::vector<FakeCameraResourceService::Call> calls = fake->calls();
        // Has to be an ASSERT, since the next lines index calls[0]. It ends the whole test, so the
        // remaining members are not tried after a failure here.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, c.method);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    }
    // The mask stayed 0 throughout, so the entire table must have left no event behind.
    EXPECT_TRUE(trace.events().empty());
}

// Each begin and each end follows the mask at its own moment: the
// implementation changes the mask between the two.
TEST_F(PassthroughTest, EachTraceCallReadsTheMaskOnItsOwn) {
    struct MaskCase {
        const char* name;
        // Mask in force when the wrapper opens the section. The next field replaces it from inside
        // the implementation and is what the closing call sees.
        uint64_t atBegin;
        uint64_t duringCall;
        size_t begins;
        size_t ends;
    };
    // The last two rows show that begin and end are not tied together. With kHal at the start and
    // 0 during the call, the begin is recorded and the end is not, giving 1 and 0. With the two
    // masks swapped, an end is recorded without a begin, giving 0 and 1.
    const MaskCase masks[] = {
            {"tag set throughout", kHal, kHal, 1, 1},
            {"tag set with others", kHal | 0x1 | (1ull << 40), kHal | 0x2, 1, 1},
            {"every tag but 0x800", ~kHal, ~kHal, 0, 0},
            {"tag cleared inside the call", kHal, 0, 1, 0},
            {"tag set inside the call", 0, kHal, 0, 1},
    };
    for (const MaskCase& m : masks) {
        for (const MemberCase& c : memberCases()) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.method);
            trace.setTags(m.atBegin);
            trace.clear();
            // Runs inside the implementation, between begin and end. For the callback forms the
            // fake has to run it before calling back, because the section is closed at that point;
            // run later, the new mask would come too late to affect the end.
            fake->onCall = [&] { trace.setTags(m.duringCall); };
            EXPECT_TRUE(c.call(*wrapper, *fake).isOk());
            // The hook refers to the loop variable m, so it is dropped before that goes out of
            // scope.
            fake->onCall = nullptr;
            std::vector<TraceEvent> events = trace.events();
            EXPECT_EQ(trace.begins(c.traceName), m.begins);
            EXPECT_EQ(trace.ends(), m.ends);
            // begins() counts one name, while this counts everything recorded, so a stray section
            // under another name is caught too. For the row with the tag cleared inside the call
            // the total is 1 + 0 = 1. It also guarantees that events.front() below has an element
            // whenever a begin is expected.
            ASSERT_EQ(events.size(), m.begins + m.ends);
            for (const TraceEvent& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
            if (m.begins == 1) {
                EXPECT_EQ(events.front().kind, TraceEvent::Kind::kBegin);
            }
        }
    }
}

// A failed implementation result reaches the caller with its code and
// message, whatever the member's form, and the section is still closed.
TEST_F(PassthroughTest, ImplementationFailureReachesTheCallerUnchanged) {
    // The two statuses differ in both code and message, so a member that reports the wrong one is
    // noticed. The fake still calls back when voidStatus is a failure, as the callback cases go on
    // checking the address or values they receive.
    fake->voidStatus = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "implementation failed");
    fake->returnStatusOnly = true;
    fake->valueStatus = Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "value refused");
    trace.setTags(kHal);
    for (const MemberCase& c : memberCases()) {
        SCOPED_TRACE(c.method);
        trace.clear();
        // Debug and ping share voidStatus with the callback forms, because those deliver their
        // result through the callback and return Return<void> as well.
        const bool noValue = c.form == Form::kNoValue || c.form == Form::kCallback;
        const Status& expected = noValue ? fake->voidStatus : fake->valueStatus;
        Status status = c.call(*wrapper, *fake);
        EXPECT_EQ(status.exceptionCode(), expected.exceptionCode());
        EXPECT_EQ(status.exceptionMessage(), expected.exceptionMessage());
        EXPECT_EQ(fake->callCount(c.method), 1);
        EXPECT_EQ(trace.begins(c.traceName), 1u);
        EXPECT_EQ(trace.ends(), 1u);
        // Resets the per-method count for the next member. The first pass needs no reset, since
        // the fixture's fake is new.
        fake->clearCalls();
    }
}

// A value member hands back the implementation's own status object (moved,
// not rebuilt), so even a note on a good status survives; a getter's success
// carries a fresh ok status instead.
TEST_F(PassthroughTest, ValueMembersKeepTheImplementationsStatusGettersMakeAFreshOne) {
    fake->returnStatusOnly = true;
    // EX_NONE keeps isOk() true, so the message is the one thing that can tell a status handed on
    // from one built afresh.
    fake->valueStatus = Status::fromExceptionCode(Status::EX_NONE, "note from the implementation");
    for (const MemberCase& c : memberCases()) {
        // The fake answers the other two forms with voidStatus, which this test leaves alone.
        if (c.form != Form::kValue && c.form != Form::kGetter) continue;
        SCOPED_TRACE(c.method);
        Status status = c.call(*wrapper, *fake);
        EXPECT_TRUE(status.isOk());
        EXPECT_EQ(status.transactionError(), 0);
        EXPECT_EQ(status.exceptionMessage(), c.form == Form::kGetter ? "" : "note from the implementation");
    }
}

// The five callback forms, each calling `seen` from the caller's callback
// after checking what it received.
struct CallbackCase {
    const char* method;
    const char* traceName;
    // Gives back the whole Return, so the test can inspect a failure and print its description.
    // The third argument lets the test look at the trace at the very moment the caller's callback
    // runs.
    std::function<Return<void>(BsHwCameraResourceService&, FakeCameraResourceService&, const std::function<void()>&)>
            call;
};

// Kept apart from memberCases() because those lambdas expect a result each time. With the fake
// calling back zero times their recorded address would stay null and the check would fail, whereas
// here the test decides what each count should lead to.
const std::vector<CallbackCase>& callbackCases() {
    static const std::vector<CallbackCase> cases = {
            {"interfaceChain", "HIDL::IHwCameraResourceService::interfaceChain::passthrough",
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f, const std::function<void()>& seen) {
                 // Captures by reference, which relies on the callback running before the
                 // wrapper's call returns; the arguments of the enclosing lambda are gone after
                 // that.
                 return w.interfaceChain([&](const hidl_vec<hidl_string>& v) {
                     EXPECT_EQ(&v, &f.chain);
                     seen();
                 });
             }},
            {"interfaceDescriptor", "HIDL::IHwCameraResourceService::interfaceDescriptor::passthrough",
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f, const std::function<void()>& seen) {
                 return w.interfaceDescriptor([&](const hidl_string& d) {
                     EXPECT_EQ(&d, &f.descriptorText);
                     seen();
                 });
             }},
            {"getHashChain", "HIDL::IHwCameraResourceService::getHashChain::passthrough",
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f, const std::function<void()>& seen) {
                 return w.getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& v) {
                     EXPECT_EQ(&v, &f.hashes);
                     seen();
                 });
             }},
            {"getDebugInfo", "HIDL::IHwCameraResourceService::getDebugInfo::passthrough",
             [](BsHwCameraResourceService& w, FakeCameraResourceService& f, const std::function<void()>& seen) {
                 return w.getDebugInfo([&](const DebugInfo& info) {
                     EXPECT_EQ(&info, &f.debugInfo);
                     seen();
                 });
             }},
            {"jpegencode", "HIDL::IHwCameraResourceService::jpegencode::passthrough",
             [](BsHwCameraResourceService& w, FakeCameraResourceService&, const std::function<void()>& seen) {
                 return w.jpegencode(camres10::HwJpegEncoderConfig{}, [&](uint64_t size, int32_t result) {
                     EXPECT_EQ(size, FakeCameraResourceService::kJpegSize);
                     EXPECT_EQ(result, FakeCameraResourceService::kJpegResult);
                     seen();
                 });
             }},
    };
    return cases;
}

// The forwarding callback ends the section before the caller's callback runs.
// Only the implementation's first call back goes on; one that never calls
// back fails the call (as a stub fails it) and the wrapper ends the section
// itself. Either way there is one end per begin.
TEST_F(PassthroughTest, CallbackFormsHandOnOneResultAndEndTheSectionOnce) {
    trace.setTags(kHal);
    // 0 must fail the call, 1 is the ordinary case, and 2 must look just like 1 to the caller
    // because the second result is discarded.
    for (int times : {0, 1, 2}) {
        fake->callbackTimes = times;
        for (const CallbackCase& c : callbackCases()) {
            SCOPED_TRACE(std::string(c.method) + " calling back " + std::to_string(times) + " times");
            trace.clear();
            // Takes one entry per run of the caller's callback, holding the number of section ends
            // recorded so far. It thus shows both how often the callback ran and whether the
            // section was already closed.
            std::vector<size_t> endsSeenByCallback;
            Return<void> r = c.call(*wrapper, *fake, [&] { endsSeenByCallback.push_back(trace.ends()); });
            EXPECT_EQ(r.isOk(), times > 0) << r.description();
            if (times == 0) {
                EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_ILLEGAL_STATE);
                // The message names the member, so the expected text is put together from c.method
                // for each case.
                EXPECT_EQ(r.getStatus().exceptionMessage(), std::string("IHwCameraResourceService::") + c.method +
                                                                    " returned without calling its result callback");
            }
            // For 1 and 2 calls back the list must be {1}. A second result passed on would give
            // {1, 1}, and a section closed only after the caller's callback would give {0}. With
            // no call back the list stays empty, yet one end must still be recorded below.
            EXPECT_EQ(endsSeenByCallback, times > 0 ? std::vector<size_t>{1} : std::vector<size_t>{});
            EXPECT_EQ(trace.begins(c.traceName), 1u);
            EXPECT_EQ(trace.ends(), 1u);
        }
    }
}

// An empty caller callback has nobody to tell: it must not throw out of the
// library, the implementation still runs and the section is still ended.
TEST_F(PassthroughTest, EmptyCallerCallbacksAreSkipped) {
    trace.setTags(kHal);
    struct EmptyCase {
        const char* method;
        const char* traceName;
        std::function<Return<void>(BsHwCameraResourceService&)> call;
    };
    // Passing nullptr creates an empty std::function, and invoking one of those throws
    // std::bad_function_call. The wrapper therefore has to test the callback before using it.
    const EmptyCase cases[] = {
            {"interfaceChain", "HIDL::IHwCameraResourceService::interfaceChain::passthrough",
             [](BsHwCameraResourceService& w) { return w.interfaceChain(nullptr); }},
            {"interfaceDescriptor", "HIDL::IHwCameraResourceService::interfaceDescriptor::passthrough",
             [](BsHwCameraResourceService& w) { return w.interfaceDescriptor(nullptr); }},
            {"getHashChain", "HIDL::IHwCameraResourceService::getHashChain::passthrough",
             [](BsHwCameraResourceService& w) { return w.getHashChain(nullptr); }},
            {"getDebugInfo", "HIDL::IHwCameraResourceService::getDebugInfo::passthrough",
             [](BsHwCameraResourceService& w) { return w.getDebugInfo(nullptr); }},
            {"jpegencode", "HIDL::IHwCameraResourceService::jpegencode::passthrough",
             [](BsHwCameraResourceService& w) { return w.jpegencode(camres10::HwJpegEncoderConfig{}, nullptr); }},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.method);
        trace.clear();
        fake->clearCalls();
        Return<void> r = c.call(*wrapper);
        // Success here differs from the case of zero calls back above: the implementation did
        // deliver a result, and there was simply no receiver for it.
        EXPECT_TRUE(r.isOk()) << r.description();
        EXPECT_EQ(fake->callCount(c.method), 1);
        EXPECT_EQ(trace.begins(c.traceName), 1u);
        EXPECT_EQ(trace.ends(), 1u);
    }
}

TEST_F(PassthroughTest, SetHalInstrumentationConfiguresTheWrapperAndNotTheImplementation) {
    EXPECT_EQ(wrapper->instrumentationPackage(), "vendor.tavro.hardware.camera.camResource@1.6");
    EXPECT_EQ(wrapper->instrumentationInterface(), "IHwCameraResourceService");
    trace.setTags(kHal);
    // This switch is shared by the process, so it is turned on just around the call and off again
    // before the results are checked. Left on, it would carry over into later tests.
    HidlInstrumentor::setInstrumentationEnabled(true);
    // The test looks at the difference, so it does not depend on how often the wrapper was
    // configured before this point.
    const int before = wrapper->configureCount();
    Return<void> r = wrapper->setHALInstrumentation();
    HidlInstrumentor::setInstrumentationEnabled(false);
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(wrapper->configureCount(), before + 1);
    // The shared switch is already off again here, so a true result shows that the wrapper kept
    // the setting it read during the call.
    EXPECT_TRUE(wrapper->isInstrumentationEnabled());
    EXPECT_EQ(fake->callCount("setHALInstrumentation"), 0);
    // The tag was set before the call, so an empty list means that this member opens no trace
    // section, unlike the members in the table.
    EXPECT_TRUE(trace.events().empty());
}

TEST_F(PassthroughTest, WrapperCountsAsLocal) { EXPECT_FALSE(wrapper->isRemote()); }

// ---- connect / disconnect client preparation ----

enum class ClientKind { kNull, kRemote, kInProcess, kUnwrappable };

struct ClientCase {
    const char* name;
    ClientKind kind;
};
// Each kind has its own outcome: null arrives as null, a remote client arrives as the same
// pointer, an in-process client arrives inside a temporary wrapper, and an unwrappable one is
// refused before the implementation is called.
constexpr ClientCase kClientCases[] = {
        {"null client", ClientKind::kNull},
        {"remote client", ClientKind::kRemote},
        {"in-process client", ClientKind::kInProcess},
        {"unwrappable client", ClientKind::kUnwrappable},
};

struct ClientMember {
    const char* method;
    const char* traceName;
    // connect and disconnect have the same signature, so a member pointer lets one test body drive
    // both.
    Return<int32_t> (BsHwCameraResourceService::*member)(const sp<IBase>&, int32_t);
    int32_t value;
};
const ClientMember kClientMembers[] = {
        {"connect", "HIDL::IHwCameraResourceService::connect::passthrough", &BsHwCameraResourceService::connect,
         fakeValue(8)},
        {"disconnect", "HIDL::IHwCameraResourceService::disconnect::passthrough",
         &BsHwCameraResourceService::disconnect, fakeValue(9)},
};

// Makes a new object on each call and leaves the caller's strong pointer to own it. That keeps the
// reference count comparison independent of earlier cases.
sp<IBase> makeClient(ClientKind kind) {
    switch (kind) {
        case ClientKind::kNull: return nullptr;
        case ClientKind::kRemote: return new RemoteSubService<IHwDceService>;
        case ClientKind::kInProcess: return new LocalSubService<IHwDceService>;
        case ClientKind::kUnwrappable: return new UnwrappableObject;
    }
    return nullptr;
}

TEST_F(PassthroughTest, ClientsArePreparedBeforeTheyReachTheImplementation) {
    trace.setTags(kHal);
    for (const ClientMember& m : kClientMembers) {
        for (const ClientCase& c : kClientCases) {
            SCOPED_TRACE(std::string(m.method) + ", " + c.name);
            trace.clear();
            fake->clearCalls();
            sp<IBase> client = makeClient(c.kind);
            // Taken before the call and compared afterwards to show that no reference to the
            // client is left behind. A null client has no count, so 0 merely fills the place.
            const int32_t countBefore = client ? client->getStrongCount() : 0;
            // Seen inside the call: what the implementation was handed.
            bool sawWrapperOfClient = false;
            // The check has to happen inside the call, because a temporary wrapper no longer
            // exists once the call returns. For a null or remote client the dynamic_cast yields
            // null and the flag stays false, which those cases do not look at.
            fake->onClient = [&](const sp<IBase>& received) {
                auto* bs = dynamic_cast<BsHwDceService*>(received.get());
                sawWrapperOfClient = bs != nullptr && bs->getImpl().get() == client.get();
            };

            Return<int32_t> r = ((*wrapper).*m.member)(client, 77);
            // The hook refers to locals of this pass, so it must not stay installed beyond it.
            fake->onClient = nullptr;

            // Checked before the kinds part ways, so it holds for a refused client too: the
            // section is opened and closed even when the implementation is not called.
            EXPECT_EQ(trace.begins(m.traceName), 1u);
            EXPECT_EQ(trace.ends(), 1u);
            for (const TraceEvent& e : trace.events()) EXPECT_EQ(e.thread, std::this_thread::get_id());
            if (c.kind == ClientKind::kUnwrappable) {
                EXPECT_EQ(r.getStatus().exceptionCode(), kTransactionFailed);
                EXPECT_EQ(r.getStatus().exceptionMessage(), "Cannot wrap passthrough interface.");
                EXPECT_EQ(fake->callCount(m.method), 0);
                // A refused call carries no value and left no client in the fake, so the checks
                // below do not apply to it.
                continue;
            }
            // Stops the test before the conversion to int32_t below, which needs a Return that
            // actually holds a value.
            ASSERT_TRUE(r.isOk()) << r.description();
            EXPECT_EQ(static_cast<int32_t>(r), m.value);
            EXPECT_EQ(fake->callCount(m.method), 1);
            EXPECT_EQ(fake->lastScalar1.load(), 77);
            switch (c.kind) {
                case ClientKind::kNull: EXPECT_EQ(fake->lastClient.load(), nullptr); break;
                case ClientKind::kRemote: EXPECT_EQ(fake->lastClient.load(), client.get()); break;
                case ClientKind::kInProcess:
                    // The implementation must get some other object than the client. The flag set
                    // by the hook then confirms that this object wraps exactly this client.
                    EXPECT_NE(fake->lastClient.load(), client.get());
                    EXPECT_TRUE(sawWrapperOfClient);
                    // The wrapper made for the call is gone with the call.
                    EXPECT_EQ(fake->lastClientIfAlive(), nullptr);
                    break;
                // Not reached, because this kind left the pass earlier. Listing it keeps each
                // enumerator handled in the switch.
                case ClientKind::kUnwrappable: break;
            }
            if (client) {
                EXPECT_EQ(client->getStrongCount(), countBefore);
            }
        }
    }
}

// ---- several threads on one wrapper ----

TEST_F(PassthroughTest, ManyThreadsShareOneWrapper) {
    trace.setTags(kHal);
    sp<LocalSubService<IHwDceService>> dce = new LocalSubService<IHwDceService>;
    // With an in-process service set, each getDceService() call has something to wrap, so the
    // threads exercise wrapping on the way out as well as on the way in through connect().
    fake->dce = dce;
    constexpr int kThreads = 4;
    constexpr int kCalls = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The lambda captures the test's locals by reference, so the threads must be joined before
        // the function leaves. No early return may be placed ahead of the join loop.
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                EXPECT_TRUE(wrapper->isCopybitSupportedOutFormat(i).withDefault(false));
                sp<IHwDceService> handle = wrapper->getDceService().withDefault(nullptr);
                EXPECT_NE(handle, nullptr);
                // The caller must receive a wrapper and not the service itself. The null check
                // comes first because a null handle would pass this comparison as well.
                EXPECT_NE(handle.get(), dce.get());
                EXPECT_TRUE(wrapper->connect(dce, i).isOk());
                // A good status means that the notification was accepted. The work runs later on
                // another thread, so its effects can be checked only after the waits below.
                EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Joining the threads does not wait for the queue. This waits for 4 * 100 = 400 notifications
    // to reach the implementation, but their closing trace calls may still be outstanding, hence
    // the second wait.
    ASSERT_TRUE(fake->notifications->waitUntil(kThreads * kCalls));
    const size_t n = kThreads * kCalls;
    // Every synchronous section is closed; the queued ones are closed by the
    // worker after the implementation returned.
    ASSERT_TRUE(trace.waitForEvents(8 * n));
    EXPECT_EQ(trace.begins("HIDL::IHwCameraResourceService::isCopybitSupportedOutFormat::passthrough"), n);
    EXPECT_EQ(trace.begins("HIDL::IHwCameraResourceService::getDceService::passthrough"), n);
    EXPECT_EQ(trace.begins("HIDL::IHwCameraResourceService::connect::passthrough"), n);
    EXPECT_EQ(trace.begins("HIDL::IHwCameraResourceService::notifySyspropsChanged::passthrough"), n);
    EXPECT_EQ(trace.ends(), 4 * n);
    fake->dce = nullptr;
}

}  // namespace
}  // namespace camres::testing
