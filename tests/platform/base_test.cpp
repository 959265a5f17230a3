/*
 * Checks the base HIDL interface from both ends: the answers a plain IBase gives, the client proxy
 * BpHwBase and the server stub BnHwBase. Round-trip tests send a call from the proxy through
 * CopyingBinder and the stub to a ScriptedBase, which records what arrived and gives known
 * answers. Malformed-reply and death-link tests mostly put a FakeRemoteBinder behind the proxy,
 * and BaseStub tests hand parcels to the stub with no proxy. Several tests share the call table
 * from baseCalls(). Fixtures are built anew for each test, but the sysprop callback and the
 * transact hook are process-wide, so their tests remove them.
 */
#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utils/ParseInt.h>
#include <utils/UniqueFd.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <utils/misc.h>

#include "CopyingBinder.h"
#include "FakeRemoteBinder.h"

namespace {

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_TRANSACTION;
using android::wp;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using namespace android::hidl::base::V1_0;
using camres::testing::CopyingBinder;
using camres::testing::FakeRemoteBinder;

using Hash = hidl_array<uint8_t, 32>;

// Takes two hex digits per byte, so "ec7f..." gives h[0] = 0xec and h[1] = 0x7f. The text must
// hold at least 64 characters, because its length is not checked.
Hash hashFromHex(const char* hex) {
    Hash h;
    for (size_t i = 0; i < 32; ++i) {
        // A pair that does not parse becomes 0, so a typing error shows up as a failed comparison
        // and not as an error here.
        h[i] = android::parseInt<uint8_t>(std::string_view(hex + 2 * i, 2), 16).value_or(0);
    }
    return h;
}

// Gives 32 consecutive values: filledHash(1) holds 1 to 32 and filledHash(100) holds 100 to 131.
// Neighbouring bytes differ, so a shifted or reordered hash cannot compare equal. The cast wraps
// past 255.
Hash filledHash(uint8_t v) {
    Hash h;
    for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(v + i);
    return h;
}

// ==== Defaults of a plain IBase ==============================================

struct PlainBase : IBase {};

// Counts reports over the life of the process, so a test compares against a value taken just
// before and not against zero.
std::atomic<int> gSyspropReports{0};
void countSysprop() { ++gSyspropReports; }

// PlainBase overrides nothing, so the answers checked here are the ones IBase itself supplies to
// an implementation.
TEST(IBaseDefaults, PlainBaseAnswersForItself) {
    sp<IBase> base = new PlainBase;
    EXPECT_STREQ(IBase::descriptor, "android.hidl.base@1.0::IBase");
    EXPECT_FALSE(base->isRemote());

    std::vector<std::string> chain;
    // Counted apart from the content, because the callback appends: the test wants one call that
    // carries the whole chain. The checks after the call also rely on the callback having run
    // before it returned.
    int calls = 0;
    EXPECT_TRUE(base->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        ++calls;
                        for (const auto& s : c) chain.push_back(s);
                    }).isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chain, std::vector<std::string>{"android.hidl.base@1.0::IBase"});

    std::string descriptor;
    EXPECT_TRUE(base->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, "android.hidl.base@1.0::IBase");

    std::vector<Hash> hashes;
    EXPECT_TRUE(base->getHashChain([&](const hidl_vec<Hash>& h) { hashes.assign(h.begin(), h.end()); }).isOk());
    // Has to stop the test on a mismatch, since the next lines index the first element.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], hashFromHex("ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c"));
    EXPECT_EQ(hashes[0], Hash(kIBaseHash));

    DebugInfo info;
    EXPECT_TRUE(base->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, -1);
    EXPECT_EQ(info.ptr, 0u);
    // Holds where IBase reports a 64-bit process; a build that reports another architecture fails
    // here and in the text below.
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    EXPECT_EQ(toString(info), "{.pid = -1, .ptr = 0, .arch = IS_64BIT}");

    EXPECT_TRUE(base->ping().isOk());
    EXPECT_TRUE(base->setHALInstrumentation().isOk());
    EXPECT_TRUE(base->debug(hidl_handle(), {}).isOk());

    struct Recipient : hidl_death_recipient {
        void serviceDied(uint64_t, const wp<IBase>&) override {}
    };
    sp<hidl_death_recipient> r = new Recipient;
    EXPECT_TRUE(base->linkToDeath(r, 1));
    EXPECT_TRUE(base->unlinkToDeath(r));
    // The local default refuses a null recipient. BpHwBase differs: it accepts null, as the death
    // link tests further down show.
    EXPECT_FALSE(base->linkToDeath(nullptr, 1));
    EXPECT_FALSE(base->unlinkToDeath(nullptr));

    // The callback list belongs to the process, so the callback is taken out again below;
    // otherwise later reports in this process would go on counting.
    android::add_sysprop_change_callback(countSysprop, 0);
    const int before = gSyspropReports;
    EXPECT_TRUE(base->notifySyspropsChanged().isOk());
    EXPECT_EQ(gSyspropReports, before + 1);
    android::remove_sysprop_change_callback(countSysprop);

    // A cast to IBase hands back the same object and not a wrapper, and a null input stays null.
    sp<IBase> same = IBase::castFrom(base);
    EXPECT_EQ(same, base);
    sp<IBase> none = IBase::castFrom(nullptr);
    EXPECT_EQ(none, nullptr);
}

