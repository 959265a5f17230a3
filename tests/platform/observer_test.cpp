/*
 * Makes calls on hwbinder objects with observers installed, and checks both what the observers are
 * told and how their answers change the calls. A call takes one of three roads: straight to an
 * EchoBinder in this process, to the same binder after setIncomingCall() as if a transport had
 * delivered it, or through a BpHwBinder to a FakeConnection. A Recorder copies each event into a
 * Seen and may answer with an action, and the tests compare the recorded sequence with what the
 * caller, handler or connection saw. Installed observers are shared by the whole process, so each
 * test has to remove its own before it ends.
 */
#include <hidl/TransactionObserver.h>

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "observe/CallObservers.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_ERROR;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::BinderConnection;
using android::hardware::BpHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::details::addTransactionObserver;
using android::hardware::details::CallAction;
using android::hardware::details::CallEvent;
using android::hardware::details::CallPhase;
using android::hardware::details::CallSide;
using android::hardware::details::callsObserved;
using android::hardware::details::currentOutgoingCall;
using android::hardware::details::currentTid;
using android::hardware::details::IncomingCall;
using android::hardware::details::newCallId;
using android::hardware::details::OutgoingCall;
using android::hardware::details::OutgoingCallScope;
using android::hardware::details::removeTransactionObserver;
using android::hardware::details::setIncomingCall;
using android::hardware::details::takeIncomingCall;
using android::hardware::details::TransactionObserver;
using namespace std::chrono_literals;

constexpr char kDescriptor[] = "vendor.test.observe@1.0::IEcho";
constexpr uint32_t kCode = 7;
// The process and thread ids differ from each other, so that an event which mixes them up fails.
constexpr pid_t kPeerPid = 4242;
constexpr pid_t kPeerTid = 4343;

// Read from the monotonic clock, so the tests can set it against the events' startNs and endNs.
// The seconds are widened before they are multiplied, which keeps the product out of a narrower
// time_t: 2 s and 5 ns give 2000000005.
int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A status without a name here comes out as its number, so an unexpected one still shows in a
// failed comparison.
std::string statusName(status_t s) {
    switch (s) {
        case OK: return "OK";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case BAD_VALUE: return "BAD_VALUE";
        default: return std::to_string(s);
    }
}

// What an observer was told, copied out of the event (whose pointers live
// only as long as the call).
struct Seen {
    CallSide side;
    CallPhase phase;
    uint64_t callId;
    std::string descriptor;
    uint32_t code;
    uint32_t flags;
    // Kept to compare addresses only. The parcel belongs to the caller and may be gone when the
    // test looks at the record.
    const Parcel* request;
    // Kept apart from replyBytes, which is empty both for no reply and for a reply without data.
    bool hasReply;
    std::vector<uint8_t> replyBytes;
    status_t status;
    pid_t callingPid, callingTid, servingPid, servingTid;
    int64_t startNs, endNs;
    bool injected = false;

    // Gives for example "server.end:BAD_VALUE", the form in which the tables below spell their
    // expected events.
    std::string name() const {
        return std::string(side == CallSide::kClient ? "client" : "server") +
               (phase == CallPhase::kStart ? ".start:" : ".end:") + statusName(status);
    }
};

// Joins the names with single spaces, in the order recorded, so one string comparison checks the
// number, order and status of the events.
std::string names(const std::vector<Seen>& seen) {
    std::string out;
    for (const Seen& s : seen) out += (out.empty() ? "" : " ") + s.name();
    return out;
}

// Records every event and answers with `act` (no action when unset).
class Recorder : public TransactionObserver {
  public:
    using Act = std::function<CallAction(const CallEvent&)>;
    explicit Recorder(Act a = nullptr) : act(std::move(a)) {}

    // The event is stored before the answer is given. A record therefore shows the status as it
    // stood before this observer replaced it, and the replacement is visible only in later events.
    void onTransaction(const CallEvent& e, CallAction* action) override {
        EXPECT_NE(e.request, nullptr);
        // The values follow the order of Seen's fields; replyBytes starts empty and is filled
        // below if there is a reply.
        Seen s{e.side,       e.phase,      e.callId,     std::string(e.interfaceDescriptor),
               e.code,       e.flags,      e.request,    e.reply != nullptr,
               {},           e.status,     e.callingPid, e.callingTid,
               e.servingPid, e.servingTid, e.startNs,    e.endNs};
        s.injected = e.injected;
        if (e.reply != nullptr) s.replyBytes.assign(e.reply->data(), e.reply->data() + e.reply->dataSize());
        {
            // Held only for the push. The copying is done before it and act runs after it, so act
            // may call seen() without blocking itself.
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(std::move(s));
        }
        if (act) *action = act(e);
    }

    // Returns a copy, so a test can go through the events while further calls add to the record.
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

  private:
    const Act act;
    mutable std::mutex mutex;
    std::vector<Seen> recorded;
};

// Installs an observer for one scope.
class Installed {
  public:
    // The member is what gets installed, because the parameter has been moved from by then. The
    // destructor removes the same pointer.
    explicit Installed(sp<TransactionObserver> o) : observer(std::move(o)) { addTransactionObserver(observer); }
    ~Installed() { removeTransactionObserver(observer); }
    // A copy would remove the observer a second time, and that would take away another
    // installation of it, if there is one.
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

  private:
    const sp<TransactionObserver> observer;
};

// Acts at one (side, phase) only.
Recorder::Act at(CallSide side, CallPhase phase, CallAction action) {
    // Captures by value, since the function outlives this call. Events at any other point get a
    // default action, which neither delays nor replaces.
    return [=](const CallEvent& e) { return e.side == side && e.phase == phase ? action : CallAction{}; };
}

// kCallback answers through the callback, kReturnOnly fills the reply and only returns OK, and
// kFail returns BAD_VALUE with the reply untouched.
enum class Reply { kCallback, kReturnOnly, kFail };

// Reads the token and an int32 v, replies v + 1 in the way the test sets.
class EchoBinder : public BHwBinder {
  public:
    explicit EchoBinder(Reply r = Reply::kCallback) : mode(r) {}

    // Atomic: many threads call one binder in the test of concurrent calls.
    std::atomic<int> runs{0};
    std::atomic<int64_t> ranAtNs{0};
    // Starts at 99 so that a handler which never ran cannot pass for one that started at position
    // 0.
    std::atomic<size_t> positionAtEntry{99};
    std::atomic<bool> tokenMatched{false};

