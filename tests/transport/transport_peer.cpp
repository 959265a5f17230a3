// A peer process for the transport tests.
//
//   transport_peer serve <instance> [--threads N]
//       Registers a TestService as <instance> and serves the test codes
//       (TestService.h) on a pool of N threads (default 4). Prints
//       "registered", or "register-failed <status>" and exits 3.
//   transport_peer holder <instance>
//       Looks the service up, has it make witness 99, holds it, prints
//       "holding" and waits to be killed.
//   transport_peer hammer <instance> <threads> <calls>
//       Calls the service's kEcho from <threads> threads, <calls> times
//       each; prints "hammer-done" (or "hammer-failed") and waits.
//   transport_peer visit <instance>
//       Looks the service up, calls it, takes a witness, links to its death
//       and returns from main with all of that still live: exit status 0,
//       unless something (a leak checker, say) objects to such an exit.
//
// Output lines are the events the tests wait on.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/CallStatistics.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/ProcessControl.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <utils/ParseInt.h>

#include "ShmChannel.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace {

using namespace camres::transport_test;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

// Each line goes out, newline included, in one write past stdio: lines from different pool threads
// are not cut into each other on a pipe up to PIPE_BUF, and nothing sits in a buffer when the
// process is killed or calls _exit.
void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

// An object handed out by kMakeWitness; says so when it dies. Answers
// kWitnessId with its id and kWitnessCalls with how often it was asked that.
class Witness : public BHwBinder {
  public:
    explicit Witness(int32_t id) : id(id) {}
    // Runs when the last strong reference goes, so the line tells a test that nobody holds this
    // object any more.
    ~Witness() override { say("witness-gone " + std::to_string(id)); }

  protected:
    // Only kWitnessId raises the count. Asking for the id twice and then for kWitnessCalls answers
    // 2, and asking for the count again still answers 2.
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (code == kWitnessId) {
            calls.fetch_add(1);
            reply->writeInt32(id);
        } else if (code == kWitnessCalls) {
            reply->writeInt32(calls.load());
        } else {
            // Leaves before cb, so an unknown code yields a status and no reply.
            return ::android::UNKNOWN_TRANSACTION;
        }
        if (cb) cb(*reply);
        return OK;
    }

  private:
    const int32_t id;
    // Atomic because calls to one witness may run on several pool threads at once.
    std::atomic<int32_t> calls{0};
};

// State the handlers of TestStub share across pool threads, guarded by `lock`. One condition
// variable serves waits with different predicates, so wakers use notify_all: notify_one could wake
// a handler whose own condition still fails.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    // Arrivals at kRendezvous, never lowered. After two calls with n = 2, a third one with n = 2
    // finds 3 here and returns at once.
    int inside = 0;
    // Set by kOnewayRelease and never reset, so a kOnewayHold that arrives later passes straight
    // through.
    bool released = false;
    // A single slot: a second kHoldObject replaces, and thereby releases, the object held before.
    sp<IBinder> held;
    // kOnewayNote
    std::vector<std::pair<int32_t, int32_t>> notes;
    // Notes being handled right now. It goes above 1 only if two kOnewayNote handlers overlap, and
    // notesOverlapped then stays true for the life of the process.
    int notesInside = 0;
    bool notesOverlapped = false;
    // kExhaustFds
    std::vector<int> spare;
    // The limit in force before kExhaustFds lowered it, for kFreeFds to put back.
    rlimit savedLimit{};
};

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir itself
// uses: with 10 open descriptors it returns 13. It returns 0 if the directory cannot be opened.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd"); d != nullptr) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

Shared& shared() {
    // Allocated once and never freed, because pool threads may still be in a handler while the
    // process exits.
    static auto* s = new Shared();
    return *s;
}