// ==== A scripted implementation ==============================================

constexpr const char* kTestDescriptor = "camres.test.base@1.0::IScripted";

// Records what reached it; answers with fixed, recognisable values.
struct ScriptedBase : IBase {
    std::mutex lock;
    int pings = 0;
    int instrumentations = 0;
    int syspropNotices = 0;
    int chainCalls = 0;
    std::vector<std::string> debugOptions;
    std::vector<int> debugInts;
    // Stays -1 until debug() runs with a real handle, and goes back to -1 when debug() gets a null
    // one.
    int debugFds = -1;
    bool failPing = false;
    int chainReplies = 1;  // how often interfaceChain calls its callback

    Return<void> interfaceChain(interfaceChain_cb cb) override {
        ++chainCalls;
        // With chainReplies at 0 the method returns OK without a result, and with 2 it delivers
        // the same pair of names twice. Both break the rule of one callback per call, which the
        // layers above have to cope with.
        for (int i = 0; i < chainReplies; ++i) cb({kTestDescriptor, IBase::descriptor});
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(kTestDescriptor);
        return Void();
    }
    Return<void> getHashChain(getHashChain_cb cb) override {
        // Two entries with different content, so a swapped order or a repeated entry is noticed.
        cb({filledHash(1), filledHash(100)});
        return Void();
    }
    Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        DebugInfo info;
        info.pid = 1234;
        // The eight bytes all differ and the top bit is set, so cutting the value to 32 bits,
        // swapping its halves or changing the byte order alters it.
        info.ptr = 0xfedcba9876543210ull;
        // The opposite of what the plain IBase test expects, so a default cannot pass for a
        // transported value.
        info.arch = DebugInfo::Architecture::IS_32BIT;
        cb(info);
        return Void();
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        debugOptions.assign(options.begin(), options.end());
        // Null when the hidl_handle wraps no native handle, hence the checks on h below.
        const native_handle_t* h = fd.getNativeHandle();
        debugFds = h ? h->numFds : -1;
        debugInts.clear();
        // A native handle keeps its descriptors first and its ints right behind them in one array.
        // With numFds = 1 and numInts = 2 the ints are data[1] and data[2]. They are copied
        // because the handle belongs to the caller.
        if (h) debugInts.assign(h->data + h->numFds, h->data + h->numFds + h->numInts);
        return Void();
    }
    Return<void> ping() override {
        ++pings;
        // The count goes up before this return, so a failed ping still shows that the call
        // arrived.
        if (failPing) return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not today");
        return Void();
    }
    Return<void> setHALInstrumentation() override {
        ++instrumentations;
        return Void();
    }
    Return<void> notifySyspropsChanged() override {
        ++syspropNotices;
        return Void();
    }
};

// ==== Client statics over the parcel encoding ================================

// Client proxy -> CopyingBinder (bytes really encoded) -> BnHwBase -> impl.
class BaseRoundTrip : public ::testing::Test {
  protected:
    // The order of these four members matters: members are initialised in the order of
    // declaration, and each of the later three is built from the one before it.
    sp<ScriptedBase> impl = new ScriptedBase;
    sp<BnHwBase> stub = new BnHwBase(impl);
    sp<CopyingBinder> wire = new CopyingBinder(stub);
    sp<BpHwBase> proxy = new BpHwBase(wire);
};

// One row per base transaction: how to call it with a callback counter.
struct BaseCall {
    const char* name;
    uint32_t code;
    // Flags the binder should see: 0 for a two-way call, FLAG_ONEWAY for a call without a reply.
    uint32_t flags;
    // True when the method hands its result to a callback, which should then run once on success
    // and not at all on failure.
    bool hasResult;
    // Makes the call on the given proxy and adds one to *results for each callback. Rows without a
    // result leave the counter alone.
    std::function<Return<void>(BpHwBase&, int* results)> call;
};

