// Bad input on both sides of the calls of versions 1.0 to 1.5. A server static
// given a truncated request, a wrong token, a wrong kind of object or a
// hostile count answers with an error status_t, leaves the reply empty, calls
// neither the implementation nor the reply callback. A client static given a
// malformed reply (or no reply) folds it into the Return. Failures of the
// implementation itself reach the client as its status.

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utils/UniqueFd.h>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlBinderSupport.h>

#include "FakeRemoteBinder.h"
#include "SiblingFixtures.h"

namespace camres::testing::siblings {
namespace {

using ::android::BAD_TYPE;
using ::android::BAD_VALUE;
using ::android::DEAD_OBJECT;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::testing::ElementsAre;

// A request as a client wrote it: code, bytes and binder table.
struct Request {
    // Stays 0 when the proxy never transacts; a caller that compares it with the case's code
    // notices that.
    uint32_t code = 0;
    std::vector<uint8_t> bytes;
    // Strong references, so the binder objects outlive the proxy's own parcel and one captured
    // request can be served many times.
    std::vector<sp<IBinder>> binders;
};

// The request that a 1.5 proxy writes for case `c`, caught before it leaves.
Request capture(const MethodCase& c, CallLog& log) {
    // The handler below writes into this local by reference, so the capture has to finish within
    // invoke(); nothing may use `wire` after this function returns.
    Request request;
    sp<FakeRemoteBinder> wire =
            new FakeRemoteBinder([&](uint32_t code, const Parcel& data, Parcel*, uint32_t) -> status_t {
                request.code = code;
                // The parcel belongs to the call in progress, so its bytes are copied out rather
                // than pointed at.
                request.bytes.assign(data.data(), data.data() + data.dataSize());
                request.binders = data.binders();
                // An error status ends the call without a reply to decode. The check after
                // invoke() relies on it: a successful Outcome would mean that the proxy ignored
                // the transaction status.
                return ::android::UNKNOWN_TRANSACTION;
            });
    // A 1.5 proxy is used for each case, whichever version introduced its method, so the captured
    // token shows which version the proxy names for it.
    Outcome out = c.invoke(makeProxy(5, wire), log);
    EXPECT_FALSE(out.status.isOk());
    return request;
}

// Measures the token by writing it alone into an empty parcel. In a request that starts with the
// same token, the result is the offset of the first argument.
size_t tokenSize(const char* token) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInterfaceToken(token), OK);
    return parcel.dataSize();
}

// The encoded token alone, ready to be put in front of argument bytes taken from another request.
std::vector<uint8_t> tokenBytes(const char* token) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInterfaceToken(token), OK);
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// What the stub did with one request.
struct Served {
    // Brace-initialised by position in several tests, so the order status, replySize, callbacks
    // must stay.
    status_t status;
    size_t replySize;
    int callbacks;
};

// Takes both vectors by value and moves them into the parcel, so the caller's Request stays whole
// for the next attempt. The parcel check is an EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value.
Served serve(SiblingRoad& road, uint32_t code, std::vector<uint8_t> bytes, std::vector<sp<IBinder>> binders) {
    Parcel data;
    EXPECT_EQ(data.setIpcData(std::move(bytes), std::move(binders), {}), OK);
    Parcel reply;
    int callbacks = 0;
    status_t status = road.stub->onTransact(code, data, &reply, 0, [&](Parcel&) { ++callbacks; });
    return {status, reply.dataSize(), callbacks};
}

// Needs a log that was empty before the request was served, since an earlier successful call left
// in it would look like a call made by the refused one.
void expectRefused(const Served& served, const CallLog& log) {
    EXPECT_NE(served.status, OK);
    EXPECT_EQ(served.replySize, 0u);
    EXPECT_EQ(served.callbacks, 0);
    // The streamed front() is evaluated only when the check fails, that is when there is at least
    // one entry, so it is not called on an empty list.
    EXPECT_TRUE(log.calls.empty()) << "implementation was called: " << log.calls.front();
}