  protected:
    status_t onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t flags, TransactCallback cb) override {
        ranAtNs = nowNs();
        ++runs;
        // Has to be read before enforceInterface(), which moves the position past the token. The
        // readInt32() after it depends on that move.
        positionAtEntry = data.dataPosition();
        tokenMatched = data.enforceInterface(kDescriptor);
        int32_t v = 0;
        (void)data.readInt32(&v);
        // Must come before any use of reply, which is null when a test makes a one-way call.
        if ((flags & FLAG_ONEWAY) != 0) return OK;
        switch (mode) {
            case Reply::kCallback:
                EXPECT_EQ(reply->writeInt32(v + 1), OK);
                cb(*reply);
                return OK;
            case Reply::kReturnOnly: EXPECT_EQ(reply->writeInt32(v + 1), OK); return OK;
            case Reply::kFail: return BAD_VALUE;
        }
        return OK;
    }

  private:
    const Reply mode;
};

// The transport's part for a proxy: takes the call id, says who served it.
class FakeConnection : public BinderConnection {
  public:
    // Stands in for the process on the other side. It notes the time, the call and the id it was
    // given, then writes the serving ids into the open outgoing call, from where the proxy's end
    // event gets them. This happens before the result is looked at, so a failing call reports who
    // served it too.
    status_t transact(uint64_t, uint32_t, const Parcel&, Parcel* reply, uint32_t flags) override {
        calledAtNs = nowNs();
        ++calls;
        // Null while no observer is installed, in which case there is no record to fill in.
        OutgoingCall* call = currentOutgoingCall();
        sawOutgoing = call != nullptr;
        if (call != nullptr) {
            idSeen = call->callId;
            call->servingPid = kPeerPid;
            call->servingTid = kPeerTid;
        }
        if (result == OK && reply != nullptr && (flags & IBinder::FLAG_ONEWAY) == 0) {
            // Fixed at 43, where an EchoBinder answers the default request with 42, so a reply
            // tells which of the two produced it.
            EXPECT_EQ(reply->writeInt32(43), OK);
        }
        return result;
    }
    void releaseHandle(uint64_t) override {}

    // Atomic, as EchoBinder's.
    std::atomic<status_t> result{OK};
    std::atomic<int> calls{0};
    std::atomic<bool> sawOutgoing{false};
    std::atomic<uint64_t> idSeen{0};
    std::atomic<int64_t> calledAtNs{0};
};

// Writes the layout EchoBinder reads: the token, then the number. The default of 41 comes back as
// 42. A failed ASSERT leaves this helper only, and the calling test goes on.
void writeRequest(Parcel* data, int32_t v = 41) {
    ASSERT_EQ(data->writeInterfaceToken(kDescriptor), OK);
    ASSERT_EQ(data->writeInt32(v), OK);
}

// Lets a Parcel do the encoding, so the expected bytes do not depend on how it stores an integer.
std::vector<uint8_t> int32Bytes(int32_t v) {
    Parcel p;
    EXPECT_EQ(p.writeInt32(v), OK);
    return {p.data(), p.data() + p.dataSize()};
}

class ObserverTest : public ::testing::Test {
  protected:
    // An observer left behind would be told of the next test's calls and could change them, so the
    // test that leaked it is the one to fail.
    void TearDown() override { EXPECT_FALSE(callsObserved()) << "a test left an observer installed"; }
};

// ==== A call on a local object ===============================================

struct LocalCase {
    const char* name;
    Reply reply;
    uint32_t flags;
    status_t status;
    bool replySeen;  // at both kEnds
};

// A handler that returns OK without using the callback still counts as having replied. A failed
// call and a one-way call show no reply on either side.
constexpr LocalCase kLocalCases[] = {
        {"handler replies through its callback", Reply::kCallback, 0, OK, true},
        {"handler returns OK without replying", Reply::kReturnOnly, 0, OK, true},
        {"handler fails", Reply::kFail, 0, BAD_VALUE, false},
        {"one-way", Reply::kCallback, IBinder::FLAG_ONEWAY, OK, false},
};

TEST_F(ObserverTest, LocalCallIsSeenFromBothSidesInOrder) {
    for (const LocalCase& c : kLocalCases) {
        SCOPED_TRACE(c.name);
        sp<Recorder> recorder = new Recorder;
        // Lives for one case, so each case begins with an empty record and with no other observer
        // installed.
        Installed installed(recorder);
        sp<EchoBinder> binder = new EchoBinder(c.reply);
        const sp<IBinder> asBinder = binder;
        Parcel data;
        writeRequest(&data);
        Parcel reply;
        const int64_t before = nowNs();
        const bool oneway = (c.flags & IBinder::FLAG_ONEWAY) != 0;
        // A caller that takes the reply through a callback gets it once the
        // client's kEnd has been told.
        std::vector<size_t> eventsAtReply;
        // The callback notes how many events exist when it runs. Four means that both ends have
        // been reported by then. It must not run at all for a failed or one-way call, where the
        // list stays empty.
        EXPECT_EQ(asBinder->transact(kCode, data, oneway ? nullptr : &reply, c.flags,
                                     [&](Parcel&) { eventsAtReply.push_back(recorder->seen().size()); }),
                  c.status);
        const int64_t after = nowNs();
        EXPECT_EQ(eventsAtReply, c.replySeen ? std::vector<size_t>{4} : std::vector<size_t>{});
        EXPECT_EQ(binder->runs, 1);
        EXPECT_TRUE(binder->tokenMatched) << "the observed token read moved the read position";
        EXPECT_EQ(binder->positionAtEntry, 0u);

        const std::vector<Seen> seen = recorder->seen();
        const std::string s = statusName(c.status);
        // Start events carry OK because nothing has gone wrong yet. For the failing handler the
        // string ends in "server.end:BAD_VALUE client.end:BAD_VALUE".
        EXPECT_EQ(names(seen), "client.start:OK server.start:OK server.end:" + s + " client.end:" + s);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_NE(seen[0].callId, 0u);
        for (const Seen& e : seen) {
            EXPECT_EQ(e.callId, seen[0].callId);
            EXPECT_EQ(e.descriptor, kDescriptor);
            EXPECT_EQ(e.code, kCode);
            EXPECT_EQ(e.flags, c.flags);
            // Both sides are shown the caller's own parcel, not a copy of it.
            EXPECT_EQ(e.request, &data);
            // A local call runs in place on the calling thread, so caller and server are the same
            // here. That holds for the one-way case too.
            EXPECT_EQ(e.callingPid, getpid());
            EXPECT_EQ(e.callingTid, gettid());
            EXPECT_EQ(e.servingPid, getpid());
            EXPECT_EQ(e.servingTid, gettid());
            EXPECT_EQ(e.hasReply, e.phase == CallPhase::kEnd && c.replySeen) << e.name();
            if (e.hasReply) {
                EXPECT_EQ(e.replyBytes, int32Bytes(42)) << e.name();
            }
        }
        // Each kEnd carries its side's start; the times nest.
        EXPECT_EQ(seen[3].startNs, seen[0].startNs);
        EXPECT_EQ(seen[2].startNs, seen[1].startNs);
        // Checks one chain of times: before the call, client start, server start, handler, server
        // end, client end, after the call. Equal neighbours are allowed, since the clock may not
        // advance between two readings.
        EXPECT_LE(before, seen[0].startNs);
        EXPECT_LE(seen[0].startNs, seen[1].startNs);
        EXPECT_LE(seen[1].startNs, binder->ranAtNs);
        EXPECT_LE(binder->ranAtNs, seen[2].endNs);
        EXPECT_LE(seen[2].endNs, seen[3].endNs);
        EXPECT_LE(seen[3].endNs, after);
    }
}