// The table is built on first use and shared by reference. The codes have to stay distinct,
// because the malformed reply test finds its row by code. A row added here is also run by the
// round-trip, dead peer and wrong token tests.
const std::vector<BaseCall>& baseCalls() {
    static const std::vector<BaseCall> calls = {
            {"interfaceChain", kInterfaceChainTransaction, 0, true,
             [](BpHwBase& p, int* n) { return p.interfaceChain([n](const hidl_vec<hidl_string>&) { ++*n; }); }},
            {"debug", kDebugTransaction, 0, false, [](BpHwBase& p, int*) { return p.debug(hidl_handle(), {"-v"}); }},
            {"interfaceDescriptor", kInterfaceDescriptorTransaction, 0, true,
             [](BpHwBase& p, int* n) { return p.interfaceDescriptor([n](const hidl_string&) { ++*n; }); }},
            {"getHashChain", kGetHashChainTransaction, 0, true,
             [](BpHwBase& p, int* n) { return p.getHashChain([n](const hidl_vec<Hash>&) { ++*n; }); }},
            {"setHALInstrumentation", kSetHALInstrumentationTransaction, 0, false,
             [](BpHwBase& p, int*) { return p.setHALInstrumentation(); }},
            {"ping", kPingTransaction, 0, false, [](BpHwBase& p, int*) { return p.ping(); }},
            {"getDebugInfo", kGetDebugInfoTransaction, 0, true,
             [](BpHwBase& p, int* n) { return p.getDebugInfo([n](const DebugInfo&) { ++*n; }); }},
            {"notifySyspropsChanged", kNotifySyspropsChangedTransaction, IBinder::FLAG_ONEWAY, false,
             [](BpHwBase& p, int*) { return p.notifySyspropsChanged(); }},
    };
    return calls;
}

TEST_F(BaseRoundTrip, EachMethodSendsItsCodeFlagsAndTheIBaseToken) {
    for (const BaseCall& c : baseCalls()) {
        SCOPED_TRACE(c.name);
        // The binder's counter runs on through the loop, so each row is judged by its difference:
        // one call, one transaction.
        const size_t before = wire->transactionCount();
        int results = 0;
        Return<void> ret = c.call(*proxy, &results);
        EXPECT_TRUE(ret.isOk()) << ret.description();
        EXPECT_EQ(results, c.hasResult ? 1 : 0);
        EXPECT_EQ(wire->transactionCount(), before + 1);
        EXPECT_EQ(wire->lastCode(), c.code);
        EXPECT_EQ(wire->lastFlags(), c.flags);
        Parcel request;
        // Loads the captured request bytes into a fresh parcel, so that the token is read back the
        // way a server would read it.
        ASSERT_EQ(request.setIpcData(wire->lastRequest(), {}, {}), OK);
        EXPECT_TRUE(request.enforceInterface(IBase::descriptor));
    }
    // The loop ran each of these methods once, so a count of 1 shows that the request reached the
    // implementation and was not delivered twice.
    EXPECT_EQ(impl->pings, 1);
    EXPECT_EQ(impl->instrumentations, 1);
    EXPECT_EQ(impl->syspropNotices, 1);
}

// Checks content where the test above checks the envelope: results travel from the implementation
// to the client, and the debug arguments travel the other way.
TEST_F(BaseRoundTrip, ResultsAndArgumentsSurviveTheEncoding) {
    std::vector<std::string> chain;
    ASSERT_TRUE(
            proxy->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain.assign(c.begin(), c.end()); }).isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{kTestDescriptor, IBase::descriptor}));

    std::string descriptor;
    ASSERT_TRUE(proxy->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, kTestDescriptor);

    std::vector<Hash> hashes;
    ASSERT_TRUE(proxy->getHashChain([&](const hidl_vec<Hash>& h) { hashes.assign(h.begin(), h.end()); }).isOk());
    EXPECT_EQ(hashes, (std::vector<Hash>{filledHash(1), filledHash(100)}));

    DebugInfo info;
    ASSERT_TRUE(proxy->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, 1234);
    EXPECT_EQ(info.ptr, 0xfedcba9876543210ull);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_32BIT);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The two pipe ends have different owners: this object closes the read end, while the write
    // end goes into the handle and is closed with it.
    const android::UniqueFd readEnd(pipeFds[0]);
    // One descriptor and two ints, so data[0] is the descriptor and data[1] and data[2] are the
    // ints.
    native_handle_t* h = native_handle_create(1, 2);
    ASSERT_NE(h, nullptr);
    h->data[0] = pipeFds[1];
    h->data[1] = 11;
    // A negative value next to a positive one shows that sign and order are both kept.
    h->data[2] = -22;
    // The empty second option has to arrive as an empty string and must not be dropped. The
    // hidl_handle made from a raw pointer does not own it, so h is still ours after the call.
    ASSERT_TRUE(proxy->debug(hidl_handle(h), {"--all", ""}).isOk());
    EXPECT_EQ(impl->debugFds, 1);
    EXPECT_EQ(impl->debugInts, (std::vector<int>{11, -22}));
    EXPECT_EQ(impl->debugOptions, (std::vector<std::string>{"--all", ""}));
    // Closing comes first, because it reads the descriptors out of the memory that the next line
    // frees.
    native_handle_close(h);
    native_handle_delete(h);

    // A null handle travels as null.
    ASSERT_TRUE(proxy->debug(hidl_handle(), {}).isOk());
    // The call before left 1 in this field, so -1 proves that the second call arrived and carried
    // no handle, as opposed to a handle with zero descriptors.
    EXPECT_EQ(impl->debugFds, -1);
}

