// A process that was once called by a service thread has seen that thread's
// stack entry: its token and the secret of the call it waited in then. That
// entry no longer reaches the thread once it waits in another call: a call
// carrying it is served by a free pool thread, not nested on the waiting one.
// With the secret of the call the thread waits in now, the same bytes do
// reach it, as a call chain's do.
//
// The hostile party speaks the wire itself under this process's own transport
// name (the service accepts it as ours, and it is the only name under which
// the service's object may be called without a claim), on connections of its
// own. The service has a pool of two: the thread that serves a call says who
// it is in the reply, so no timing decides the outcome.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/UniqueFd.h>

#include "TestService.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::UniqueFd;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::details::CallAction;
using ::android::hardware::details::CallEvent;
using ::android::hardware::details::CallPhase;
using ::android::hardware::details::CallSide;
using Trail = std::vector<std::pair<int32_t, int32_t>>;

// ---- The wire, written here from its format ---------------------------------
// header: u32 magic "CRT2", u16 type, u16 flags, u32 head size, u32 bulk
// size, u32 fd count, u32 reserved.

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWireMagic = 0x32545243;
constexpr size_t kWireHeaderSize = 24;
constexpr uint16_t kHelloType = 1;
constexpr uint16_t kTransactionType = 2;
constexpr uint16_t kReplyType = 3;
constexpr uint16_t kForwardedType = 10;
constexpr uint8_t kCallConnection = 1;
constexpr uint8_t kSenderOwnedBinder = 1;

template <typename T>
void put(Bytes* b, T v) {
    const size_t at = b->size();
    b->resize(at + sizeof(T));
    std::memcpy(b->data() + at, &v, sizeof(T));
}

Bytes frame(uint16_t type, const Bytes& head, const Bytes& bulk = {}) {
    Bytes b;
    put(&b, kWireMagic);
    put(&b, type);
    put(&b, uint16_t{0});
    put(&b, static_cast<uint32_t>(head.size()));
    put(&b, static_cast<uint32_t>(bulk.size()));
    put(&b, uint32_t{0});  // descriptors
    put(&b, uint32_t{0});
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), bulk.begin(), bulk.end());
    return b;
}

// One level of a transaction's stack: a waiting thread's process, token and
// the secret of the call it waits in.
struct StackLevel {
    int32_t pid = 0;
    uint64_t token = 0;
    uint64_t secret = 0;
};

// A two-way kRelay call: `path` binders of ours ("sender owned", by id)
// after their count. The parcel's bytes come from a Parcel; its binder table
// is the head's.
Bytes relayCall(uint64_t target, const std::vector<StackLevel>& stack, const std::vector<uint64_t>& path) {
    Parcel data;
    data.writeInt32(static_cast<int32_t>(path.size()));
    const sp<IBinder> stand = new BHwBinder();  // only the bytes it takes in the data
    for (size_t i = 0; i < path.size(); ++i) data.writeStrongBinder(stand);
    Bytes head;
    put(&head, target);
    put(&head, uint32_t{kRelay});
    put(&head, uint64_t{0});  // hold token
    static std::atomic<uint64_t> calls{0};
    put(&head, 0x5eed000000000000 + ++calls);  // call id
    put(&head, static_cast<int32_t>(gettid()));
    put(&head, static_cast<uint8_t>(stack.size()));
    for (const StackLevel& level : stack) {
        put(&head, level.pid);
        put(&head, level.token);
        put(&head, level.secret);
    }
    put(&head, static_cast<uint32_t>(path.size()));
    for (uint64_t id : path) {
        put(&head, kSenderOwnedBinder);
        put(&head, id);
    }
    return frame(kTransactionType, head, Bytes(data.data(), data.data() + data.dataSize()));
}

// A successful reply carrying a relay trail of one level: this process.
Bytes relayAnswer() {
    Parcel data;
    data.writeInt32(1);
    data.writeInt32(static_cast<int32_t>(getpid()));
    data.writeInt32(static_cast<int32_t>(gettid()));
    Bytes head;
    put(&head, int32_t{OK});
    put(&head, uint64_t{0});  // hold token
    put(&head, static_cast<int32_t>(gettid()));
    put(&head, uint32_t{0});  // binders
    return frame(kReplyType, head, Bytes(data.data(), data.data() + data.dataSize()));
}

struct WireMessage {
    uint16_t type = 0;
    Bytes head;
    Bytes bulk;
};