TEST_F(ObserverTest, EachCallHasItsOwnId) {
    sp<Recorder> recorder = new Recorder;
    Installed installed(recorder);
    sp<IBinder> binder = new EchoBinder;
    for (int i = 0; i < 3; ++i) {
        Parcel data, reply;
        writeRequest(&data);
        ASSERT_EQ(binder->transact(kCode, data, &reply), OK);
    }
    // Three calls give twelve events, but the four events of one call share an id, so the set must
    // hold three.
    std::set<uint64_t> ids;
    for (const Seen& e : recorder->seen()) ids.insert(e.callId);
    EXPECT_EQ(ids.size(), 3u);
    // Zero is what takeIncomingCall() returns when no call is waiting, so a real call must not
    // have it.
    EXPECT_EQ(ids.count(0), 0u);
}

// The token is read from the bytes; whatever they hold, nothing past the
// data is read and a request without a whole printable token has no name.
TEST_F(ObserverTest, DescriptorComesFromAWholeTokenOnly) {
    struct Shape {
        std::string name;
        std::function<void(Parcel*)> write;
        std::string descriptor;
    };
    // Writes the bytes just as given, with no token writer to correct them. The inner function
    // copies the vector because it runs long after this one has returned.
    const auto raw = [](std::vector<uint8_t> bytes) {
        return [bytes](Parcel* p) { ASSERT_EQ(p->write(bytes.data(), bytes.size()), OK); };
    };
    // A token is a four-byte length, the characters and a NUL. With {4, 0, 0, 0} and four letters
    // the data ends before the NUL. With a length of 3 and the letters "abcd", the byte where the
    // NUL should be is 'd'. Both must give an empty descriptor, and so must an empty token.
    const Shape shapes[] = {
            {"token and argument", [](Parcel* p) { writeRequest(p); }, kDescriptor},
            {"empty parcel", [](Parcel*) {}, ""},
            {"an int32 first", [](Parcel* p) { ASSERT_EQ(p->writeInt32(5), OK); }, ""},
            {"length past the end", raw({100, 0, 0, 0, 'a', 'b', 'c', 0}), ""},
            {"length with no room for the NUL", raw({4, 0, 0, 0, 'a', 'b', 'c', 'd'}), ""},
            {"no NUL after the characters", raw({3, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}), ""},
            {"not printable", raw({2, 0, 0, 0, 1, 2, 0, 0}), ""},
            {"three bytes", raw({1, 0, 0}), ""},
            {"empty token", [](Parcel* p) { ASSERT_EQ(p->writeInterfaceToken(""), OK); }, ""},
            {"a short token", [](Parcel* p) { ASSERT_EQ(p->writeInterfaceToken("a::I"), OK); }, "a::I"},
    };
    std::vector<Shape> all(std::begin(shapes), std::end(shapes));
    // Tokens shorter than, as long as, and longer than whole 8-byte words,
    // with one byte at the start, the middle or the end that is just outside
    // (or, for ' ' and '~', just inside) the printable range.
    for (size_t length : {1u, 7u, 8u, 16u, 21u, 40u}) {
        // For a length of 1 the three places are all 0, so those cases repeat. For 21 they are 0,
        // 10 and 20.
        for (size_t at : {size_t{0}, length / 2, length - 1}) {
            for (int byte : {0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff}) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(byte);
                // One byte is enough for the length, since the longest token here is 40.
                std::vector<uint8_t> bytes = {static_cast<uint8_t>(length), 0, 0, 0};
                bytes.insert(bytes.end(), text.begin(), text.end());
                // Adds the NUL and pads to a multiple of four: 3 zeros after 21 characters, 1
                // after 7, and a full 4 after 8. There is always at least one, so these cases can
                // fail only because of the character that was changed.
                bytes.resize(bytes.size() + 4 - length % 4, 0);
                // The two ends of the printable range, space and tilde, must be accepted. The
                // other five values lie outside it and leave the call without a name.
                const bool ok = byte == 0x20 || byte == 0x7e;
                all.push_back({"length " + std::to_string(length) + ", byte " + std::to_string(byte) + " at " +
                                       std::to_string(at),
                               raw(bytes), ok ? text : ""});
            }
        }
    }
    for (const Shape& shape : all) {
        SCOPED_TRACE(shape.name);
        sp<Recorder> recorder = new Recorder;
        Installed installed(recorder);
        sp<EchoBinder> binder = new EchoBinder(Reply::kReturnOnly);
        Parcel data, reply;
        shape.write(&data);
        // Wherever the caller left the position, the handler starts at 0.
        data.setDataPosition(data.dataSize());
        (void)binder->transact(kCode, data, &reply);
        EXPECT_EQ(binder->positionAtEntry, 0u);
        const std::vector<Seen> seen = recorder->seen();
        // A request without a readable name is still dispatched and reported in full; only the
        // descriptor is empty.
        ASSERT_EQ(seen.size(), 4u);
        for (const Seen& e : seen) EXPECT_EQ(e.descriptor, shape.descriptor);
    }
}