// An error status set by the implementation crosses the wire with both its code and its message,
// and is not turned into a transport failure.
TEST_F(BaseRoundTrip, ServerFailureStatusReachesTheCaller) {
    impl->failPing = true;
    Return<void> ret = proxy->ping();
    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_EQ(ret.getStatus().exceptionMessage(), "not today");
}

TEST_F(BaseRoundTrip, ImplementationThatRepliesTwiceGivesOneResult) {
    impl->chainReplies = 2;
    int results = 0;
    std::vector<std::string> chain;
    ASSERT_TRUE(proxy->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                         ++results;
                         chain.assign(c.begin(), c.end());
                     }).isOk());
    // Only one of the two replies gets through. The size of 2 below is the two names of that
    // single chain, since assign() replaces the content and does not append.
    EXPECT_EQ(results, 1);
    EXPECT_EQ(chain.size(), 2u);
}

// The implementation itself returned an OK status, so this failure is made by the layers between
// it and the caller. Without it, a caller would see success and wait for a result that never came.
TEST_F(BaseRoundTrip, ImplementationThatNeverRepliesFailsTheCall) {
    impl->chainReplies = 0;
    int results = 0;
    Return<void> ret = proxy->interfaceChain([&](const hidl_vec<hidl_string>&) { ++results; });
    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_EQ(ret.getStatus().exceptionMessage(), "IBase::interfaceChain returned without calling its result callback");
    EXPECT_EQ(results, 0);
}

// The rows include the one-way call, which also has to report the dead peer although it expects no
// reply.
TEST_F(BaseRoundTrip, DeadPeerFoldsIntoEveryResultWithoutCallingBack) {
    wire->setDead(true);
    for (const BaseCall& c : baseCalls()) {
        SCOPED_TRACE(c.name);
        int results = 0;
        Return<void> ret = c.call(*proxy, &results);
        ASSERT_FALSE(ret.isOk());
        EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(ret.getStatus().transactionError(), DEAD_OBJECT);
        EXPECT_TRUE(ret.isDeadObject());
        EXPECT_EQ(results, 0);
    }
    // The binder refused the calls before they reached the stub, so the implementation has seen
    // nothing.
    EXPECT_EQ(impl->pings, 0);
}

// ==== Client statics against malformed replies ===============================

using ReplyWriter = std::function<void(Parcel*)>;

// Writes the status record that stands ahead of the results in a reply. A case that starts with it
// gets past the status check, so its fault lies in the results. The ASSERT leaves only this
// helper, not the test that called it.
void writeOk(Parcel* p) { ASSERT_EQ(android::hardware::writeToParcel(Status::ok(), p), OK); }

// Pairs a hand-written reply with the status the client should make of it. The code picks the row
// in baseCalls() that is used to make the call.
struct MalformedCase {
    const char* name;
    uint32_t code;  // which base call
    ReplyWriter reply;
    int32_t exception;  // expected exception code
    status_t error;     // expected transport error (OK: any non-zero)
};