// Serves the test codes itself and leaves the others to BnHwBase. A handler answers by filling
// `reply` and calling done(), which passes it to cb. Returning an error, or OK without done(),
// skips cb, and some codes do just that on purpose.
class TestStub : public BnHwBase {
  public:
    explicit TestStub(const sp<TestService>& impl) : BnHwBase(impl) {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback cb) override {
        Shared& s = shared();
        auto done = [&]() {
            // cb can be empty, in which case the filled reply is simply left to whoever called
            // onTransact.
            if (cb) cb(*reply);
            return OK;
        };
        switch (code) {
            case kEcho: {
                const void* bytes = nullptr;
                size_t length = 0;
                if (status_t err = data.readBuffer(&bytes, &length); err != OK) return err;
                reply->writeBuffer(bytes, length);
                return done();
            }
            case kCaller:
                // The caller's identity is kept per thread, so it has to be read here, on the
                // thread that serves the call.
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                reply->writeUint32(IPCThreadState::self()->getCallingUid());
                return done();
            case kBlock: {
                say("in-call");
                std::unique_lock<std::mutex> guard(s.lock);
                // The predicate is constantly false, so spurious wake-ups and notify_all from
                // other handlers do not end the wait. It occupies one pool thread until the
                // process dies, but releases the lock while it sleeps, so other handlers can go
                // on.
                s.changed.wait(guard, [] { return false; });
                return OK;
            }
            // A nested call: while the caller still waits for this reply, the handler calls the
            // caller's binder synchronously and passes its result on. An error at any step becomes
            // the status of the outer call.
            case kCallBack: {
                sp<IBinder> callback;
                int32_t x = 0;
                if (status_t err = data.readStrongBinder(&callback); err != OK) return err;
                if (status_t err = data.readInt32(&x); err != OK) return err;
                Parcel request, answer;
                request.writeInt32(x);
                if (status_t err = callback->transact(kCallbackCode, request, &answer); err != OK) return err;
                int32_t result = 0;
                if (status_t err = answer.readInt32(&result); err != OK) return err;
                reply->writeInt32(result);
                return done();
            }
            case kMakeWitness: {
                int32_t id = 0;
                if (status_t err = data.readInt32(&id); err != OK) return err;
                // No reference is kept on this side beyond what the reply carries, so the
                // witness's lifetime is up to those who receive it.
                reply->writeStrongBinder(sp<IBinder>(new Witness(id)));
                return done();
            }
            case kWriteFd: {
                int fd = -1;
                if (status_t err = data.readFileDescriptor(&fd); err != OK) return err;
                const char text[] = "hello\n";
                // sizeof(text) is 7 with the terminating NUL, so 6 bytes are written. A short
                // write counts as a failure too.
                if (write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1)) {
                    return ::android::UNKNOWN_ERROR;
                }
                return done();
            }
            case kSendBack: {
                sp<IBinder> binder;
                // The nullable read lets a null binder through, so null can make the round trip
                // like any other object.
                if (status_t err = data.readNullableStrongBinder(&binder); err != OK) return err;
                reply->writeStrongBinder(binder);
                return done();
            }
            // Fails with the reply untouched and cb never called.
            case kFailNoReply: return ::android::PERMISSION_DENIED;
            // Reports success and fills the reply, yet skips done(), so cb is never called.
            case kOkNoReply: reply->writeInt32(7); return OK;
            case kBigReply: {
                // 2u << 20 is 2,097,152 bytes, all of one value, so a receiver can check both the
                // length and the content.
                std::vector<uint8_t> big(2u << 20, 0x5a);
                reply->writeBuffer(big.data(), big.size());
                return done();
            }
            // Shows that n calls are being served at the same time. With n = 3 the first two
            // sleep, the third raises `inside` to 3 and wakes them, and all three answer true.
            // Each waiting call occupies a pool thread, so a pool smaller than n ends in false
            // after 20 seconds.
            case kRendezvous: {
                int32_t n = 0;
                if (status_t err = data.readInt32(&n); err != OK) return err;
                say("rendezvous-in");
                bool reached;
                {
                    std::unique_lock<std::mutex> guard(s.lock);
                    // Counted and announced under the lock, before this call's own wait, so the
                    // last arrival finds its condition already true and does not sleep.
                    ++s.inside;
                    s.changed.notify_all();
                    reached = s.changed.wait_for(guard, std::chrono::seconds(20), [&] { return s.inside >= n; });
                }
                reply->writeBool(reached);
                return done();
            }
            case kOnewayHold: {
                say("oneway-in");
                std::unique_lock<std::mutex> guard(s.lock);
                // The result is ignored: "oneway-out" is printed after a release and after the 20
                // seconds alike.
                s.changed.wait_for(guard, std::chrono::seconds(20), [&] { return s.released; });
                say("oneway-out");
                return OK;
            }
            // Sends the reply first and reads the statistics afterwards, while this handler is
            // still running. The printed line therefore shows how the call is counted between its
            // reply and its return.
            case kReplyThenCount: {
                const void* bytes = nullptr;
                size_t length = 0;
                if (status_t err = data.readBuffer(&bytes, &length); err != OK) return err;
                reply->writeBuffer(bytes, length);
                (void)done();
                for (const ::android::hardware::details::MethodStats& m :
                     ::android::hardware::details::callStatistics()) {
                    // The same code may also have client-side statistics or ones under an
                    // interface name. Only the server-side entry without a descriptor is printed.
                    if (m.side == ::android::hardware::details::CallSide::kServer && m.interfaceDescriptor.empty() &&
                        m.code == kReplyThenCount) {
                        say("counted " + std::to_string(m.calls) + " " + std::to_string(m.inFlight));
                    }
                }
                return OK;
            }
            case kOnewayRelease: {
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    // Changed under the lock, so a kOnewayHold that has just tested the flag
                    // cannot miss the wake-up before it sleeps.
                    s.released = true;
                }
                s.changed.notify_all();
                return done();
            }
            case kHoldObject: {
                sp<IBinder> binder;
                if (status_t err = data.readStrongBinder(&binder); err != OK) return err;
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    s.held = binder;
                }
                // Said after the reference is stored, so whoever reads this line knows the object
                // is already held.
                say("held");
                return done();
            }
            // Records who sent what in which order, and whether two notes ever ran at once. Notes
            // served one by one move notesInside 0, 1, 0; a second one that enters during the
            // first makes it 2 and sets the flag.
            case kOnewayNote: {
                int32_t sender = 0, seq = 0;
                // A note that cannot be read is dropped without a record, so it does not count
                // towards what kOnewayLog waits for.
                if (data.readInt32(&sender) != OK || data.readInt32(&seq) != OK) return OK;
                {
                    // The lock covers only the entry. Held through the yields below, it would keep
                    // a second note out and hide the very overlap being looked for.
                    std::lock_guard<std::mutex> guard(s.lock);
                    if (++s.notesInside > 1) s.notesOverlapped = true;
                }
                // Long enough for a second note on another thread to show.
                for (int i = 0; i < 200; ++i) std::this_thread::yield();
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    // Recorded and left in one locked step, so the log has the order in which
                    // notes finished.
                    s.notes.emplace_back(sender, seq);
                    --s.notesInside;
                }
                s.changed.notify_all();
                return OK;
            }
            case kOnewayPingBack: {
                // This cb is the caller's binder and hides the reply callback of the same name
                // within this case.
                sp<IBinder> cb;
                if (data.readStrongBinder(&cb) != OK) return OK;
                Parcel request;
                // The call back is one-way as well, so this handler waits for no answer and its
                // status is dropped.
                request.writeInt32(0);
                (void)cb->transact(kCallbackCode, request, nullptr, IBinder::FLAG_ONEWAY);
                return OK;
            }
            case kOnewayLog: {
                // Stays 0 if the request holds no number, and the log is then answered at once, as
                // it stands.
                int32_t atLeast = 0;
                (void)data.readInt32(&atLeast);
                std::unique_lock<std::mutex> guard(s.lock);
                // After 20 seconds the answer goes out with fewer notes than asked for, so a
                // reader has to go by the count in the reply.
                s.changed.wait_for(guard, std::chrono::seconds(20),
                                   [&] { return s.notes.size() >= static_cast<size_t>(atLeast); });
                // Reply layout: the overlap flag, the number of notes, then a sender and a
                // sequence number for each. The lock is still held, so the count matches the pairs
                // that follow.
                reply->writeBool(s.notesOverlapped);
                reply->writeInt32(static_cast<int32_t>(s.notes.size()));
                for (const auto& [sender, seq] : s.notes) {
                    reply->writeInt32(sender);
                    reply->writeInt32(seq);
                }
                return done();
            }
            case kRelay: {
                if (status_t err = answerRelay(data, reply); err != OK) return err;
                return done();
            }
            // Uses up this process's descriptors and answers how many it took. The limit bounds
            // descriptor numbers: with 0 to 9 open, openDescriptors() gives 13, the limit becomes
            // 45, and the loop takes 10 to 44, which is 35.
            case kExhaustFds: {
                std::lock_guard<std::mutex> guard(s.lock);
                // A low limit first, so that "none left" comes soon.
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                // A second kExhaustFds before kFreeFds would save the lowered limit here and lose
                // the original one.
                s.savedLimit = limit;
                limit.rlim_cur = static_cast<rlim_t>(openDescriptors() + 32);
                setrlimit(RLIMIT_NOFILE, &limit);
                for (;;) {
                    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    // Any failure of open ends the loop, which then holds all it could get.
                    if (fd < 0) break;
                    s.spare.push_back(fd);
                }
                reply->writeInt32(static_cast<int32_t>(s.spare.size()));
                return done();
            }
            // Needs a kExhaustFds before it: savedLimit is filled only there and is zero until
            // then.
            case kFreeFds: {
                std::lock_guard<std::mutex> guard(s.lock);
                for (int fd : s.spare) close(fd);
                s.spare.clear();
                setrlimit(RLIMIT_NOFILE, &s.savedLimit);
                return done();
            }
            case kDropObject: {
                // Moved out under the lock but released after it. Dropping the last reference can
                // run a destructor or transport code, which must not happen while other handlers
                // are shut out. With nothing held this does nothing and still prints "dropped".
                sp<IBinder> dropped;
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    dropped = std::move(s.held);
                }
                dropped.clear();
                say("dropped");
                return done();
            }
            // cb can be moved away because done() is not called on this path.
            default: return BnHwBase::onTransact(code, data, reply, flags, std::move(cb));
        }
    }
};