// With an observer installed the reply rule of BHwBinder holds as without.
TEST_F(ObserverTest, ObservedDispatchKeepsTheReplyRule) {
    // The ways a handler can deal with its callback: leave it, use it once or twice, or fail
    // without or after using it.
    enum class Handler { kNoCallback, kOnce, kTwice, kFails, kOnceThenFails };
    class Scripted : public BHwBinder {
      public:
        explicit Scripted(Handler h) : handler(h) {}
        // Keeps the callback beyond the dispatch, so that run() can call it after transact() has
        // returned.
        TransactCallback kept;

      protected:
        status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t, TransactCallback cb) override {
            kept = cb;
            EXPECT_EQ(reply->writeInt32(7), OK);
            switch (handler) {
                case Handler::kNoCallback: return OK;
                case Handler::kOnce: cb(*reply); return OK;
                case Handler::kTwice: cb(*reply), cb(*reply); return OK;
                case Handler::kFails: return BAD_VALUE;
                case Handler::kOnceThenFails: cb(*reply); return BAD_VALUE;
            }
            return OK;
        }

      private:
        const Handler handler;
    };
    struct Outcome {
        status_t status;
        int replies;
    };
    // Runs one scripted call and returns its status and the number of replies that reached the
    // caller. The outcome is returned after the late reply, so a reply let through only in the
    // observed run makes the two counts differ. The counter it refers to is still alive at that
    // point.
    const auto run = [](Handler h, uint32_t flags) {
        sp<Scripted> binder = new Scripted(h);
        Parcel data, reply;
        Outcome o{OK, 0};
        o.status = binder->transact(1, data, &reply, flags, [&](Parcel&) { ++o.replies; });
        Parcel late;
        binder->kept(late);  // a late reply reaches nobody
        return o;
    };
    for (Handler h :
         {Handler::kNoCallback, Handler::kOnce, Handler::kTwice, Handler::kFails, Handler::kOnceThenFails}) {
        for (uint32_t flags : {0u, static_cast<uint32_t>(IBinder::FLAG_ONEWAY)}) {
            SCOPED_TRACE(testing::Message() << "handler " << static_cast<int>(h) << " flags " << flags);
            // Must run before the observer is installed, as it is the measure for the observed
            // run. The test sets down no status or count of its own and only requires the two runs
            // to be equal.
            const Outcome plain = run(h, flags);
            sp<Recorder> recorder = new Recorder;
            Installed installed(recorder);
            const Outcome observed = run(h, flags);
            EXPECT_EQ(observed.status, plain.status);
            EXPECT_EQ(observed.replies, plain.replies);
            EXPECT_EQ(recorder->seen().size(), 4u);
        }
    }
}

// ==== A call the transport hands over ========================================

TEST_F(ObserverTest, CallHandedOverByATransportIsSeenOnTheServerSideOnly) {
    sp<Recorder> recorder = new Recorder;
    Installed installed(recorder);
    sp<EchoBinder> binder = new EchoBinder;
    Parcel data, reply;
    writeRequest(&data);
    int replies = 0;
    // Announces that the next dispatch comes from another process, with the id and the caller that
    // the transport read. It has to be set right before the call that is to take it.
    setIncomingCall(IncomingCall{0x1234, kPeerPid, kPeerTid});
    ASSERT_EQ(binder->transact(kCode, data, &reply, 0, [&](Parcel&) { ++replies; }), OK);
    EXPECT_EQ(replies, 1);
    std::vector<Seen> seen = recorder->seen();
    // The client's side belongs to the calling process, so no client events appear here.
    EXPECT_EQ(names(seen), "server.start:OK server.end:OK");
    for (const Seen& e : seen) {
        EXPECT_EQ(e.callId, 0x1234u);
        EXPECT_EQ(e.callingPid, kPeerPid);
        EXPECT_EQ(e.callingTid, kPeerTid);
        EXPECT_EQ(e.servingPid, getpid());
        EXPECT_EQ(e.servingTid, gettid());
    }
    // Taken by that dispatch: the next one is a call from within.
    EXPECT_EQ(takeIncomingCall().callId, 0u);
    Parcel again;
    writeRequest(&again);
    ASSERT_EQ(binder->transact(kCode, again, &reply), OK);
    seen = recorder->seen();
    // Two events from the first call and four from the second, which begins with a client start at
    // index 2.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2].side, CallSide::kClient);
    EXPECT_NE(seen[2].callId, 0x1234u);
}

// ==== A call through a proxy =================================================

TEST_F(ObserverTest, ProxyCallCarriesWhatTheConnectionFilledIn) {
    struct ProxyCase {
        const char* name;
        status_t connectionResult;
        uint32_t flags;
        bool replySeen;
    };
    const ProxyCase cases[] = {
            {"two-way", OK, 0, true},
            {"one-way", OK, IBinder::FLAG_ONEWAY, false},
            {"the connection fails", DEAD_OBJECT, 0, false},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        sp<Recorder> recorder = new Recorder;
        Installed installed(recorder);
        sp<FakeConnection> connection = new FakeConnection;
        connection->result = c.connectionResult;
        sp<IBinder> proxy = new BpHwBinder(connection, 9);
        Parcel data, reply;
        writeRequest(&data);
        int replies = 0;
        // What the connection returns must reach the caller unchanged, and the reply callback runs
        // only when a two-way call succeeded.
        EXPECT_EQ(proxy->transact(kCode, data, &reply, c.flags, [&](Parcel&) { ++replies; }), c.connectionResult);
        EXPECT_EQ(replies, c.replySeen ? 1 : 0);
        EXPECT_TRUE(connection->sawOutgoing);
        EXPECT_EQ(currentOutgoingCall(), nullptr) << "the call's scope outlived it";

        const std::vector<Seen> seen = recorder->seen();
        EXPECT_EQ(names(seen), "client.start:OK client.end:" + statusName(c.connectionResult));
        ASSERT_EQ(seen.size(), 2u);
        for (const Seen& e : seen) {
            // The id in the events is the one the connection saw, so the other side can report its
            // events under it.
            EXPECT_EQ(e.callId, connection->idSeen);
            EXPECT_NE(e.callId, 0u);
            EXPECT_EQ(e.descriptor, kDescriptor);
            EXPECT_EQ(e.code, kCode);
            EXPECT_EQ(e.flags, c.flags);
            EXPECT_EQ(e.callingPid, getpid());
            EXPECT_EQ(e.callingTid, gettid());
        }
        // Zero at the start, since nobody has taken the call yet. At the end both ids are those
        // the connection filled in, even when it returned DEAD_OBJECT.
        EXPECT_EQ(seen[0].servingPid, 0);
        EXPECT_EQ(seen[0].servingTid, 0);
        EXPECT_EQ(seen[1].servingPid, kPeerPid);
        EXPECT_EQ(seen[1].servingTid, kPeerTid);
        EXPECT_FALSE(seen[0].hasReply);
        EXPECT_EQ(seen[1].hasReply, c.replySeen);
        if (seen[1].hasReply) {
            // The connection's 43, so the reply was recorded after the connection had filled it.
            EXPECT_EQ(seen[1].replyBytes, int32Bytes(43));
        }
        // The connection is called between the two events: the start is reported before sending
        // and the end after the answer.
        EXPECT_LE(seen[0].startNs, connection->calledAtNs);
        EXPECT_LE(connection->calledAtNs, seen[1].endNs);
    }
}