const std::vector<MalformedCase>& malformedCases() {
    static const std::vector<MalformedCase> cases = {
            {"empty reply", kPingTransaction, [](Parcel*) {}, Status::EX_TRANSACTION_FAILED, OK},
            {"status record truncated", kPingTransaction,
             [](Parcel* p) {
                 p->writeInt32(Status::EX_ILLEGAL_STATE);  // no message, no error
             },
             Status::EX_TRANSACTION_FAILED, OK},
            {"exception in the record comes back as is", kInterfaceChainTransaction,
             [](Parcel* p) {
                 android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_SECURITY, "denied"), p);
                 // A complete chain of one string follows the exception, so a client that
                 // overlooked the exception would have a result to deliver and the callback count
                 // would show it.
                 p->writeUint32(1);
                 p->writeString(std::string("never read"));
             },
             Status::EX_SECURITY, OK},
            {"chain: count without strings", kInterfaceChainTransaction,
             [](Parcel* p) {
                 writeOk(p);
                 // Three strings are announced and one is there. The call has to fail as a whole
                 // and not hand over the one string that could be read.
                 p->writeUint32(3);
                 p->writeString(std::string("one"));
             },
             Status::EX_TRANSACTION_FAILED, OK},
            {"chain: hostile count", kInterfaceChainTransaction,
             [](Parcel* p) {
                 writeOk(p);
                 // No bytes follow this count, so it must be rejected by comparing it with the
                 // data left, before memory is set aside for 4294967295 strings.
                 p->writeUint32(0xffffffffu);
             },
             Status::EX_TRANSACTION_FAILED, BAD_VALUE},
            {"chain: count missing", kInterfaceChainTransaction, [](Parcel* p) { writeOk(p); },
             Status::EX_TRANSACTION_FAILED, OK},
            {"descriptor: an int where the string should be", kInterfaceDescriptorTransaction,
             [](Parcel* p) {
                 writeOk(p);
                 // These four bytes are the only data behind the status record.
                 p->writeInt32(-1);
             },
             Status::EX_TRANSACTION_FAILED, OK},
            {"hashes: a 31-byte entry", kGetHashChainTransaction,
             [](Parcel* p) {
                 writeOk(p);
                 p->writeUint32(1);
                 uint8_t bytes[36] = {};
                 // One byte short of the 32 that a hash needs, so it is the entry that is wrong
                 // while the count of 1 is right.
                 p->writeBuffer(bytes, 31);
                 p->writeUint32(0);  // keep enough bytes for the count check
             },
             Status::EX_TRANSACTION_FAILED, BAD_VALUE},
            {"hashes: hostile count", kGetHashChainTransaction,
             [](Parcel* p) {
                 writeOk(p);
                 // A thousand hashes would need at least 32000 bytes, and the reply holds a single
                 // one. That one is well formed, so the count alone is the reason to refuse.
                 p->writeUint32(1000);
                 uint8_t bytes[32] = {};
                 p->writeBuffer(bytes, 32);
             },
             Status::EX_TRANSACTION_FAILED, BAD_VALUE},
            {"debug info truncated", kGetDebugInfoTransaction,
             [](Parcel* p) {
                 writeOk(p);
                 // The pid and the ptr are present and the architecture is missing. Two good
                 // fields must not lead to a half-filled DebugInfo.
                 p->writeInt32(1);
                 p->writeUint64(2);
             },
             Status::EX_TRANSACTION_FAILED, OK},
    };
    return cases;
}

// Unreadable replies become EX_TRANSACTION_FAILED with a non-zero error. The row with a
// well-formed exception record is the contrast: its exception comes back unchanged.
TEST(BpHwBaseMalformedReply, EveryDecodingFailureIsATransportFailure) {
    for (const MalformedCase& c : malformedCases()) {
        SCOPED_TRACE(c.name);
        sp<FakeRemoteBinder> remote = new FakeRemoteBinder([&](uint32_t, const Parcel&, Parcel* reply, uint32_t) {
            c.reply(reply);
            // The transport itself reports success, so a failure seen by the caller comes from
            // decoding the reply.
            return OK;
        });
        sp<BpHwBase> proxy = new BpHwBase(remote);
        const BaseCall* call = nullptr;
        for (const BaseCall& b : baseCalls()) {
            if (b.code == c.code) call = &b;
        }
        // Stops here if a case names a code that has no row in the table, since the pointer is
        // used next.
        ASSERT_NE(call, nullptr);
        int results = 0;
        Return<void> ret = call->call(*proxy, &results);
        EXPECT_EQ(remote->lastCode(), c.code);
        ASSERT_FALSE(ret.isOk());
        EXPECT_EQ(ret.getStatus().exceptionCode(), c.exception);
        // The transport error is compared only for transport failures. In the table OK stands for
        // "some error": a truncated reply has to fail, but the exact code is left open.
        if (c.exception == Status::EX_TRANSACTION_FAILED) {
            if (c.error == OK) {
                EXPECT_NE(ret.getStatus().transactionError(), OK);
            } else {
                EXPECT_EQ(ret.getStatus().transactionError(), c.error);
            }
        }
        EXPECT_EQ(results, 0) << "callback must not run on a failed call";
    }
}

// An error returned by the binder keeps its value on the way to the caller: TIMED_OUT stays
// TIMED_OUT and is not folded into a general failure.
TEST(BpHwBaseMalformedReply, TransportStatusIsCarriedAndOneWayReadsNoReply) {
    sp<FakeRemoteBinder> remote =
            new FakeRemoteBinder([](uint32_t, const Parcel&, Parcel*, uint32_t) { return android::TIMED_OUT; });
    sp<BpHwBase> proxy = new BpHwBase(remote);
    Return<void> ret = proxy->ping();
    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(ret.getStatus().transactionError(), android::TIMED_OUT);

    // A one-way call succeeds on an empty reply: there is nothing to read.
    remote->setHandler([](uint32_t, const Parcel&, Parcel*, uint32_t) { return OK; });
    EXPECT_TRUE(proxy->notifySyspropsChanged().isOk());
    EXPECT_EQ(remote->lastFlags(), IBinder::FLAG_ONEWAY);
}

// An interface object that reaches no binder at all.
class Binderless : public android::hardware::IInterface {
  protected:
    IBinder* onAsBinder() override { return nullptr; }
};