// Works in two steps for each method: the captured request must first succeed unchanged, then each
// shorter prefix of it must be refused by the same stub.
TEST(SiblingBadRequestTest, EveryTruncationOfARequestIsRefused) {
    for (const MethodCase& c : methodCases()) {
        SCOPED_TRACE(c.name);
        SiblingRoad road(5);
        const Request full = capture(c, road.log);
        ASSERT_EQ(full.code, c.code);

        // The whole request is served: what fails below is the truncation.
        Served served = serve(road, full.code, full.bytes, full.binders);
        ASSERT_EQ(served.status, OK);
        ASSERT_EQ(served.callbacks, 1);
        ASSERT_EQ(road.log.calls.size(), 1u);
        // expectRefused() wants an empty log, so the call recorded by the whole request is dropped
        // before the cuts start.
        road.log.calls.clear();

        // Runs from the empty request to one byte short of the whole, so cuts fall inside the
        // token as well as inside the arguments. The binder table is passed complete each time,
        // which leaves the missing bytes as the only difference.
        for (size_t cut = 0; cut < full.bytes.size(); ++cut) {
            SCOPED_TRACE("first " + std::to_string(cut) + " of " + std::to_string(full.bytes.size()) + " bytes");
            std::vector<uint8_t> prefix(full.bytes.begin(), full.bytes.begin() + cut);
            expectRefused(serve(road, full.code, prefix, full.binders), road.log);
        }
    }
}

TEST(SiblingBadRequestTest, TokenOtherThanThatOfTheIntroducingVersionIsBadType) {
    for (const MethodCase& c : methodCases()) {
        SCOPED_TRACE(c.name);
        SiblingRoad road(5);
        const Request full = capture(c, road.log);
        // The arguments without their token. They stay valid below, so the swapped token is the
        // only thing wrong with the request.
        const std::vector<uint8_t> args(full.bytes.begin() + tokenSize(descriptorOf(c.minor)), full.bytes.end());
        // A later version's token (the stub's own, and 1.6's), an earlier
        // one's, the base interface's, and none.
        const std::string tokens[] = {
                descriptorOf(5) == std::string(descriptorOf(c.minor)) ? descriptorOf(4) : descriptorOf(5),
                "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService",
                c.minor > 0 ? descriptorOf(c.minor - 1) : descriptorOf(1),
                "android.hidl.base@1.0::IBase",
                "",
        };
        // For a method of 1.5 the first entry falls back to 1.4, because 1.5 would be the right
        // token; for one of 1.0 the third entry is 1.1, because nothing is earlier.
        for (const std::string& token : tokens) {
            SCOPED_TRACE("token \"" + token + "\"");
            std::vector<uint8_t> bytes = tokenBytes(token.c_str());
            bytes.insert(bytes.end(), args.begin(), args.end());
            Served served = serve(road, full.code, bytes, full.binders);
            // Stricter than expectRefused(), which accepts any error: a wrong token must be told
            // apart from bad arguments.
            EXPECT_EQ(served.status, BAD_TYPE);
            expectRefused(served, road.log);
        }
    }
}

TEST(SiblingBadRequestTest, ObjectOfTheWrongKindWhereAHandleIsExpected) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The owners close both ends when the test leaves, also through a failed ASSERT. The cases use
    // the raw numbers in `fds`, which stay open as long as these two live.
    const android::UniqueFd readEnd(fds[0]);
    const android::UniqueFd writeEnd(fds[1]);
    struct Case {
        const char* name;
        // An ASSERT inside one of these functions returns from that function only; the test itself
        // carries on.
        std::function<void(Parcel*)> writeClient;
    };
    const Case cases[] = {
            {"file descriptor", [&](Parcel* p) { ASSERT_EQ(p->writeFileDescriptor(fds[0]), OK); }},
            {"plain integer", [](Parcel* p) { ASSERT_EQ(p->writeInt32(0), OK); }},
            {"binder index past the table",
             [](Parcel* p) {
                 // A binder tag followed by index 3, while no binder was written to this parcel,
                 // so the tag is right and only the index is out of range.
                 ASSERT_EQ(p->writeUint32(Parcel::kBinderTag), OK);
                 ASSERT_EQ(p->writeInt32(3), OK);
             }},
    };
    // Both codes are called with the 1.1 token, so the request gets past the token check and
    // reaches the handle.
    for (uint32_t code : {8u, 9u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(code));
            SiblingRoad road(5);
            Parcel data;
            ASSERT_EQ(data.writeInterfaceToken(descriptorOf(1)), OK);
            c.writeClient(&data);
            // More data follows the bad object, so that the refusal is not merely for a request
            // that ends too early.
            ASSERT_EQ(data.writeInt32(5), OK);
            Parcel reply;
            int callbacks = 0;
            // The parcel goes to the stub directly, because serve() rebuilds a request from bytes
            // and binders alone and would not carry the file descriptor.
            const status_t status = road.stub->onTransact(code, data, &reply, 0, [&](Parcel&) { ++callbacks; });
            expectRefused({status, reply.dataSize(), callbacks}, road.log);
        }
    }
}