// Without an observer the call still goes through, but the connection finds no outgoing call and
// so has no id to pass on.
TEST_F(ObserverTest, UnobservedProxyCallOpensNoOutgoingCall) {
    sp<FakeConnection> connection = new FakeConnection;
    sp<IBinder> proxy = new BpHwBinder(connection, 9);
    Parcel data, reply;
    writeRequest(&data);
    ASSERT_EQ(proxy->transact(kCode, data, &reply), OK);
    EXPECT_EQ(connection->calls, 1);
    EXPECT_FALSE(connection->sawOutgoing);
}

// After the obituary the proxy refuses the call itself and the connection is not reached. The
// observer is still told of a start and a failed end, so the attempt does not go missing.
TEST_F(ObserverTest, CallOnADeadProxyIsSeenFailing) {
    sp<Recorder> recorder = new Recorder;
    Installed installed(recorder);
    sp<FakeConnection> connection = new FakeConnection;
    sp<BpHwBinder> proxy = new BpHwBinder(connection, 9);
    proxy->sendObituary();
    Parcel data, reply;
    writeRequest(&data);
    EXPECT_EQ(proxy->transact(kCode, data, &reply), DEAD_OBJECT);
    EXPECT_EQ(connection->calls, 0);
    EXPECT_EQ(names(recorder->seen()), "client.start:OK client.end:DEAD_OBJECT");
}

// When the inner scope closes, the outer call must be current again and not null. Otherwise a call
// made in the middle of another would take away the record of the one around it.
TEST_F(ObserverTest, OutgoingCallScopesNest) {
    OutgoingCall outer, inner;
    EXPECT_EQ(currentOutgoingCall(), nullptr);
    {
        OutgoingCallScope a(&outer);
        EXPECT_EQ(currentOutgoingCall(), &outer);
        {
            OutgoingCallScope b(&inner);
            EXPECT_EQ(currentOutgoingCall(), &inner);
        }
        EXPECT_EQ(currentOutgoingCall(), &outer);
    }
    EXPECT_EQ(currentOutgoingCall(), nullptr);
}

// ==== Outcomes replaced ======================================================

// kLocalCallback: a caller within the process that takes the reply through
// a callback.
enum class Road { kLocal, kLocalCallback, kHandedOver, kProxy };

struct ReplaceCase {
    const char* name;
    Road road;
    CallSide side;
    CallPhase phase;
    // The status the observer answers with. OK asks for a replacement but leaves the outcome as it
    // was.
    status_t with;
    Reply reply;
    // What transact() must return to the caller.
    status_t expected;
    bool handlerRuns;  // or, on a proxy, the connection is called
    // False in all kLocal rows, which pass no callback. In the others it is true only if the
    // outcome is left alone: a replaced one must withhold the reply even when the handler gave
    // one.
    bool callbackGetsReply;
    // Shows when a replacement takes effect. Replacing at the server's end leaves "server.end:OK",
    // since the observer was told before it answered, and the new status first appears in
    // "client.end:DEAD_OBJECT". Replacing at a start skips the handler, but the end events still
    // follow.
    const char* events;
};

// DEAD_OBJECT and UNKNOWN_ERROR alternate so that a fixed status cannot pass.
const ReplaceCase kReplaceCases[] = {
        {"local, client start", Road::kLocal, CallSide::kClient, CallPhase::kStart, DEAD_OBJECT, Reply::kCallback,
         DEAD_OBJECT, false, false, "client.start:OK client.end:DEAD_OBJECT"},
        {"local, server start", Road::kLocal, CallSide::kServer, CallPhase::kStart, UNKNOWN_ERROR, Reply::kCallback,
         UNKNOWN_ERROR, false, false,
         "client.start:OK server.start:OK server.end:UNKNOWN_ERROR client.end:UNKNOWN_ERROR"},
        {"local, server end", Road::kLocal, CallSide::kServer, CallPhase::kEnd, DEAD_OBJECT, Reply::kCallback,
         DEAD_OBJECT, true, false, "client.start:OK server.start:OK server.end:OK client.end:DEAD_OBJECT"},
        {"local, server end, handler does not reply", Road::kLocal, CallSide::kServer, CallPhase::kEnd, UNKNOWN_ERROR,
         Reply::kReturnOnly, UNKNOWN_ERROR, true, false,
         "client.start:OK server.start:OK server.end:OK client.end:UNKNOWN_ERROR"},
        {"local, client end", Road::kLocal, CallSide::kClient, CallPhase::kEnd, UNKNOWN_ERROR, Reply::kReturnOnly,
         UNKNOWN_ERROR, true, false, "client.start:OK server.start:OK server.end:OK client.end:OK"},
        {"local, a failure replaced by another", Road::kLocal, CallSide::kServer, CallPhase::kEnd, DEAD_OBJECT,
         Reply::kFail, DEAD_OBJECT, true, false,
         "client.start:OK server.start:OK server.end:BAD_VALUE client.end:DEAD_OBJECT"},
        {"local, replaced with OK: kept", Road::kLocal, CallSide::kServer, CallPhase::kStart, OK, Reply::kCallback, OK,
         true, false, "client.start:OK server.start:OK server.end:OK client.end:OK"},
        {"local with a callback, server end", Road::kLocalCallback, CallSide::kServer, CallPhase::kEnd, UNKNOWN_ERROR,
         Reply::kCallback, UNKNOWN_ERROR, true, false,
         "client.start:OK server.start:OK server.end:OK client.end:UNKNOWN_ERROR"},
        {"local with a callback, client end", Road::kLocalCallback, CallSide::kClient, CallPhase::kEnd, DEAD_OBJECT,
         Reply::kCallback, DEAD_OBJECT, true, false, "client.start:OK server.start:OK server.end:OK client.end:OK"},
        {"local with a callback, not replaced", Road::kLocalCallback, CallSide::kClient, CallPhase::kEnd, OK,
         Reply::kReturnOnly, OK, true, true, "client.start:OK server.start:OK server.end:OK client.end:OK"},
        {"handed over, server start", Road::kHandedOver, CallSide::kServer, CallPhase::kStart, DEAD_OBJECT,
         Reply::kCallback, DEAD_OBJECT, false, false, "server.start:OK server.end:DEAD_OBJECT"},
        {"handed over, server end", Road::kHandedOver, CallSide::kServer, CallPhase::kEnd, UNKNOWN_ERROR,
         Reply::kCallback, UNKNOWN_ERROR, true, false, "server.start:OK server.end:OK"},
        {"handed over, server end, handler does not reply", Road::kHandedOver, CallSide::kServer, CallPhase::kEnd,
         DEAD_OBJECT, Reply::kReturnOnly, DEAD_OBJECT, true, false, "server.start:OK server.end:OK"},
        {"handed over, server end replaced with OK: kept", Road::kHandedOver, CallSide::kServer, CallPhase::kEnd, OK,
         Reply::kCallback, OK, true, true, "server.start:OK server.end:OK"},
        {"proxy, client start", Road::kProxy, CallSide::kClient, CallPhase::kStart, UNKNOWN_ERROR, Reply::kCallback,
         UNKNOWN_ERROR, false, false, "client.start:OK client.end:UNKNOWN_ERROR"},
        {"proxy, client end", Road::kProxy, CallSide::kClient, CallPhase::kEnd, DEAD_OBJECT, Reply::kCallback,
         DEAD_OBJECT, true, false, "client.start:OK client.end:OK"},
        {"proxy, client start replaced with OK: kept", Road::kProxy, CallSide::kClient, CallPhase::kStart, OK,
         Reply::kCallback, OK, true, true, "client.start:OK client.end:OK"},
};