sp<IBinder> makeTestStub(const sp<TestService>& service) { return new TestStub(service); }

// Serves until the process ends. `afterRegistration`, if given, starts on its own thread after
// "registered" is printed.
int serve(const std::string& instance, size_t threads, void (*afterRegistration)() = nullptr) {
    ::android::hardware::configureRpcThreadpool(threads, true);
    // Comes before the registration, so the factory is in place by the time the service needs its
    // binder.
    registerTestStub(makeTestStub);
    sp<TestService> service = new TestService();
    const status_t err = ::android::hardware::details::registerAsServiceInternal(service, instance);
    if (err != OK) {
        say("register-failed " + std::to_string(err));
        // _exit does not flush stdio. say() has already written its line, so this is for anything
        // else still buffered.
        std::fflush(stdout);
        _exit(3);
    }
    say("registered");
    // Detached because the function may never return, as scribble() does not, and this thread is
    // about to join the pool.
    if (afterRegistration != nullptr) std::thread(afterRegistration).detach();
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// A hostile peer: while it serves, a thread writes random words into every
// shared-memory channel this process has mapped, at random places and
// mostly where the cursors and wake-up words live. Writes go through
// process_vm_writev, so a mapping unmapped meanwhile costs an EFAULT, not
// this process. Prints "scribbling" once it has found a channel.
void scribble() {
    using ::android::hardware::details::ShmDirection;
    using ::android::hardware::details::ShmLayout;
    std::mt19937_64 random(std::random_device{}());
    bool announced = false;
    for (;;) {
        // Read afresh on each pass, since channels come and go while the peer serves.
        std::vector<std::pair<uintptr_t, uintptr_t>> maps;
        std::ifstream in("/proc/self/maps");
        for (std::string line; std::getline(in, line);) {
            if (line.find("camres-channel") == std::string::npos) continue;
            uintptr_t start = 0, end = 0;
            const char* p = line.data();
            const char* last = p + line.size();
            // A line starts with its range in hex. From "1000-3000 rw-s" the first parse stops at
            // the dash with 0x1000 and the second yields 0x3000, a mapping of 8192 bytes. Lines
            // that do not fit are skipped.
            const auto first = std::from_chars(p, last, start, 16);
            if (first.ec != std::errc() || first.ptr == last || *first.ptr != '-') continue;
            if (std::from_chars(first.ptr + 1, last, end, 16).ec == std::errc() && end > start)
                maps.emplace_back(start, end);
        }
        if (!maps.empty() && !announced) {
            announced = true;
            say("scribbling");
        }
        // One pass is 200 rounds with a pause after each, so at least 4 ms lie between two
        // readings of the map. Each round makes four writes per mapping: 12 for three channels,
        // none if there are no channels yet.
        for (int round = 0; round < 200; ++round) {
            for (size_t k = 0; k < 4 * maps.size(); ++k) {
                const auto& [start, end] = maps[k % maps.size()];
                const size_t size = end - start;
                size_t at = random() % size;
                if (random() % 2 == 0) {
                    // A cursor, a doorbell or a state word of either direction.
                    const size_t dir =
                            random() % 2 == 0 ? offsetof(ShmLayout, toCallee) : offsetof(ShmLayout, toCaller);
                    // Picks an offset in front of the direction's ring, where its control words
                    // lie. The other half of the writes may land anywhere in the mapping.
                    at = dir + (random() % offsetof(ShmDirection, ring));
                }
                // Rounds down to a multiple of 8, so 13 becomes 8. The word is then aligned and
                // stays inside the mapping, whose size is a whole number of pages.
                at &= ~size_t{7};
                uint64_t word = random();
                iovec local{&word, sizeof(word)};
                iovec remote{reinterpret_cast<void*>(start + at), sizeof(word)};
                (void)process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

// Exits with 4 if the service is not found and 5 if no witness could be had. Otherwise the local
// references live on, because joining the pool keeps this function from returning.
int hold(const std::string& instance) {
    registerTestStub();
    sp<IBase> service =
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false);
    if (service == nullptr) return 4;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    Parcel request, reply;
    request.writeInt32(99);
    sp<IBinder> witness;
    // The reply is read only if the call succeeded; both failures give the same exit status.
    if (binder->transact(kMakeWitness, request, &reply) != OK || reply.readStrongBinder(&witness) != OK) return 5;
    say("holding");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Gives visit() something to link to a witness's death; the notice itself has no effect.
class Ignore : public IBinder::DeathRecipient {
    void binderDied(const ::android::wp<IBinder>&) override {}
};

int visit(const std::string& instance) {
    registerTestStub();
    sp<IBase> service =
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false);
    if (service == nullptr) return 4;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    Parcel request, reply;
    request.writeInt32(7);
    sp<IBinder> witness;
    if (binder->transact(kMakeWitness, request, &reply) != OK || reply.readStrongBinder(&witness) != OK) return 5;
    // Static, so the recipient outlives this function and is still there while the process exits.
    // A local one would go at the return.
    static sp<Ignore> ignore = new Ignore();
    if (witness->linkToDeath(ignore) != OK) return 6;
    return 0;
}

}  // namespace

// Calls kEcho `calls` times from each of `threads` threads, then prints
// "hammer-done" and waits to be killed.
int hammer(const std::string& instance, int threads, int calls) {
    registerTestStub();
    sp<IBase> service =
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false);
    if (service == nullptr) return 4;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    // Shared by the workers. One failed call makes it false for good, but the remaining calls are
    // still made.
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The lambda holds references to locals of this function, which is sound because the
        // workers are joined before it returns.
        workers.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                Parcel request, reply;
                const uint8_t byte = 1;
                request.writeBuffer(&byte, 1);
                // Only the status is checked; the echoed byte is not compared.
                if (binder->transact(kEcho, request, &reply) != OK) ok = false;
            }
        });
    }
    // All calls are over before the result is printed, so "hammer-done" means that none of them
    // failed.
    for (auto& w : workers) w.join();
    say(ok ? "hammer-done" : "hammer-failed");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Calls kEcho until one call succeeds, the i-th call with the bytes