TEST(SiblingBadRequestTest, HostileLengthsAreRefusedBeforeAllocating) {
    struct Case {
        const char* name;
        // 0 cannot stand for a hostile length here; the other values are written as a bare length
        // with no characters of their own behind it.
        uint32_t algoNameLength;  // 0: a real (empty) name
        uint32_t paramCount;
    };
    // Without the checks the first would ask for 16 GiB of int32_t.
    const Case cases[] = {
            {"vector count 2^32 - 1", 0, 0xffffffffu},
            {"vector count one past the bytes left", 0, 3},
            {"string length 2^32 - 16", 0xfffffff0u, 0},
    };
    // The three codes are sent the same argument layout under the 1.2 token, so one hand-written
    // request serves them all.
    for (uint32_t code : {11u, 12u, 13u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(code));
            SiblingRoad road(5);
            Parcel data;
            ASSERT_EQ(data.writeInterfaceToken(descriptorOf(2)), OK);
            for (int i = 0; i < 5; ++i) ASSERT_EQ(data.writeUint32(1), OK);  // algoType .. flags
            if (c.algoNameLength == 0) {
                ASSERT_EQ(data.writeString(std::string()), OK);
            } else {
                ASSERT_EQ(data.writeUint32(c.algoNameLength), OK);
            }
            // Two elements follow whatever the count says, 8 bytes in all. A count of 3 needs 12
            // and must fail, though it is far too small to be caught by a plain upper limit. In
            // the string case, the count and elements are just 12 bytes after a length of
            // 4294967280.
            ASSERT_EQ(data.writeUint32(c.paramCount), OK);
            ASSERT_EQ(data.writeInt32(1), OK);
            ASSERT_EQ(data.writeInt32(2), OK);
            Parcel reply;
            int callbacks = 0;
            const status_t status = road.stub->onTransact(code, data, &reply, 0, [&](Parcel&) { ++callbacks; });
            expectRefused({status, reply.dataSize(), callbacks}, road.log);
        }
    }
}

// ---- Client side ------------------------------------------------------------

// What the platform's readFromParcel says about a missing status record.
status_t readStatusFromEmptyParcel() {
    // Asks the library instead of fixing an error code here. It runs while kReplyCases is being
    // initialised, before any test starts.
    Parcel empty;
    Status status;
    return ::android::hardware::readFromParcel(&status, empty);
}

struct ReplyCase {
    const char* name;
    // The two outcomes are separate: a function may return OK for the transaction and still leave
    // a reply that cannot be decoded.
    std::function<status_t(Parcel* reply)> answer;  // writes the reply, returns the transaction status
    int32_t exception;
    status_t error;  // of a transport failure; OK: any error but OK
    const char* message;
    // Only for results whose reader checks the kind (bool, handle): a string
    // item also decodes as integers.
    bool kindCheckedResultsOnly = false;
};