// What a transaction that reaches us says of its caller.
struct IncomingCall {
    uint32_t code = 0;
    int32_t callerTid = 0;
    std::vector<StackLevel> stack;
};

std::optional<IncomingCall> parseCall(const WireMessage& m) {
    if (m.type != kTransactionType) return std::nullopt;
    IncomingCall call;
    size_t at = 0;
    auto get = [&](auto* v) {
        if (at + sizeof(*v) > m.head.size()) return false;
        std::memcpy(v, m.head.data() + at, sizeof(*v));
        at += sizeof(*v);
        return true;
    };
    uint64_t target = 0, hold = 0, callId = 0;
    uint8_t depth = 0;
    if (!get(&target) || !get(&call.code) || !get(&hold) || !get(&callId) || !get(&call.callerTid) || !get(&depth)) {
        return std::nullopt;
    }
    call.stack.resize(depth);
    for (StackLevel& level : call.stack) {
        if (!get(&level.pid) || !get(&level.token) || !get(&level.secret)) return std::nullopt;
    }
    return call;
}

// The trail of a successful kRelay reply; empty for anything else.
Trail parseRelayReply(const WireMessage& m) {
    int32_t status = -1;
    if (m.type != kReplyType || m.head.size() < sizeof(status)) return {};
    std::memcpy(&status, m.head.data(), sizeof(status));
    Parcel data;
    if (status != OK || data.setIpcData(m.bulk, {}, {}) != OK) return {};
    return readRelayTrail(data);
}

int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A call connection of ours to a process's socket, introduced under `name`.
class WireConnection {
  public:
    WireConnection(const std::string& path, const std::string& name) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.isValid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        Bytes hello;
        put(&hello, kCallConnection);
        put(&hello, static_cast<uint8_t>(name.size()));
        hello.insert(hello.end(), name.begin(), name.end());
        introduced = send(frame(kHelloType, hello));
    }

    bool ready() const { return introduced; }

    bool send(const Bytes& bytes) {
        return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next whole message, within the deadline.
    std::optional<WireMessage> receive(std::chrono::milliseconds deadline = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (buffered.size() >= kWireHeaderSize) {
                uint16_t type = 0;
                uint32_t head = 0, bulk = 0;
                std::memcpy(&type, buffered.data() + 4, sizeof(type));
                std::memcpy(&head, buffered.data() + 8, sizeof(head));
                std::memcpy(&bulk, buffered.data() + 12, sizeof(bulk));
                const size_t whole = kWireHeaderSize + size_t{head} + bulk;
                if (buffered.size() >= whole) {
                    WireMessage m;
                    m.type = type;
                    m.head.assign(buffered.begin() + kWireHeaderSize, buffered.begin() + kWireHeaderSize + head);
                    m.bulk.assign(buffered.begin() + kWireHeaderSize + head, buffered.begin() + whole);
                    buffered.erase(buffered.begin(), buffered.begin() + whole);
                    return m;
                }
            }
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, remainingMs(end)) != 1) return std::nullopt;
            uint8_t chunk[65536];
            const ssize_t n = recv(fd.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) return std::nullopt;
            buffered.insert(buffered.end(), chunk, chunk + n);
        }
    }

  private:
    UniqueFd fd;
    bool introduced = false;
    Bytes buffered;
};

// The socket file of process `pid` in the test's runtime directory, or "".
std::string socketOf(pid_t pid) {
    const std::string prefix = "p" + std::to_string(pid) + "-";
    std::string found;
    DIR* d = opendir(testRuntimeDir().c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found = e->d_name;
    }
    if (d != nullptr) closedir(d);
    return found;
}

// ---- This process's side -----------------------------------------------------

// The calling thread of the last call a given process made into this one, as
// the transport reports it to observers.
class CallerWatch : public ::android::hardware::details::TransactionObserver {
  public:
    explicit CallerWatch(pid_t from) : from(from) {}
    void onTransaction(const CallEvent& e, CallAction*) override {
        if (e.side == CallSide::kServer && e.phase == CallPhase::kStart && e.callingPid == from) {
            lastCaller.store(e.callingTid);
        }
    }
    std::atomic<pid_t> lastCaller{0};

  private:
    const pid_t from;
};