// {i, i + 1, i + 2}, and prints a line per call:
//   echo <i> <status> <milliseconds it took> [same|other]
// (same: the reply holds this call's bytes), then "echo-done". A failure
// other than TIMED_OUT ends the calls too.
int echoUntilOk(const std::string& instance) {
    registerTestStub();
    sp<IBase> service =
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false);
    if (service == nullptr) return 4;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    for (int i = 1;; ++i) {
        // Bytes that differ from call to call reveal a reply meant for an earlier one. The values
        // wrap at 256: call 255 sends {255, 0, 1}.
        const std::vector<uint8_t> bytes = {static_cast<uint8_t>(i), static_cast<uint8_t>(i + 1),
                                            static_cast<uint8_t>(i + 2)};
        std::vector<uint8_t> back;
        const auto start = std::chrono::steady_clock::now();
        const status_t status = echo(binder, bytes, &back);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("echo " + std::to_string(i) + " " + std::to_string(status) + " " + std::to_string(ms.count()) +
            (status == OK ? (back == bytes ? " same" : " other") : ""));
        // Goes round again only after TIMED_OUT, at once and without a limit on the number of
        // tries. The exit status is 0 whichever way the loop ends, so the printed statuses tell
        // the outcome.
        if (status != ::android::TIMED_OUT) break;
    }
    say("echo-done");
    return 0;
}