// The functions return a status, so they check their writes with EXPECT; ASSERT compiles only in
// functions returning void.
const ReplyCase kReplyCases[] = {
        {"transaction fails", [](Parcel*) { return DEAD_OBJECT; }, ::android::hardware::Status::EX_TRANSACTION_FAILED,
         DEAD_OBJECT, ""},
        {"empty reply", [](Parcel*) { return OK; }, ::android::hardware::Status::EX_TRANSACTION_FAILED,
         readStatusFromEmptyParcel(), ""},
        {"status record only", [](Parcel* r) { return ::android::hardware::writeToParcel(Status::ok(), r); },
         ::android::hardware::Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, ""},
        {"status record that no Status writes",
         [](Parcel* r) {
             // An exception code other than EX_TRANSACTION_FAILED combined with a transaction
             // error contradicts itself, and the reader is expected to answer BAD_VALUE rather
             // than pick one of the two.
             EXPECT_EQ(r->writeInt32(Status::EX_ILLEGAL_STATE), OK);
             EXPECT_EQ(r->writeString(std::string("busy")), OK);
             EXPECT_EQ(r->writeInt32(DEAD_OBJECT), OK);
             return OK;
         },
         ::android::hardware::Status::EX_TRANSACTION_FAILED, BAD_VALUE, ""},
        {"result of another kind",
         [](Parcel* r) {
             // The status record is valid, so decoding gets as far as the result and has to fail
             // there.
             EXPECT_EQ(::android::hardware::writeToParcel(Status::ok(), r), OK);
             EXPECT_EQ(r->writeString(std::string("not a result")), OK);
             return OK;
         },
         ::android::hardware::Status::EX_TRANSACTION_FAILED, OK, "", true},
        {"exception, then junk",
         [](Parcel* r) {
             EXPECT_EQ(
                     ::android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy"), r),
                     OK);
             // An exception ends the decoding: the trailing word is ignored, and the client still
             // sees EX_ILLEGAL_STATE with its message.
             EXPECT_EQ(r->writeInt32(0x7777), OK);
             return OK;
         },
         ::android::hardware::Status::EX_ILLEGAL_STATE, OK, "busy"},
};

TEST(SiblingBadReplyTest, EveryMalformedReplyFoldsIntoTheReturn) {
    for (const MethodCase& c : methodCases()) {
        for (const ReplyCase& r : kReplyCases) {
            // Codes whose result reader rejects an item of the wrong kind. For the other codes the
            // string's bytes could decode as integers and the call would succeed, so that reply is
            // skipped.
            const bool kindChecked = c.code == 1 || c.code == 10 || c.code >= 14;
            if (r.kindCheckedResultsOnly && !kindChecked) continue;
            SCOPED_TRACE(std::string(c.name) + ": " + r.name);
            sp<FakeRemoteBinder> wire = new FakeRemoteBinder(
                    [&](uint32_t, const Parcel&, Parcel* reply, uint32_t) { return r.answer(reply); });
            CallLog log;
            Outcome out = c.invoke(makeProxy(5, wire), log);
            EXPECT_EQ(out.status.exceptionCode(), r.exception) << out.status.description();
            // OK in the table has two meanings. With EX_TRANSACTION_FAILED it asks for some error
            // without naming it; with another exception, as in the "busy" case, no transaction
            // error is checked.
            if (r.error != OK) {
                EXPECT_EQ(out.status.transactionError(), r.error) << out.status.description();
            } else if (r.exception == Status::EX_TRANSACTION_FAILED) {
                EXPECT_NE(out.status.transactionError(), OK);
            }
            EXPECT_EQ(out.status.exceptionMessage(), r.message);
            // No value, and for jpegencode no callback.
            EXPECT_EQ(out.results, "");
            // The proxy must not try again after a failure, not even after DEAD_OBJECT.
            EXPECT_EQ(wire->transactionCount(), 1u);
        }
    }
}

// An interface object that reaches no binder at all.
class Binderless : public ::android::hardware::IInterface {
  protected:
    // The static proxy functions ask the object for its binder, and null is the answer they have
    // to cope with.
    IBinder* onAsBinder() override { return nullptr; }
};