// Answers kRelay (passing the rest of the path on first), then holds its
// reply until released: the service thread that called it waits meanwhile.
class HeldRelay : public BHwBinder {
  public:
    // True once a call is inside, within the deadline.
    bool awaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kDeadline, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (code != kRelay) return ::android::UNKNOWN_TRANSACTION;
        if (status_t err = answerRelay(data, reply); err != OK) return err;
        {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            // Bounded, so that a test that fails before releasing still ends.
            changed.wait_for(guard, kDeadline, [this] { return released; });
        }
        if (cb) cb(*reply);
        return OK;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// Calls `first` with `path`; the trail, innermost first (empty on failure).
Trail relay(const sp<IBinder>& first, const std::vector<sp<IBinder>>& path) {
    Parcel request, reply;
    request.writeInt32(static_cast<int32_t>(path.size()));
    for (const sp<IBinder>& b : path) request.writeStrongBinder(b);
    if (first->transact(kRelay, request, &reply) != OK) return {};
    return readRelayTrail(reply);
}

// One service thread as the raw party saw it while it called our object.
struct SeenThread {
    int32_t tid = 0;
    StackLevel level;  // its stack entry in that call
};

class StackForgeryTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        Child* a = world.startService("chainA", 2);
        ASSERT_NE(a, nullptr);
        servicePid = a->pid();
        ASSERT_NE(world.startService("chainB", 1), nullptr);
        service = world.binderOf("chainA");
        other = world.binderOf("chainB");
        ASSERT_NE(service, nullptr);
        ASSERT_NE(other, nullptr);
        ASSERT_NE(service->remoteBinder(), nullptr);
        serviceId = service->remoteBinder()->handle();
        servicePath = socketOf(servicePid);
        ourTransportName = socketOf(getpid());
        ASSERT_FALSE(servicePath.empty());
        ASSERT_FALSE(ourTransportName.empty());
        servicePath = testRuntimeDir() + "/" + servicePath;
        callers = new CallerWatch(servicePid);
        ::android::hardware::details::addTransactionObserver(callers);
    }
    void TearDown() override {
        if (callers != nullptr) ::android::hardware::details::removeTransactionObserver(callers);
        ProcessFixture::TearDown();
    }

    std::unique_ptr<WireConnection> connectRaw() {
        auto conn = std::make_unique<WireConnection>(servicePath, ourTransportName);
        return conn->ready() ? std::move(conn) : nullptr;
    }

    // Sends a kRelay with no path and `stack` on a fresh connection; the trail
    // of its reply: the one thread that served it.
    Trail callWithStack(const std::vector<StackLevel>& stack) {
        std::unique_ptr<WireConnection> conn = connectRaw();
        if (conn == nullptr || !conn->send(relayCall(serviceId, stack, {}))) return {};
        std::optional<WireMessage> answer = conn->receive();
        return answer.has_value() ? parseRelayReply(*answer) : Trail{};
    }

    // Both pool threads of the service call our raw object at once; their
    // stack entries are what a callee learns. While they wait, a call with
    // each one's entry runs on that very thread. Then both calls end.
    void learnBothThreads(std::array<SeenThread, 2>* seen) {
        constexpr uint64_t kRawObject = 0x7a11ed0b1ec7;
        std::unique_ptr<WireConnection> learning[2];
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            learning[i] = connectRaw();
            ASSERT_NE(learning[i], nullptr);
            ASSERT_TRUE(learning[i]->send(relayCall(serviceId, {}, {kRawObject})));
            std::optional<WireMessage> m = learning[i]->receive();
            ASSERT_TRUE(m.has_value()) << "the service did not call our object";
            std::optional<IncomingCall> call = parseCall(*m);
            ASSERT_TRUE(call.has_value()) << "not a call: message type " << m->type;
            ASSERT_EQ(call->code, kRelay);
            ASSERT_FALSE(call->stack.empty());
            (*seen)[i] = SeenThread{call->callerTid, call->stack.back()};
            ASSERT_EQ((*seen)[i].level.pid, servicePid);
            ASSERT_NE((*seen)[i].level.secret, 0u);
            // As a callee that passes the call on says, so that the waiting
            // thread takes calls handed to it.
            ASSERT_TRUE(learning[i]->send(frame(kForwardedType, {})));
        }
        ASSERT_NE((*seen)[0].tid, (*seen)[1].tid) << "one thread served both calls at once";
        ASSERT_NE((*seen)[0].level.token, (*seen)[1].level.token);

        for (const SeenThread& t : *seen) {
            const Trail trail = callWithStack({t.level});
            ASSERT_EQ(trail.size(), 1u) << "the call with a waiting thread's entry got no answer";
            EXPECT_EQ(trail[0], std::make_pair(static_cast<int32_t>(servicePid), t.tid))
                    << "a call with the current secret of a waiting thread did not run on it";
        }

        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(learning[i]->send(relayAnswer()));
            std::optional<WireMessage> done = learning[i]->receive();
            ASSERT_TRUE(done.has_value());
            const Trail trail = parseRelayReply(*done);
            ASSERT_EQ(trail.size(), 2u);
            EXPECT_EQ(trail[1], std::make_pair(static_cast<int32_t>(servicePid), (*seen)[i].tid));
        }
    }

    // This process calls the service, which calls an object here that first
    // calls another service (so the service's thread is told the chain goes
    // on and takes a call handed to it at once), then holds its reply. Meanwhile the
    // raw party sends calls with forged entries for that waiting thread.
    // `forged` stays false, after the call ended, when it waited on a thread
    // not in `seen`.
    void forgeWhileWaiting(const std::array<SeenThread, 2>& seen, bool* forged) {
        sp<HeldRelay> held = new HeldRelay();
        auto unrelated = std::async(std::launch::async, [&] {
            return std::make_pair(relay(service, {held, other}), static_cast<int32_t>(gettid()));
        });
        struct Release {
            HeldRelay* held;
            ~Release() { held->release(); }
        } releaseAtEnd{held.get()};
        ASSERT_TRUE(held->awaitEntered()) << "the unrelated call never reached this process";
        const int32_t waiter = callers->lastCaller.load();
        const int w = waiter == seen[0].tid ? 0 : waiter == seen[1].tid ? 1 : -1;
        if (w < 0) {
            held->release();
            ASSERT_EQ(unrelated.wait_for(kDeadline), std::future_status::ready);
            return;
        }
        const SeenThread& waiting = seen[w];
        const SeenThread& free = seen[1 - w];

        struct Forgery {
            const char* what;
            StackLevel level;
        };
        const Forgery forgeries[] = {
                {"its token with the secret of its earlier call", waiting.level},
                {"its token with the other thread's earlier secret",
                 {servicePid, waiting.level.token, free.level.secret}},
                {"its token without a secret", {servicePid, waiting.level.token, 0}},
        };
        for (const Forgery& f : forgeries) {
            SCOPED_TRACE(f.what);
            const Trail trail = callWithStack({f.level});
            ASSERT_EQ(trail.size(), 1u) << "the forged call got no answer";
            EXPECT_EQ(trail[0].first, servicePid);
            EXPECT_NE(trail[0].second, waiting.tid)
                    << "the forged call ran nested on the thread waiting in another call";
        }

        held->release();
        ASSERT_EQ(unrelated.wait_for(kDeadline), std::future_status::ready);
        const auto [trail, callerTid] = unrelated.get();
        ASSERT_EQ(trail.size(), 3u) << "the unrelated call did not complete";
        EXPECT_EQ(trail[1], std::make_pair(static_cast<int32_t>(getpid()), callerTid));
        EXPECT_EQ(trail[2], std::make_pair(static_cast<int32_t>(servicePid), waiting.tid))
                << "the unrelated call was not the one that thread waited in";
        *forged = true;
    }

    pid_t servicePid = 0;
    sp<IBinder> service;
    sp<IBinder> other;
    uint64_t serviceId = 0;
    std::string servicePath;
    std::string ourTransportName;
    sp<CallerWatch> callers;
};

TEST_F(StackForgeryTest, AWaitingThreadsCurrentEntryReachesIt) {
    std::array<SeenThread, 2> seen;
    learnBothThreads(&seen);
}

TEST_F(StackForgeryTest, ALearntEntryDoesNotReachTheThreadInAnUnrelatedCall) {
    // Right after it starts, the service's pool may still retire a thread it
    // started before the service joined it: a thread seen while learning may
    // be gone then, and the unrelated call wait on one never seen. The pool
    // keeps its threads after that, so another round sees the ones that stay.
    bool forged = false;
    for (int round = 0; round < 3 && !forged; ++round) {
        std::array<SeenThread, 2> seen;
        ASSERT_NO_FATAL_FAILURE(learnBothThreads(&seen));
        ASSERT_NO_FATAL_FAILURE(forgeWhileWaiting(seen, &forged));
    }
    EXPECT_TRUE(forged) << "the unrelated call never waited on a thread seen before";
}

}  // namespace
}  // namespace camres::transport_test