// Prints every transaction event of this process as one line:
//   observed <c|s> <start|end> <call id> <code> <flags> <status> <calling pid>
//            <calling tid> <serving pid> <serving tid> <descriptor or ->
// and, for code `replaceCode`, replaces the outcome at the server's start
// with `replaceStatus` (the handler does not run).
class PrintingObserver : public ::android::hardware::details::TransactionObserver {
  public:
    PrintingObserver(uint32_t replaceCode, status_t replaceStatus)
        : replaceCode(replaceCode), replaceStatus(replaceStatus) {}
    void onTransaction(const ::android::hardware::details::CallEvent& e,
                       ::android::hardware::details::CallAction* action) override {
        using ::android::hardware::details::CallPhase;
        using ::android::hardware::details::CallSide;
        const bool server = e.side == CallSide::kServer;
        const bool start = e.phase == CallPhase::kStart;
        // 16 hex digits and the NUL. The fixed width makes call id 255 print as 00000000000000ff.
        char id[17];
        std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(e.callId));
        say("observed " + std::string(server ? "s" : "c") + (start ? " start " : " end ") + id + " " +
            std::to_string(e.code) + " " + std::to_string(e.flags) + " " + std::to_string(e.status) + " " +
            std::to_string(e.callingPid) + " " + std::to_string(e.callingTid) + " " + std::to_string(e.servingPid) +
            " " + std::to_string(e.servingTid) + " " +
            (e.interfaceDescriptor.empty() ? std::string("-") : std::string(e.interfaceDescriptor)));
        // A replaceCode of 0 means replace nothing. The event is printed before this, so the start
        // line shows the status as it came in, not the replacement.
        if (server && start && replaceCode != 0 && e.code == replaceCode) {
            action->replace = true;
            action->status = replaceStatus;
        }
    }

  private:
    const uint32_t replaceCode;
    const status_t replaceStatus;
};