// Calls the static client functions directly, because they take an interface pointer and can so be
// given an object whose binder is null. The three rows cover the three shapes of call, and each
// should report DEAD_OBJECT.
TEST(BpHwBaseMalformedReply, ObjectWithoutABinderFailsAsADeadOneOnEveryKindOfCall) {
    sp<Binderless> object = new Binderless;
    int results = 0;
    const std::vector<std::pair<const char*, std::function<Return<void>()>>> calls = {
            {"two-way, no results", [&] { return BpHwBase::_hidl_ping(object.get(), nullptr); }},
            {"two-way with a callback",
             [&] {
                 return BpHwBase::_hidl_interfaceChain(object.get(), nullptr,
                                                       [&](const hidl_vec<hidl_string>&) { ++results; });
             }},
            {"one-way", [&] { return BpHwBase::_hidl_notifySyspropsChanged(object.get(), nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        Return<void> ret = call();
        ASSERT_FALSE(ret.isOk());
        EXPECT_EQ(ret.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(ret.getStatus().transactionError(), DEAD_OBJECT);
    }
    EXPECT_EQ(results, 0);
}

// ==== Server side: BnHwBase ==================================================

class BaseStub : public ::testing::Test {
  protected:
    // Runs a transaction straight on the stub; counts the replies.
    status_t send(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) {
        // The counter runs on over the whole test, so a zero at the end covers each request sent
        // before it.
        return stub->transact(code, data, reply, flags, [this](Parcel&) { ++replies; });
    }

    sp<ScriptedBase> impl = new ScriptedBase;
    sp<BnHwBase> stub = new BnHwBase(impl);
    int replies = 0;
};

TEST_F(BaseStub, WrongOrMissingTokenIsBadTypeAndTouchesNothing) {
    for (const BaseCall& c : baseCalls()) {
        SCOPED_TRACE(c.name);
        // A token of the right length with its last letter changed, an empty token and no token at
        // all. With nullptr the request stays empty.
        const char* const tokens[] = {"android.hidl.base@1.0::IBasf", "", nullptr};
        for (const char* token : tokens) {
            Parcel data;
            if (token != nullptr) {
                ASSERT_EQ(data.writeInterfaceToken(token), OK);
            }
            Parcel reply;
            EXPECT_EQ(send(c.code, data, &reply, c.flags), BAD_TYPE);
            // An empty reply shows that the token is checked before anything is written, so no
            // partial answer is left behind.
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
    EXPECT_EQ(replies, 0);
    // The counters only go up, so a sum of zero means that each of them is zero.
    EXPECT_EQ(impl->pings + impl->instrumentations + impl->syspropNotices + impl->chainCalls, 0);
}

TEST_F(BaseStub, UnknownCodesAreUnknownTransaction) {
    for (uint32_t code : {0u, 1u, 17u, 0x0effffffu, 0x0f000000u, 0x0f504e48u, 0xffffffffu}) {
        SCOPED_TRACE(code);
        Parcel data;
        // The token is valid, so the code is the only thing left to refuse.
        ASSERT_EQ(data.writeInterfaceToken(IBase::descriptor), OK);
        Parcel reply;
        EXPECT_EQ(send(code, data, &reply), UNKNOWN_TRANSACTION);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_EQ(replies, 0);
}

// Each body follows a valid token, so the refusal comes from decoding the arguments. Decoding has
// to be complete before the implementation is called.
TEST_F(BaseStub, TruncatedOrGarbageDebugRequestsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Parcel*)> body;  // after the token
    };
    const Case cases[] = {
            {"nothing after the token", [](Parcel*) {}},
            {"handle header only", [](Parcel* p) { p->writeInt32(0); }},
            {"negative counts in the handle",
             [](Parcel* p) {
                 p->writeInt32(-5);
                 p->writeInt32(2);
             }},
            {"handle but no option count", [](Parcel* p) { p->writeNativeHandle(nullptr); }},
            {"hostile option count",
             [](Parcel* p) {
                 // A null handle is a valid first argument, which lets decoding go on to the
                 // option count.
                 p->writeNativeHandle(nullptr);
                 // Four bytes for each of these options makes 2^32, which is 0 in 32-bit
                 // arithmetic, so a size check that multiplies in 32 bits would let the count
                 // through.
                 p->writeUint32(0x40000000u);
             }},
            {"fewer options than counted",
             [](Parcel* p) {
                 p->writeNativeHandle(nullptr);
                 p->writeUint32(2);
                 p->writeString(std::string("only one"));
                 // Gives the decoder some bytes where the second option should be, though they do
                 // not form a string.
                 p->writeUint32(0);
             }},
            {"a float where a string should be",
             [](Parcel* p) {
                 p->writeNativeHandle(nullptr);
                 p->writeUint32(1);
                 p->writeFloat(3.5f);
                 p->writeUint32(0);
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel data;
        ASSERT_EQ(data.writeInterfaceToken(IBase::descriptor), OK);
        c.body(&data);
        Parcel reply;
        // Only a failure is asked for, since the kind of error may differ from case to case.
        EXPECT_NE(send(kDebugTransaction, data, &reply), OK);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(impl->debugFds, -1) << "implementation must not be called";
    EXPECT_TRUE(impl->debugOptions.empty());
}

// Cuts a good request at each four-byte step, from no bytes at all up to one step short of the
// end. Each cut has to fail without a reply, and then the whole request has to succeed, which
// proves that the cuts were made from a valid one.
TEST_F(BaseStub, EveryPrefixOfAGoodDebugRequestIsRefusedUntilComplete) {
    Parcel full;
    ASSERT_EQ(full.writeInterfaceToken(IBase::descriptor), OK);
    ASSERT_EQ(full.writeNativeHandle(nullptr), OK);
    ASSERT_EQ(full.writeUint32(2), OK);
    ASSERT_EQ(full.writeString(std::string("-a")), OK);
    ASSERT_EQ(full.writeString(std::string("b")), OK);
    const std::vector<uint8_t> bytes(full.data(), full.data() + full.dataSize());
    for (size_t n = 0; n < bytes.size(); n += 4) {
        SCOPED_TRACE(n);
        Parcel data;
        ASSERT_EQ(data.setIpcData(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n), {}, {}), OK);
        Parcel reply;
        EXPECT_NE(send(kDebugTransaction, data, &reply), OK);
    }
    EXPECT_EQ(replies, 0);
    Parcel reply;
    EXPECT_EQ(send(kDebugTransaction, full, &reply), OK);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(impl->debugOptions, (std::vector<std::string>{"-a", "b"}));
}

TEST_F(BaseStub, SuccessfulHandlerRepliesOnceWithAnOkRecord) {
    Parcel data;
    ASSERT_EQ(data.writeInterfaceToken(IBase::descriptor), OK);
    Parcel reply;
    int direct = 0;
    // Calls the static handler without going through transact(), so the single callback counted
    // here is the handler's own and not one added for it.
    EXPECT_EQ(BnHwBase::_hidl_ping(stub.get(), data, &reply, [&](Parcel&) { ++direct; }), OK);
    EXPECT_EQ(direct, 1);
    // Writing left the position at the end, so it goes back to the start before the record is
    // read.
    reply.setDataPosition(0);
    // Starts as an error, so that isOk() can only come true through the record that was read.
    Status s = Status::fromExceptionCode(Status::EX_SECURITY);
    ASSERT_EQ(android::hardware::readFromParcel(&s, reply), OK);
    EXPECT_TRUE(s.isOk());
    // Ping has no result, so nothing may follow the status record.
    EXPECT_EQ(reply.dataAvail(), 0u);
    EXPECT_EQ(impl->pings, 1);
}

TEST_F(BaseStub, IdentityAndSubclassCheck) {
    EXPECT_EQ(stub->getImpl(), impl);
    EXPECT_EQ(stub->instrumentationPackage(), "android.hidl.base@1.0");
    EXPECT_EQ(stub->instrumentationInterface(), "IBase");
    sp<BnHwBase> named = new BnHwBase(impl, "pkg@1.0", "IThing");
    EXPECT_EQ(named->instrumentationPackage(), "pkg@1.0");
    EXPECT_EQ(named->instrumentationInterface(), "IThing");

    // Shows that the descriptor is compared by its text and not by its pointer. The shortened name
    // below shows that a matching prefix is not enough.
    const std::string copy = IBase::descriptor;  // same text, other address
    EXPECT_TRUE(stub->checkSubclass(IBase::descriptor));
    EXPECT_TRUE(stub->checkSubclass(copy.c_str()));
    EXPECT_FALSE(stub->checkSubclass("android.hidl.base@1.0::IBas"));
    EXPECT_FALSE(stub->checkSubclass(nullptr));
    EXPECT_EQ(stub->localBinder(), stub.get());
}

TEST_F(BaseStub, TransactHookSeesCodesAndCanAnswerInstead) {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // What the hook returns: a value answers the transaction in place of the stub, and an empty
    // optional lets it go on as usual.
    std::optional<status_t> answer = android::PERMISSION_DENIED;
    // Removes the hook however the test ends: it is process-wide.
    struct HookGuard {
        // The hook refers to seen and answer. The guard is declared after them and so destroyed
        // before them, which means the hook is gone before they are.
        ~HookGuard() { android::hidl::base::V1_0::testing::setBaseTransactHook(nullptr); }
    } guard;
    android::hidl::base::V1_0::testing::setBaseTransactHook([&](uint32_t code, uint32_t flags) {
        seen.emplace_back(code, flags);
        return answer;
    });
    Parcel data;
    ASSERT_EQ(data.writeInterfaceToken(IBase::descriptor), OK);
    Parcel reply;
    EXPECT_EQ(send(kPingTransaction, data, &reply), android::PERMISSION_DENIED);
    EXPECT_EQ(impl->pings, 0);

    answer.reset();  // observe only
    // Reuses the same request parcel: each transaction reads it from the start, so the token is
    // found again.
    EXPECT_EQ(send(kNotifySyspropsChangedTransaction, data, &reply, IBinder::FLAG_ONEWAY), OK);
    EXPECT_EQ(impl->syspropNotices, 1);

    android::hidl::base::V1_0::testing::setBaseTransactHook(nullptr);
    EXPECT_EQ(send(kPingTransaction, data, &reply), OK);
    EXPECT_EQ(impl->pings, 1);
    // Two entries for three transactions, because the last ping was sent after the hook had been
    // removed.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{
                            {kPingTransaction, 0u}, {kNotifySyspropsChangedTransaction, IBinder::FLAG_ONEWAY}}));
}

// ==== BpHwBase death links ===================================================

struct CountingRecipient : hidl_death_recipient {
    // Keeps the cookie and a weak reference to the object that died, so recording a death does not
    // keep the proxy alive.
    std::vector<std::pair<uint64_t, wp<IBase>>> deaths;
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override { deaths.emplace_back(cookie, who); }
};

TEST(BpHwBaseDeathLinks, NewestLinkOfARecipientIsUndoneFirst) {
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder;
    sp<BpHwBase> proxy = new BpHwBase(remote);
    sp<CountingRecipient> r = new CountingRecipient;

    EXPECT_TRUE(proxy->linkToDeath(r, 1));
    EXPECT_TRUE(proxy->linkToDeath(r, 2));
    // Taken before the unlinks, so that the order of undoing can be compared with it.
    auto links = remote->linkCalls();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].cookie, nullptr);  // the client's cookie stays with the adapter
    EXPECT_EQ(links[0].flags, 0u);
    // Each link has an adapter of its own, even for the same recipient. That is what allows one
    // link to be undone while the other stays.
    EXPECT_FALSE(links[0].recipient == links[1].recipient);

    // Two links take two unlinks. The first undoes cookie 2 and the second cookie 1, as the
    // crossed indexes below check.
    EXPECT_TRUE(proxy->unlinkToDeath(r));
    EXPECT_TRUE(proxy->unlinkToDeath(r));
    EXPECT_FALSE(proxy->unlinkToDeath(r));  // nothing left: nothing sent
    auto unlinks = remote->unlinkCalls();
    ASSERT_EQ(unlinks.size(), 2u);
    EXPECT_TRUE(unlinks[0].recipient == links[1].recipient);
    EXPECT_TRUE(unlinks[1].recipient == links[0].recipient);
    EXPECT_EQ(remote->linkCount(), 0u);
}

// Follows the proxy's own list when the binder refuses. The number of unlink calls at the binder
// tells whether the proxy found an adapter to ask about.
TEST(BpHwBaseDeathLinks, RefusalsAreFalseAndTheAdapterStaysListed) {
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder;
    sp<BpHwBase> proxy = new BpHwBase(remote);
    sp<CountingRecipient> r = new CountingRecipient;

    remote->setLinkResult(DEAD_OBJECT);
    EXPECT_FALSE(proxy->linkToDeath(r, 1));
    // The refused adapter is still listed, so an unlink finds it and asks.
    remote->setUnlinkResult(android::NAME_NOT_FOUND);
    EXPECT_FALSE(proxy->unlinkToDeath(r));
    EXPECT_EQ(remote->unlinkCalls().size(), 1u);
    // ... and removed it, whatever the binder said.
    EXPECT_FALSE(proxy->unlinkToDeath(r));
    // Still one, so the second attempt found nothing in the list and sent nothing.
    EXPECT_EQ(remote->unlinkCalls().size(), 1u);

    // A never-linked recipient matches nothing.
    sp<CountingRecipient> other = new CountingRecipient;
    EXPECT_FALSE(proxy->unlinkToDeath(other));
    EXPECT_EQ(remote->unlinkCalls().size(), 1u);

    // A null recipient gets an adapter like any other and is found by null.
    remote->setLinkResult(OK);
    remote->setUnlinkResult(OK);
    EXPECT_TRUE(proxy->linkToDeath(nullptr, 9));
    EXPECT_TRUE(proxy->unlinkToDeath(nullptr));
}

// The binder knows nothing of the cookie, so the adapter has to add the cookie and the proxy when
// it passes the death on.
TEST(BpHwBaseDeathLinks, DeathReachesTheRecipientWithCookieAndProxy) {
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder;
    sp<BpHwBase> proxy = new BpHwBase(remote);
    sp<CountingRecipient> r = new CountingRecipient;
    ASSERT_TRUE(proxy->linkToDeath(r, 77));
    remote->sendObituary();
    ASSERT_EQ(r->deaths.size(), 1u);
    EXPECT_EQ(r->deaths[0].first, 77u);
    // Promotion works because the test still holds the proxy, and it has to give that same object
    // and not a new one.
    EXPECT_EQ(r->deaths[0].second.promote(), proxy);
}

}  // namespace