TEST_F(ObserverTest, ReplacedOutcomeIsWhatTheCallerGets) {
    for (const ReplaceCase& c : kReplaceCases) {
        SCOPED_TRACE(c.name);
        // The action waits for no time, replaces, and uses the row's status.
        sp<Recorder> recorder = new Recorder(at(c.side, c.phase, CallAction{0ns, true, c.with}));
        Installed installed(recorder);
        sp<EchoBinder> binder = new EchoBinder(c.reply);
        sp<FakeConnection> connection = new FakeConnection;
        // The cast gives both branches one type, as a raw proxy pointer and an sp<EchoBinder> have
        // none in common.
        sp<IBinder> target = c.road == Road::kProxy ? sp<IBinder>(new BpHwBinder(connection, 3)) : binder;
        Parcel data, reply;
        writeRequest(&data);
        int replies = 0;
        IBinder::TransactCallback callback;
        // Left empty for kLocal, so the caller gets its answer from the return value and the reply
        // parcel alone.
        if (c.road != Road::kLocal) callback = [&](Parcel&) { ++replies; };
        // Set for this road only, and directly before the call that takes it.
        if (c.road == Road::kHandedOver) setIncomingCall(IncomingCall{77, kPeerPid, kPeerTid});
        EXPECT_EQ(statusName(target->transact(kCode, data, &reply, 0, callback)), statusName(c.expected));
        if (c.road == Road::kProxy) {
            EXPECT_EQ(connection->calls, c.handlerRuns ? 1 : 0);
        } else {
            // Zero if the outcome was replaced at a start, which keeps the call from reaching the
            // handler.
            EXPECT_EQ(binder->runs, c.handlerRuns ? 1 : 0);
        }
        EXPECT_EQ(replies, c.callbackGetsReply ? 1 : 0);
        EXPECT_EQ(names(recorder->seen()), c.events);
    }
}

// The events that said an injected action changed their call.
std::string injectedEvents(const std::vector<Seen>& seen) {
    std::string out;
    for (const Seen& s : seen) {
        if (s.injected) out += (out.empty() ? "" : " ") + s.name();
    }
    return out;
}

TEST_F(ObserverTest, InjectedActionMarksTheLaterEndsOfItsCall) {
    struct InjectCase {
        const char* name;
        Road road;
        CallSide side;
        CallPhase phase;
        CallAction action;
        const char* injected;
    };
    // One action changes the outcome and the other only the time. Both carry the injected flag.
    const CallAction fail{0ns, true, DEAD_OBJECT, true};
    const CallAction pause{1ms, false, OK, true};
    // The mark goes on events that come after the action, not on the one that was answered. A
    // delay at the server's start marks both ends, a failure at the server's end marks only the
    // client's, and at the client's end nothing is left to mark. It takes the flag and a real
    // change together: a fault without the flag leaves no mark, and neither does a replacement
    // with OK.
    const InjectCase cases[] = {
            {"local, client start fails", Road::kLocal, CallSide::kClient, CallPhase::kStart, fail,
             "client.end:DEAD_OBJECT"},
            {"local, server start delays", Road::kLocal, CallSide::kServer, CallPhase::kStart, pause,
             "server.end:OK client.end:OK"},
            {"local, server end fails", Road::kLocal, CallSide::kServer, CallPhase::kEnd, fail,
             "client.end:DEAD_OBJECT"},
            {"handed over, server start fails", Road::kHandedOver, CallSide::kServer, CallPhase::kStart, fail,
             "server.end:DEAD_OBJECT"},
            {"proxy, client start delays", Road::kProxy, CallSide::kClient, CallPhase::kStart, pause, "client.end:OK"},
            {"proxy, client end: nothing follows", Road::kProxy, CallSide::kClient, CallPhase::kEnd, fail, ""},
            {"a fault not marked injected", Road::kLocal, CallSide::kServer, CallPhase::kStart,
             CallAction{0ns, true, DEAD_OBJECT, false}, ""},
            {"marked injected but changing nothing", Road::kLocal, CallSide::kServer, CallPhase::kStart,
             CallAction{0ns, true, OK, true}, ""},
    };
    for (const InjectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Acts at one point of the call and answers the other events with a default action, so
        // every mark comes from the row's action.
        sp<Recorder> recorder = new Recorder(at(c.side, c.phase, c.action));
        Installed installed(recorder);
        sp<EchoBinder> binder = new EchoBinder;
        sp<FakeConnection> connection = new FakeConnection;
        sp<IBinder> target = c.road == Road::kProxy ? sp<IBinder>(new BpHwBinder(connection, 3)) : binder;
        Parcel data, reply;
        writeRequest(&data);
        if (c.road == Road::kHandedOver) setIncomingCall(IncomingCall{77, kPeerPid, kPeerTid});
        (void)target->transact(kCode, data, &reply);
        EXPECT_EQ(injectedEvents(recorder->seen()), c.injected);
    }
}

TEST_F(ObserverTest, ActionsFoldInInstallOrder) {
    struct FoldCase {
        const char* name;
        CallAction first, second;
        status_t expected;
        bool handlerRuns;
    };
    // The second observer's answer is laid over the first's. If both replace, the later status
    // counts, and an empty action leaves the earlier one standing. A later replacement with OK
    // cancels the earlier failure, so the handler runs after all.
    const FoldCase cases[] = {
            {"last replace wins", {0ns, true, DEAD_OBJECT}, {0ns, true, UNKNOWN_ERROR}, UNKNOWN_ERROR, false},
            {"last replace wins, other order",
             {0ns, true, UNKNOWN_ERROR},
             {0ns, true, DEAD_OBJECT},
             DEAD_OBJECT,
             false},
            {"one that does not replace changes nothing", {0ns, true, DEAD_OBJECT}, {}, DEAD_OBJECT, false},
            {"a later replace with OK keeps the outcome", {0ns, true, DEAD_OBJECT}, {0ns, true, OK}, OK, true},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        sp<Recorder> first = new Recorder(at(CallSide::kServer, CallPhase::kStart, c.first));
        sp<Recorder> second = new Recorder(at(CallSide::kServer, CallPhase::kStart, c.second));
        // The order of these two declarations is the order of installation, which the expected
        // results depend on.
        Installed a(first);
        Installed b(second);
        sp<EchoBinder> binder = new EchoBinder;
        Parcel data, reply;
        writeRequest(&data);
        EXPECT_EQ(statusName(binder->transact(kCode, data, &reply)), statusName(c.expected));
        EXPECT_EQ(binder->runs, c.handlerRuns ? 1 : 0);
        // Both are told of everything, whatever the other did.
        EXPECT_EQ(names(first->seen()), names(second->seen()));
    }
}