// Registers nothing: a process that tools reach by its pid alone. Answers
// the control topics "echo" (its words, or {"args":[...]} as JSON) and
// "refuse" (BAD_VALUE, saying so).
int control() {
    using ::android::hardware::details::setControlHandler;
    // Both topics are set before the transport comes up below, so a tool that finds the process
    // finds them ready.
    setControlHandler("echo", [](const std::vector<std::string>& args, bool json, std::string* out) {
        std::string joined;
        for (const std::string& a : args) {
            // The words a and b become "a","b" for JSON and a b otherwise; the separator is left
            // out while nothing has been joined yet.
            joined += json ? std::string(joined.empty() ? "" : ",") + "\"" + a + "\"" : (joined.empty() ? "" : " ") + a;
        }
        *out = json ? "{\"args\":[" + joined + "]}" : joined;
        return OK;
    });
    setControlHandler("refuse", [](const std::vector<std::string>& args, bool, std::string* out) {
        *out = "refused " + std::to_string(args.size()) + " words";
        // The text is filled in although the call fails, so a tool can receive both a status and a
        // message.
        return ::android::BAD_VALUE;
    });
    // Brings the transport up: the process's socket is what tools find.
    if (::android::hardware::details::transportProcesses().empty()) {
        // An empty list means that not even this process is in it, so no tool could reach it.
        say("control-failed");
        return 1;
    }
    say("control-ready");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "control") return control();
    if (argc >= 3 && std::string(argv[1]) == "serve") {
        size_t threads = 4;
        // Text that is not a number gives 4 threads, and so does any other argument count; an
        // explicit 0 is raised to 1 below.
        if (argc == 5 && std::string(argv[3]) == "--threads") threads = android::parseInt<size_t>(argv[4]).value_or(4);
        return serve(argv[2], threads == 0 ? 1 : threads);
    }
    // Registered first: its own garbage would otherwise break that call.
    if (argc == 3 && std::string(argv[1]) == "scribble") return serve(argv[2], 4, scribble);
    if (argc == 3 && std::string(argv[1]) == "holder") return hold(argv[2]);
    // Without the two extra arguments the code is 0 and calls are only printed, not replaced. The
    // observer is added before serve() so that it is there from the first call.
    if ((argc == 3 || argc == 5) && std::string(argv[1]) == "observed") {
        const uint32_t code = argc == 5 ? android::parseInt<uint32_t>(argv[3]).value_or(0) : 0;
        const status_t status = argc == 5 ? android::parseInt<status_t>(argv[4]).value_or(OK) : OK;
        ::android::hardware::details::addTransactionObserver(new PrintingObserver(code, status));
        return serve(argv[2], 4);
    }
    if (argc == 3 && std::string(argv[1]) == "visit") return visit(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "echo-until-ok") return echoUntilOk(argv[2]);
    // A count that cannot be parsed becomes 0, which makes no calls at all and still ends in
    // "hammer-done".
    if (argc == 5 && std::string(argv[1]) == "hammer")
        return hammer(argv[2], android::parseInt<int>(argv[3]).value_or(0),
                      android::parseInt<int>(argv[4]).value_or(0));
    std::fprintf(stderr, "usage: transport_peer serve <instance> [--threads N] | holder <instance>\n");
    return 2;
}