// The interface libraries and the base proxy share one call shape, so an
// object without a binder fails the same way in both: as a dead one.
TEST(SiblingBadReplyTest, ObjectWithoutABinderFailsAsADeadOneInEveryLibrary) {
    namespace v10 = ::vendor::tavro::hardware::camera::camResource::V1_0;
    sp<Binderless> object = new Binderless;
    int callbacks = 0;
    // Each entry reduces its call to a plain Status, so that calls with different Return types can
    // share one loop.
    const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
            {"a value",
             [&] {
                 return v10::BpHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat(object.get(), nullptr)
                         .getStatus();
             }},
            {"a result callback",
             [&] {
                 return v10::BpHwHwCameraResourceService::_hidl_jpegencode(object.get(), nullptr,
                                                                           v10::HwJpegEncoderConfig{},
                                                                           [&](uint64_t, int32_t) { ++callbacks; })
                         .getStatus();
             }},
            {"a base method",
             [&] { return ::android::hidl::base::V1_0::BpHwBase::_hidl_ping(object.get(), nullptr).getStatus(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const Status status = call();
        EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(status.transactionError(), DEAD_OBJECT);
    }
    // The jpegencode call fails before there is a result, so its callback must not have run.
    EXPECT_EQ(callbacks, 0);
}

// Covers both ways an implementation can fail: an exception with a message, and a status_t wrapped
// in a Status. Code, error and message must all arrive unchanged.
TEST(SiblingBadReplyTest, FailedImplementationCallReachesTheClientAsItsStatus) {
    const Status failures[] = {
            Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION, "not on this device"),
            Status::fromStatusT(DEAD_OBJECT),
    };
    for (const Status& failure : failures) {
        for (const MethodCase& c : methodCases()) {
            SCOPED_TRACE(std::string(c.name) + ": " + failure.description());
            // A new road for each pair keeps the log down to one call, which the ElementsAre check
            // below depends on.
            SiblingRoad road(5);
            road.log.failWith = failure;
            Outcome out = c.invoke(road.client, road.log);
            EXPECT_EQ(out.status.exceptionCode(), failure.exceptionCode());
            EXPECT_EQ(out.status.transactionError(), failure.transactionError());
            EXPECT_EQ(out.status.exceptionMessage(), failure.exceptionMessage());
            EXPECT_EQ(out.results, "");
            // The failure has to come from the implementation, reached once with the right
            // arguments, not from a refusal on the way.
            EXPECT_THAT(road.log.calls, ElementsAre(c.expectedCall));
        }
    }
}

TEST(SiblingBadReplyTest, ResultCallbackIsDeliveredExactlyOnce) {
    const MethodCase* jpeg = nullptr;
    for (const MethodCase& c : methodCases()) {
        // The pointer is used after this loop, so methodCases() must hand out a table that
        // outlives it.
        if (c.code == 4) jpeg = &c;
    }
    ASSERT_NE(jpeg, nullptr);
    struct Case {
        // How often the fake runs the result callback during a single call.
        int implCallbacks;
        int32_t exception;
        status_t error;
        const char* results;
    };
    // An implementation that never calls back has no results to send: the
    // call fails as an implementation fault. A second call back is dropped,
    // not sent as a second reply.
    const Case cases[] = {
            {0, Status::EX_ILLEGAL_STATE, OK, ""},
            {1, Status::EX_NONE, OK, "cb(1, -95)"},
            {3, Status::EX_NONE, OK, "cb(1, -95)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.implCallbacks) + " callbacks by the implementation");
        // A 1.0 stub and client are enough here, as jpegencode belongs to the first version.
        SiblingRoad road(0);
        road.log.jpegCallbacks = c.implCallbacks;
        Outcome out = jpeg->invoke(road.client, road.log);
        EXPECT_EQ(out.status.exceptionCode(), c.exception);
        EXPECT_EQ(out.status.transactionError(), c.error);
        // Compares the whole text: three callbacks must leave the same "cb(1, -95)" as one, and
        // none must leave it empty.
        EXPECT_EQ(out.results, c.results);
    }
}

}  // namespace
}  // namespace camres::testing::siblings