// ==== Delays =================================================================

TEST_F(ObserverTest, DelayShowsAsAGapOnTheCallingThread) {
    constexpr auto kDelay = 30ms;
    // The same delay in nanoseconds, the unit of the recorded times.
    constexpr int64_t kDelayNs = std::chrono::nanoseconds(kDelay).count();
    struct DelayCase {
        const char* name;
        CallSide side;
        CallPhase phase;
        // The gap the delay must open, from the events (client start, server
        // start, server end, client end), when the handler ran and when the
        // call returned.
        std::function<int64_t(const std::vector<Seen>&, int64_t ranAt, int64_t returnedAt)> gap;
    };
    // The time in an event is taken before the delay is waited out, so the delay lies between that
    // event and whatever comes next. A delay at the server's start shows before the handler runs,
    // and one at the client's end shows only before transact() returns.
    const DelayCase cases[] = {
            {"client start", CallSide::kClient, CallPhase::kStart,
             [](const std::vector<Seen>& s, int64_t, int64_t) { return s[1].startNs - s[0].startNs; }},
            {"server start", CallSide::kServer, CallPhase::kStart,
             [](const std::vector<Seen>& s, int64_t ranAt, int64_t) { return ranAt - s[1].startNs; }},
            {"server end", CallSide::kServer, CallPhase::kEnd,
             [](const std::vector<Seen>& s, int64_t, int64_t) { return s[3].endNs - s[2].endNs; }},
            {"client end", CallSide::kClient, CallPhase::kEnd,
             [](const std::vector<Seen>& s, int64_t, int64_t returnedAt) { return returnedAt - s[3].endNs; }},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Two observers of 15 ms each: the delays add up.
        sp<Recorder> first = new Recorder(at(c.side, c.phase, CallAction{kDelay / 2, false, OK}));
        sp<Recorder> second = new Recorder(at(c.side, c.phase, CallAction{kDelay / 2, false, OK}));
        Installed a(first);
        Installed b(second);
        sp<EchoBinder> binder = new EchoBinder;
        Parcel data, reply;
        writeRequest(&data);
        EXPECT_EQ(binder->transact(kCode, data, &reply), OK);
        // Taken directly after the call, because the gap of the last case ends here.
        const int64_t returnedAt = nowNs();
        const std::vector<Seen> seen = first->seen();
        ASSERT_EQ(seen.size(), 4u);
        // Only a lower bound is checked, since a busy machine can stretch the gap. One delay of 15
        // ms alone is not enough to guarantee the 30 ms.
        EXPECT_GE(c.gap(seen, binder->ranAtNs, returnedAt), kDelayNs);
    }
}

// The delay must be over before the connection is called. If it were waited out after sending, the
// connection's time would follow the start event by less than the 20 ms asked for.
TEST_F(ObserverTest, DelayBeforeAProxySendsIsWaitedBeforeTheConnection) {
    constexpr auto kDelay = 20ms;
    sp<Recorder> recorder = new Recorder(at(CallSide::kClient, CallPhase::kStart, CallAction{kDelay, false, OK}));
    Installed installed(recorder);
    sp<FakeConnection> connection = new FakeConnection;
    sp<IBinder> proxy = new BpHwBinder(connection, 3);
    Parcel data, reply;
    writeRequest(&data);
    ASSERT_EQ(proxy->transact(kCode, data, &reply), OK);
    const std::vector<Seen> seen = recorder->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(connection->calledAtNs - seen[0].startNs, std::chrono::nanoseconds(kDelay).count());
}

// ==== Installing and removing ================================================

TEST_F(ObserverTest, ObserverInstalledTwiceIsToldTwiceUntilRemovedTwice) {
    sp<Recorder> twice = new Recorder;
    sp<Recorder> other = new Recorder;
    sp<IBinder> binder = new EchoBinder;
    // Each local call adds four events for each installation, which gives the totals below.
    const auto call = [&] {
        Parcel data, reply;
        writeRequest(&data);
        ASSERT_EQ(binder->transact(kCode, data, &reply), OK);
    };
    addTransactionObserver(twice);
    addTransactionObserver(other);
    addTransactionObserver(twice);
    call();
    // Installed twice, so the one call counted as two times four.
    EXPECT_EQ(twice->seen().size(), 8u);
    // Takes away one of the two installations. The next call adds four events and makes twelve.
    removeTransactionObserver(twice);
    call();
    EXPECT_EQ(twice->seen().size(), 12u);
    EXPECT_EQ(other->seen().size(), 8u);
    // One never installed changes nothing.
    removeTransactionObserver(new Recorder);
    removeTransactionObserver(other);
    call();
    EXPECT_EQ(twice->seen().size(), 16u);
    EXPECT_EQ(other->seen().size(), 8u);
    // One installation of the first observer is still left, so calls are still observed.
    EXPECT_TRUE(callsObserved());
    removeTransactionObserver(twice);
    EXPECT_FALSE(callsObserved());
    call();
    // Unchanged, as the last call was made with no observer installed.
    EXPECT_EQ(twice->seen().size(), 16u);
}

TEST_F(ObserverTest, InstalledObserverIsHeldUntilRemoved) {
    sp<Recorder> recorder = new Recorder;
    const wp<Recorder> weak = recorder;
    addTransactionObserver(recorder);
    // Drops the test's own reference, so what keeps the observer alive from here on is its
    // installation.
    recorder.clear();
    EXPECT_NE(weak.promote(), nullptr);
    // The promoted reference lasts until the end of this statement. The check below would find the
    // observer alive if it were kept in a variable.
    removeTransactionObserver(weak.promote());
    EXPECT_EQ(weak.promote(), nullptr);
}

// A thread keeps the list of observers it called with last: that must not
// keep a removed observer alive, on this thread or on one that called with
// it and then sits idle.
TEST_F(ObserverTest, RemovedObserverIsReleasedThoughThreadsCalledWithIt) {
    sp<IBinder> binder = new EchoBinder;
    const auto call = [&] {
        Parcel data, reply;
        writeRequest(&data);
        EXPECT_EQ(binder->transact(kCode, data, &reply), OK);
    };
    sp<Recorder> recorder = new Recorder;
    const wp<Recorder> weak = recorder;
    addTransactionObserver(recorder);
    call();
    // The first promise reports that the other thread has made its call. The second keeps that
    // thread alive and idle while the observer is removed.
    std::promise<void> called;
    std::promise<void> finish;
    std::thread idle([&] {
        call();
        called.set_value();
        finish.get_future().wait();
    });
    // Lets the thread go and joins it on every way out, including a failed ASSERT. Destroying a
    // std::thread that is still joinable would end the process. It is declared after the promises
    // and the thread, so it is destroyed before them.
    struct Join {
        std::promise<void>& finish;
        std::thread& idle;
        ~Join() {
            finish.set_value();
            idle.join();
        }
    } join{finish, idle};
    // Limited to 60 seconds, so a call that hangs fails the test here.
    ASSERT_EQ(called.get_future().wait_for(60s), std::future_status::ready);
    // Read before the reference is dropped: one call from this thread and one from the other, with
    // four events each.
    EXPECT_EQ(recorder->seen().size(), 8u);
    removeTransactionObserver(recorder);
    recorder.clear();
    // The idle thread is still alive here, so whatever it keeps from its call must not hold the
    // observer.
    EXPECT_EQ(weak.promote(), nullptr);

    // A later observer is seen at once by a thread that called before.
    sp<Recorder> later = new Recorder;
    {
        Installed installed(later);
        call();
    }
    EXPECT_EQ(later->seen().size(), 4u);
}

// Counts, and checks that each event is one of a pair it saw start.
class Counter : public TransactionObserver {
  public:
    // Called from many threads at once, so it only adds to atomics. A lock here would line the
    // threads up and hide races in the code under test. An event counts as bad if it has no
    // request or carries another code.
    void onTransaction(const CallEvent& e, CallAction*) override {
        events.fetch_add(1, std::memory_order_relaxed);
        if (e.request == nullptr || e.code != kCode) bad.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int64_t> events{0};
    std::atomic<int64_t> bad{0};
};

TEST_F(ObserverTest, InstallAndRemoveWhileThreadsCall) {
    constexpr int kThreads = 8;
    constexpr auto kBound = 60s;
    std::atomic<bool> stop{false};
    // Given its full size at once, because atomics cannot be moved by a growing vector. Each
    // thread counts its rounds in its own element.
    std::vector<std::atomic<int64_t>> progress(kThreads);
    sp<IBinder> local = new EchoBinder;
    sp<IBinder> proxy = new BpHwBinder(new FakeConnection, 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load(std::memory_order_relaxed)) {
                Parcel data, reply;
                writeRequest(&data, t);
                // Every third round is one-way: those that begin with a count of 2, 5, 8 and so
                // on.
                const uint32_t flags = (progress[t] % 3 == 2) ? uint32_t{IBinder::FLAG_ONEWAY} : 0u;
                EXPECT_EQ(local->transact(kCode, data, &reply, flags), OK);
                EXPECT_EQ(proxy->transact(kCode, data, &reply, flags), OK);
                // Counted after both calls have returned. The release pairs with the acquire in
                // waitForCalls(), so whoever sees the new count also sees the events those calls
                // added.
                progress[t].fetch_add(1, std::memory_order_release);
            }
        });
    }
    // Every thread goes `n` calls further than it is now.
    const auto waitForCalls = [&](int64_t n) {
        // Waits from a snapshot, as the threads are already running. A round may be under way when
        // it is taken: from a count of 5, the round that makes it 6 may have begun earlier, but
        // the one that makes it 7 began later. All threads share one deadline, and false means
        // that it has passed.
        std::vector<int64_t> from(kThreads);
        for (int t = 0; t < kThreads; ++t) from[t] = progress[t].load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (int t = 0; t < kThreads; ++t) {
            while (progress[t].load(std::memory_order_acquire) < from[t] + n) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::yield();
            }
        }
        return true;
    };

    sp<Counter> a = new Counter;
    sp<Counter> b = new Counter;
    for (int round = 0; round < 200; ++round) {
        addTransactionObserver(a);
        // Installed in even rounds only, so the list changes between one and two observers while
        // calls go through it.
        if (round % 2 == 0) addTransactionObserver(b);
        // The other rounds do not wait, so an observer may come and go in the middle of a call, or
        // between two calls without being told of any.
        if (round % 10 == 0) {
            ASSERT_TRUE(waitForCalls(1));
        }
        removeTransactionObserver(a);
        if (round % 2 == 0) removeTransactionObserver(b);
    }
    addTransactionObserver(a);
    // Two rounds, so that each thread makes at least one full round with the observer installed.
    // That makes the count above zero certain.
    ASSERT_TRUE(waitForCalls(2));
    removeTransactionObserver(a);
    // Calls that began before the removal may still end with it; after each
    // thread made two more, no call can.
    ASSERT_TRUE(waitForCalls(2));
    const int64_t settled = a->events.load();
    // Three more rounds from every thread with no observer installed must leave the count as it
    // was.
    ASSERT_TRUE(waitForCalls(3));
    EXPECT_EQ(a->events.load(), settled);
    EXPECT_GT(settled, 0);
    stop = true;
    // The threads use locals of this test, so they must be gone before it returns. Their last
    // events are also counted by then.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(a->bad.load(), 0);
    EXPECT_EQ(b->bad.load(), 0);
}

// ==== Ids ====================================================================

TEST_F(ObserverTest, CallIdsAreNeverZeroNorRepeatedAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kIds = 2000;
    // Sized before the threads start, so each one writes only to its own elements and no lock is
    // needed.
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<pid_t> tids(kThreads), seenTids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            tids[t] = gettid();
            // Compared with gettid() from the same thread, so an id remembered from another thread
            // would show.
            seenTids[t] = currentTid();
            for (int i = 0; i < kIds; ++i) ids[t].push_back(newCallId());
        });
    }
    for (std::thread& t : threads) t.join();
    // A set drops duplicates, so an id given out twice, on one thread or on two, leaves fewer than
    // 8 * 2000 = 16000.
    std::set<uint64_t> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seenTids[t], tids[t]);
        all.insert(ids[t].begin(), ids[t].end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIds));
    EXPECT_EQ(all.count(0), 0u);
    // Once more on the main thread, whose id the other threads must not have changed.
    EXPECT_EQ(currentTid(), gettid());
}

}  // namespace
