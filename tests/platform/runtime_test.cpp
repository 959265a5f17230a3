/*
 * Tests the runtime that ties HIDL interface objects to their binders: casts by interface chain,
 * the cache of local stubs, the way from a binder back to an interface, death notices, passthrough
 * wrapping, per-object settings and process-wide switches. ITest with its stub BnTest and proxy
 * BpTest plays the part of a generated interface, FakeRemoteBinder that of a remote object and
 * CopyingBinder that of a transport. Much of the state is shared by the whole process, such as the
 * constructor maps and the stub cache. Tests therefore erase what they register and compare
 * counters with a value read beforehand.
 */
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hidl/ConcurrentMap.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/HidlTransportUtils.h>
#include <hidl/Static.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>

#include "CopyingBinder.h"
#include "FakeRemoteBinder.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::RefBase;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::BpInterface;
using android::hardware::fromBinder;
using android::hardware::getOrCreateCachedBinder;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using android::hardware::details::canCastInterface;
using android::hardware::details::ConcurrentMap;
using android::hardware::details::gBnMap;
using android::hardware::details::getBnConstructorMap;
using android::hardware::details::getBsConstructorMap;
using android::hardware::details::getDescriptor;
using android::hardware::details::hidl_binder_death_recipient;
using android::hidl::base::V1_0::BnHwBase;
using android::hidl::base::V1_0::BpHwBase;
using android::hidl::base::V1_0::IBase;
using camres::testing::CopyingBinder;
using camres::testing::FakeRemoteBinder;

// ==== A tiny test interface with a stub and a proxy ==========================

struct ITest : IBase {
    static const char* descriptor;
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // Counted so that a test can show when a cast was answered without asking the object.
        ++chainCalls;
        // The chain runs from the most derived interface to IBase. IMiddle exists only as a name
        // here, which is enough because casts compare descriptors.
        cb({descriptor, "camres.test@1.0::IMiddle", IBase::descriptor});
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(descriptor);
        return Void();
    }
    std::atomic<int> chainCalls{0};
};
const char* ITest::descriptor = "camres.test@1.0::ITest";

struct TestImpl : ITest {};

// Raised by the BnTest constructor and not reset between tests, so a test saves the value first
// and checks the difference.
std::atomic<int> gStubsMade{0};

// Leaves the stub cache as an interface's stub does: only if the entry still
// denotes this very stub.
class BnTest : public BnHwBase {
  public:
    explicit BnTest(const sp<ITest>& impl) : BnHwBase(impl, "camres.test@1.0", "ITest"), implementation(impl) {
        ++gStubsMade;
    }
    ~BnTest() override {
        // The destructor body runs before the members are destroyed, so implementation still keeps
        // the object alive and its address is still the right key.
        const IBase* key = implementation.get();
        (void)gBnMap.eraseIfEqual(key, wp<BHwBinder>(this));
    }

  private:
    // A strong reference: the object cannot die before its stub, so its address cannot be reused
    // as a cache key while the stub lives.
    sp<ITest> implementation;
};

class BpTest : public BpInterface<ITest> {
  public:
    explicit BpTest(const sp<IBinder>& remote) : BpInterface<ITest>(remote) {}
    bool isRemote() const override { return true; }
};

// Registers the stub constructor for ITest for one test.
class RegisteredTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The void pointer is read as an IBase* first, because it may only be cast back to the
        // type it was made from. The step down to ITest then lets the compiler adjust the address
        // if needed.
        getBnConstructorMap().set(ITest::descriptor, [](void* p) -> sp<IBinder> {
            auto* impl = static_cast<ITest*>(static_cast<IBase*>(p));
            return new BnTest(impl);
        });
    }
    // The map belongs to the process, and a later test relies on ITest having no stub constructor.
    void TearDown() override { getBnConstructorMap().erase(ITest::descriptor); }
};

// Overrides nothing, so it reports the descriptor of IBase itself and is no ITest.
struct PlainBase : IBase {};

// Says it is remote but is no proxy.
struct FalseRemote : IBase {
    bool isRemote() const override { return true; }
};

// A proxy on a fake remote that answers interfaceChain with `chain`, or fails
// every transaction with `failure` when that is set.
sp<BpHwBase> remoteWithChain(std::vector<std::string> chain, status_t failure = OK) {
    // The handler keeps its own copies of chain and failure, because it runs after this function
    // has returned.
    sp<FakeRemoteBinder> remote =
            new FakeRemoteBinder([chain, failure](uint32_t code, const Parcel&, Parcel* reply, uint32_t) -> status_t {
                if (failure != OK) return failure;
                // A transaction other than the chain query is answered with an error, so a call
                // that uses another one does not pass unnoticed.
                if (code != android::hidl::base::V1_0::kInterfaceChainTransaction) {
                    return android::UNKNOWN_TRANSACTION;
                }
                // The reply holds the status, then the number of names as 32 bits, then the names
                // in chain order. After the first failed write err stays set, the remaining writes
                // are skipped, and that error is returned.
                status_t err = android::hardware::writeToParcel(Status::ok(), reply);
                if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(chain.size()));
                for (const auto& s : chain) {
                    if (err == OK) err = reply->writeString(s);
                }
                return err;
            });
    return new BpHwBase(remote);
}

// ==== canCastInterface =======================================================

TEST(CanCastInterface, LocalObjectAnswersFromItsChain) {
    sp<TestImpl> impl = new TestImpl;
    struct Case {
        const char* castTo;
        bool expected;
    };
    // "ITes" is the beginning of a name in the chain, so its row fails if names are compared by
    // prefix rather than as a whole.
    const Case cases[] = {
            {"camres.test@1.0::ITest", true},
            {"camres.test@1.0::IMiddle", true},
            {"camres.test@1.0::IOther", false},
            {"camres.test@1.0::ITes", false},
            {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.castTo);
        Return<bool> r = canCastInterface(impl.get(), c.castTo);
        // A cast that is not possible is a successful call with the answer false; a failed call is
        // something else and is tested below.
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(static_cast<bool>(r), c.expected);
    }
    // Read after the loop, so that an unchanged count shows the cast to IBase did not ask for the
    // chain.
    const int asked = impl->chainCalls;
    // IBase needs no question: every object is one.
    Return<bool> base = canCastInterface(impl.get(), IBase::descriptor);
    EXPECT_TRUE(base);
    EXPECT_EQ(impl->chainCalls, asked);

    // A null object is answered with a plain false, not with an error.
    Return<bool> none = canCastInterface(nullptr, ITest::descriptor);
    EXPECT_TRUE(none.isOk());
    EXPECT_FALSE(none);
}

TEST(CanCastInterface, RemoteObjectIsAskedThroughATransaction) {
    // This chain leaves out IMiddle, which the local ITest does list, so the false answer below
    // must come from the reply.
    sp<BpHwBase> proxy = remoteWithChain({ITest::descriptor, IBase::descriptor});
    Return<bool> yes = canCastInterface(proxy.get(), ITest::descriptor);
    EXPECT_TRUE(yes);
    Return<bool> no = canCastInterface(proxy.get(), "camres.test@1.0::IMiddle");
    EXPECT_TRUE(no.isOk());
    EXPECT_FALSE(no);
    auto* remote = static_cast<FakeRemoteBinder*>(proxy->remote());
    // Two casts cost two transactions: the chain is not remembered between calls.
    EXPECT_EQ(remote->transactionCount(), 2u);
}

TEST(CanCastInterface, FailingTransactionIsCarriedAndLoggedOnlyWhenAsked) {
    sp<BpHwBase> proxy = remoteWithChain({}, DEAD_OBJECT);
    // Both rounds must return the same failed result; emitError changes only what is written to
    // stderr.
    for (bool emitError : {false, true}) {
        SCOPED_TRACE(emitError);
        ::testing::internal::CaptureStderr();
        Return<bool> r = canCastInterface(proxy.get(), ITest::descriptor, emitError);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.isOk());
        EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        // The transport error is kept inside the status, so the caller can still tell a dead
        // object from other failures.
        EXPECT_EQ(r.getStatus().transactionError(), DEAD_OBJECT);
        if (emitError) {
            EXPECT_NE(err.find(ITest::descriptor), std::string::npos) << err;
            EXPECT_NE(err.find("DEAD_OBJECT"), std::string::npos) << err;
            EXPECT_EQ(err.back(), '\n');
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // IBase needs no transaction, so even a dead object casts to it.
    Return<bool> base = canCastInterface(proxy.get(), IBase::descriptor, true);
    EXPECT_TRUE(base);
}

TEST(GetDescriptor, LocalRemoteFailingAndNull) {
    sp<TestImpl> impl = new TestImpl;
    EXPECT_EQ(getDescriptor(impl.get()), ITest::descriptor);
    sp<PlainBase> plain = new PlainBase;
    EXPECT_EQ(getDescriptor(plain.get()), IBase::descriptor);
    sp<BpHwBase> dead = remoteWithChain({}, DEAD_OBJECT);
    // A failed transaction and a null object give the same result, so a caller cannot tell the two
    // apart by it.
    EXPECT_EQ(getDescriptor(dead.get()), "");
    EXPECT_EQ(getDescriptor(nullptr), "");
}

// ==== getOrCreateCachedBinder ================================================

TEST_F(RegisteredTest, CachedStubIsTheSameWhileItLivesAndNewAfterItDied) {
    sp<TestImpl> impl = new TestImpl;
    const IBase* key = impl.get();
    // Read before the first call, so that the stubs made by this test can be counted whatever ran
    // earlier.
    const int made = gStubsMade;

    sp<IBinder> first = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->localBinder(), nullptr);
    EXPECT_TRUE(first->checkSubclass(IBase::descriptor));
    // The binder really is a BnTest, hence a BnHwBase, which makes the static_cast valid. It must
    // wrap the very object that was asked for.
    EXPECT_EQ(static_cast<BnHwBase*>(first.get())->getImpl(), impl);
    sp<IBinder> again = getOrCreateCachedBinder(impl.get());
    EXPECT_EQ(again, first);
    EXPECT_EQ(gStubsMade, made + 1);
    EXPECT_TRUE(gBnMap.contains(key));

    // The cache holds the stub weakly: dropping our references destroys it,
    // and its destructor takes it out of the cache.
    wp<IBinder> watch = first;
    // Both variables hold the same stub, so both must be cleared before it can die.
    first.clear();
    again.clear();
    EXPECT_EQ(watch.promote(), nullptr);
    EXPECT_FALSE(gBnMap.contains(key));

    sp<IBinder> fresh = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(gStubsMade, made + 2);
    // watch still holds the old stub's count block, so a new stub cannot be taken for the old one
    // even if it lies at the same address.
    EXPECT_FALSE(watch == wp<IBinder>(fresh));
}

TEST_F(RegisteredTest, DeadEntryLeftInTheCacheIsReplaced) {
    sp<TestImpl> impl = new TestImpl;
    const IBase* key = impl.get();
    // A stub that died without leaving the cache (as if its destructor had
    // not run yet on another thread).
    sp<BHwBinder> stale = new BHwBinder;
    gBnMap.set(key, wp<BHwBinder>(stale));
    stale.clear();

    const int made = gStubsMade;
    sp<IBinder> binder = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(gStubsMade, made + 1);
    // The entry must now lead to the returned stub: the dead one was replaced, not just passed
    // over.
    EXPECT_EQ(gBnMap.get(key).promote().get(), binder->localBinder());
}

TEST_F(RegisteredTest, ConcurrentCallersShareOneStub) {
    sp<TestImpl> impl = new TestImpl;
    const int made = gStubsMade;
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    // Sized before the threads start and never resized. Each thread writes its own element, so no
    // lock is needed, and the joins come before the reads.
    std::vector<sp<IBinder>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, because the loop changes i while the threads are
        // running.
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            // Keeping the result in got holds the stub alive. If it were dropped, the stub could
            // die between two calls and a second one would rightly be made.
            got[i] = getOrCreateCachedBinder(impl.get());
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& b : got) EXPECT_EQ(b, got[0]);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(gStubsMade, made + 1);
}

TEST(GetOrCreateCachedBinder, ProxiesAndObjectsWithoutAStub) {
    EXPECT_EQ(getOrCreateCachedBinder(nullptr), nullptr);

    sp<IBinder> remote = new FakeRemoteBinder;
    sp<BpHwBase> proxy = new BpHwBase(remote);
    // A proxy already stands on a binder, and that binder is returned instead of a stub around the
    // proxy.
    EXPECT_EQ(getOrCreateCachedBinder(proxy.get()), remote);

    sp<FalseRemote> liar = new FalseRemote;
    // Claiming to be remote is not enough: the object has no binder to hand out, so the result is
    // null.
    EXPECT_EQ(getOrCreateCachedBinder(liar.get()), nullptr);

    // No stub constructor registered for its descriptor: no binder, no entry.
    sp<TestImpl> unregistered = new TestImpl;
    // This test does not use the RegisteredTest fixture, so no constructor for ITest is in the
    // map.
    EXPECT_EQ(getOrCreateCachedBinder(unregistered.get()), nullptr);
    EXPECT_FALSE(gBnMap.contains(unregistered.get()));
}

// ==== fromBinder =============================================================

sp<ITest> toTest(const sp<IBinder>& b) { return fromBinder<ITest, BpTest, BnTest>(b); }

TEST(FromBinder, TheFourCases) {
    // 1. Null.
    EXPECT_EQ(toTest(nullptr), nullptr);

    // 2. Another process's binder: a new proxy each time.
    sp<IBinder> remote = new FakeRemoteBinder;
    sp<ITest> p1 = toTest(remote);
    sp<ITest> p2 = toTest(remote);
    ASSERT_NE(p1, nullptr);
    auto* bp = dynamic_cast<BpTest*>(p1.get());
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->remote(), remote.get());
    // Proxies are not cached the way stubs are: one binder gives two different objects.
    EXPECT_NE(p1, p2);

    // 3. A local binder that is no base stub: a proxy on it as well.
    sp<IBinder> local = new BHwBinder;
    sp<ITest> p3 = toTest(local);
    ASSERT_NE(dynamic_cast<BpTest*>(p3.get()), nullptr);
    EXPECT_EQ(dynamic_cast<BpTest*>(p3.get())->remote(), local.get());

    // 4. A local base stub: its implementation if that is an ITest ...
    sp<TestImpl> impl = new TestImpl;
    // A plain BnHwBase rather than a BnTest: unwrapping needs only the base stub and an
    // implementation that is an ITest.
    sp<IBinder> stub = new BnHwBase(impl);
    EXPECT_EQ(toTest(stub), impl);
    // ... and null if it is not, or if there is none.
    sp<IBinder> plainStub = new BnHwBase(new PlainBase);
    EXPECT_EQ(toTest(plainStub), nullptr);
    sp<IBinder> emptyStub = new BnHwBase(nullptr);
    EXPECT_EQ(toTest(emptyStub), nullptr);
}

TEST_F(RegisteredTest, BinderOfALocalObjectComesHomeAsTheObject) {
    // What a transport does: the stub crosses as a remote binder and comes
    // back unwrapped.
    sp<TestImpl> impl = new TestImpl;
    sp<IBinder> stub = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(stub, nullptr);
    Parcel out;
    ASSERT_EQ(out.writeStrongBinder(stub), OK);
    Parcel away;
    // The first copy stands for leaving the process: what is read from away is no longer the stub,
    // and toTest makes a proxy for it.
    ASSERT_EQ(CopyingBinder::copyParcel(out, &away), OK);
    sp<IBinder> seenRemotely;
    ASSERT_EQ(away.readNullableStrongBinder(&seenRemotely), OK);
    EXPECT_NE(dynamic_cast<BpTest*>(toTest(seenRemotely).get()), nullptr);
    Parcel home;
    // The second copy is the way back. It restores the original stub, so toTest finds the
    // implementation and not a proxy on a proxy.
    ASSERT_EQ(CopyingBinder::copyParcel(away, &home), OK);
    sp<IBinder> back;
    ASSERT_EQ(home.readNullableStrongBinder(&back), OK);
    EXPECT_EQ(toTest(back), impl);
}

// ==== ConcurrentMap::eraseIfEqual ============================================

// Objects of this class always live at the same address, so that a second
// object provably reuses the first one's.
struct Slotted : virtual RefBase {
    static void* operator new(size_t size) {
        // Guards the fixed buffer: an object larger than 256 bytes would overrun it. The buffer
        // holds one object, so the previous one must be dead before the next is made.
        EXPECT_LE(size, sizeof(slot));
        return slot;
    }
    // Does nothing, because the storage is static. The destructor still runs, and the next object
    // may then be built in the same place.
    static void operator delete(void*) {}
    alignas(std::max_align_t) static unsigned char slot[256];
};
alignas(std::max_align_t) unsigned char Slotted::slot[256];

struct Other : virtual RefBase {};
// Inherits operator new from Slotted, so a Both takes up the fixed buffer as well.
struct Both : Slotted, Other {};

TEST(ConcurrentMapEraseIfEqual, ComparesControlBlocksNotPointers) {
    ConcurrentMap<int, wp<RefBase>> map;

    // Two weak references to one object, made through different types.
    sp<Both> both = new Both;
    wp<Slotted> viaSlotted = both;
    wp<Other> viaOther = both;
    map.set(1, wp<RefBase>(viaSlotted));
    // The result is the number of entries removed: 1 here, although the stored reference was made
    // through another base.
    EXPECT_EQ(map.eraseIfEqual(1, wp<RefBase>(viaOther)), 1u);
    EXPECT_FALSE(map.contains(1));

    // Another object.
    sp<Other> other = new Other;
    map.set(2, wp<RefBase>(both.get()));
    // Both ways of not matching give 0: key 2 holds another object, and key 3 does not exist.
    EXPECT_EQ(map.eraseIfEqual(2, wp<RefBase>(other.get())), 0u);
    EXPECT_EQ(map.eraseIfEqual(3, wp<RefBase>(both.get())), 0u);
    EXPECT_TRUE(map.contains(2));
    both.clear();
    // Plain erase does not look at the value, so it also removes an entry whose object is dead.
    EXPECT_EQ(map.erase(2), 1u);
}

TEST(ConcurrentMapEraseIfEqual, AnotherObjectAtAReusedAddressIsNotEqual) {
    ConcurrentMap<const void*, wp<Slotted>> map;
    sp<Slotted> first = new Slotted;
    const void* address = first.get();
    wp<Slotted> firstWeak = first;
    map.set(address, firstWeak);
    first.clear();  // dead; the map's weak reference keeps its count block

    sp<Slotted> second = new Slotted;
    // The premise of the test: without the reused address, the next check would pass even if
    // pointers were compared.
    ASSERT_EQ(static_cast<const void*>(second.get()), address);
    EXPECT_EQ(map.eraseIfEqual(address, wp<Slotted>(second)), 0u);
    EXPECT_TRUE(map.contains(address));
    // The first object's own weak reference still matches its entry, although that object is dead
    // and another lives at its address.
    EXPECT_EQ(map.eraseIfEqual(address, firstWeak), 1u);
    EXPECT_FALSE(map.contains(address));
}

// ==== hidl_binder_death_recipient ============================================

struct Recipient : hidl_death_recipient {
    explicit Recipient(std::atomic<int>* gone) : gone(gone) {}
    // Raises the counter that the test owns, which makes the moment of destruction visible from
    // outside.
    ~Recipient() override { ++*gone; }
    // Keeps the object as the weak reference it came in, so recording a death does not prolong the
    // object's life.
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override { deaths.emplace_back(cookie, who); }
    std::vector<std::pair<uint64_t, wp<IBase>>> deaths;
    std::atomic<int>* gone;
};

TEST(HidlBinderDeathRecipient, ForwardsOnceAndNotAfterTheRecipientDied) {
    std::atomic<int> gone{0};
    sp<Recipient> recipient = new Recipient(&gone);
    sp<IBase> base = new PlainBase;
    // The adapter joins three things: the recipient to tell, the cookie to pass and the object to
    // name as the one that died.
    sp<hidl_binder_death_recipient> adapter = new hidl_binder_death_recipient(recipient, 42, base);
    EXPECT_TRUE(adapter->getRecipient() == wp<hidl_death_recipient>(recipient));

    sp<IBinder> binder = new FakeRemoteBinder;
    adapter->binderDied(binder);
    ASSERT_EQ(recipient->deaths.size(), 1u);
    EXPECT_EQ(recipient->deaths[0].first, 42u);
    // The recipient is given the interface object from the constructor, not the binder that
    // reported the death.
    EXPECT_EQ(recipient->deaths[0].second.promote(), base);

    // The object is held weakly: once it is gone the recipient is still told,
    // with an object that can no longer be had.
    base.clear();
    // The adapter is not used up by the first notice: each call of binderDied is forwarded once.
    adapter->binderDied(binder);
    ASSERT_EQ(recipient->deaths.size(), 2u);
    EXPECT_EQ(recipient->deaths[1].second.promote(), nullptr);

    // The recipient is held weakly too: the adapter does not keep it alive,
    // and a dead recipient hears nothing.
    recipient.clear();
    // The count rises as soon as the test lets go, so the adapter held no strong reference.
    EXPECT_EQ(gone, 1);
    // The recorded deaths went with the recipient, so the check here is that the call returns
    // without touching it.
    adapter->binderDied(binder);
    EXPECT_EQ(adapter->getRecipient().promote(), nullptr);
}

TEST(HidlBinderDeathRecipient, ProxyDeathEndToEndThroughCopyingBinder) {
    std::atomic<int> gone{0};
    sp<Recipient> recipient = new Recipient(&gone);
    // The call path is proxy, wire, stub, PlainBase, with the wire in the place of the process
    // border.
    sp<CopyingBinder> wire = new CopyingBinder(new BnHwBase(new PlainBase));
    sp<BpHwBase> proxy = new BpHwBase(wire);
    ASSERT_TRUE(proxy->linkToDeath(recipient, 5));
    wire->sendObituary();
    ASSERT_EQ(recipient->deaths.size(), 1u);
    EXPECT_EQ(recipient->deaths[0].first, 5u);
    // The object named as dead is the proxy on which linkToDeath was called, not the PlainBase
    // behind the wire.
    EXPECT_EQ(recipient->deaths[0].second.promote(), proxy);
    Return<void> ping = proxy->ping();
    // After the obituary the wire no longer delivers calls, and the proxy reports this as a dead
    // object.
    EXPECT_TRUE(ping.isDeadObject());
}

// ==== wrapPassthroughInternal ================================================

std::atomic<int> gWrappersMade{0};

struct Wrapper : ITest {
    // Holds the wrapped object strongly. Inside the initializer, impl means the parameter, which
    // is moved into the member of the same name.
    explicit Wrapper(sp<ITest> impl) : impl(std::move(impl)) { ++gWrappersMade; }
    sp<ITest> impl;
};

TEST(WrapPassthrough, RegisteredConstructorWrapsInProcessObjectsOnly) {
    using android::hardware::details::wrapPassthrough;
    using android::hardware::details::wrapPassthroughInternal;

    EXPECT_EQ(wrapPassthroughInternal(nullptr), nullptr);
    sp<BpHwBase> proxy = new BpHwBase(new FakeRemoteBinder);
    // A proxy comes back unchanged, as the wrapper is only for objects in this process.
    EXPECT_EQ(wrapPassthroughInternal(proxy), proxy);

    sp<TestImpl> impl = new TestImpl;
    // Without a constructor the result is null, not the bare object, so a caller cannot mistake an
    // unwrapped object for a wrapped one.
    EXPECT_EQ(wrapPassthrough<ITest>(impl), nullptr) << "no constructor registered yet";

    // As with the stub constructor, the pointer is read as IBase* before the step down to ITest.
    getBsConstructorMap().set(ITest::descriptor, [](void* p) -> sp<IBase> {
        return new Wrapper(static_cast<ITest*>(static_cast<IBase*>(p)));
    });
    const int made = gWrappersMade;
    sp<ITest> wrapped = wrapPassthrough<ITest>(impl);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_NE(wrapped, impl);
    EXPECT_EQ(gWrappersMade, made + 1);
    EXPECT_EQ(static_cast<Wrapper*>(wrapped.get())->impl, impl);

    // An object whose descriptor cannot be had is not wrapped.
    struct Unanswering : ITest {
        Return<void> interfaceDescriptor(interfaceDescriptor_cb) override { return Status::fromStatusT(DEAD_OBJECT); }
    };
    sp<Unanswering> mute = new Unanswering;
    // The constructor for ITest is still registered at this point, so null can only come from the
    // failed descriptor call.
    EXPECT_EQ(wrapPassthroughInternal(mute), nullptr);
    // The map outlives the test, so the entry is taken out again.
    getBsConstructorMap().erase(ITest::descriptor);
}

// ==== Settings on record, facts, instrumentation =============================

TEST(SettingsOnRecord, PerLiveLocalObject) {
    using android::hardware::setMinSchedulerPolicy;
    using android::hardware::setRequestingSid;
    using android::hardware::details::getMinSchedulerPolicy;
    using android::hardware::details::getRequestingSid;

    EXPECT_FALSE(setMinSchedulerPolicy(nullptr, 1, 2));
    EXPECT_FALSE(setRequestingSid(nullptr, true));
    sp<BpHwBase> proxy = new BpHwBase(new FakeRemoteBinder);
    // Settings belong to objects living in this process: a proxy is refused like null, and the
    // setter reports it by returning false.
    EXPECT_FALSE(setMinSchedulerPolicy(proxy, 1, 2));
    EXPECT_FALSE(setRequestingSid(proxy, true));
    // The getters have no error result; where nothing is on record they give the defaults, {0, 0}
    // and false.
    EXPECT_EQ(getMinSchedulerPolicy(nullptr), (std::pair<int, int>{0, 0}));
    EXPECT_FALSE(getRequestingSid(nullptr));

    sp<IBase> a = new PlainBase;
    sp<IBase> b = new PlainBase;
    EXPECT_TRUE(setMinSchedulerPolicy(a, 1, -5));
    EXPECT_TRUE(setRequestingSid(a, true));
    EXPECT_EQ(getMinSchedulerPolicy(a), (std::pair<int, int>{1, -5}));
    EXPECT_TRUE(getRequestingSid(a));
    // b was never set, so it must show the defaults although a, of the same class, has values.
    EXPECT_EQ(getMinSchedulerPolicy(b), (std::pair<int, int>{0, 0}));
    EXPECT_FALSE(getRequestingSid(b));
    // Switching one setting off must not drop the whole record, since the policy {1, -5} is stored
    // for the same object.
    EXPECT_TRUE(setRequestingSid(a, false));
    EXPECT_FALSE(getRequestingSid(a));
    EXPECT_EQ(getMinSchedulerPolicy(a), (std::pair<int, int>{1, -5})) << "other setting kept";
}

struct SlottedBase : IBase {
    // Uses one fixed buffer for each object, as Slotted does, but for a class that the settings
    // functions accept.
    static void* operator new(size_t size) {
        EXPECT_LE(size, sizeof(slot));
        return slot;
    }
    static void operator delete(void*) {}
    alignas(std::max_align_t) static unsigned char slot[256];
};
alignas(std::max_align_t) unsigned char SlottedBase::slot[256];

TEST(SettingsOnRecord, DeadObjectsSettingsAreNotInheritedAtItsAddress) {
    using android::hardware::setMinSchedulerPolicy;
    using android::hardware::setRequestingSid;
    using android::hardware::details::getMinSchedulerPolicy;
    using android::hardware::details::getRequestingSid;

    sp<IBase> first = new SlottedBase;
    const void* address = first.get();
    ASSERT_TRUE(setMinSchedulerPolicy(first, 2, 3));
    ASSERT_TRUE(setRequestingSid(first, true));
    first.clear();
    sp<IBase> second = new SlottedBase;
    // If the address were not the same, the checks below would hold without proving anything.
    ASSERT_EQ(static_cast<const void*>(second.get()), address);
    // The address matches the earlier record of {2, 3}, so the lookup has to notice that the
    // object on record is dead.
    EXPECT_EQ(getMinSchedulerPolicy(second), (std::pair<int, int>{0, 0}));
    EXPECT_FALSE(getRequestingSid(second));
    // A new setting for the new object starts from the defaults.
    ASSERT_TRUE(setRequestingSid(second, true));
    // Storing one setting must start a new record; writing into the old one would bring {2, 3}
    // back.
    EXPECT_EQ(getMinSchedulerPolicy(second), (std::pair<int, int>{0, 0}));
}

TEST(RuntimeFacts, DebuggableAndPid) {
    using namespace android::hardware::details;
    EXPECT_FALSE(debuggable());
    // The pid is given out only while the process counts as debuggable; otherwise -1 takes its
    // place.
    EXPECT_EQ(getPidIfSharable(), -1);
    setDebuggable(true);
    EXPECT_TRUE(debuggable());
    EXPECT_EQ(getPidIfSharable(), static_cast<int32_t>(::getpid()));
    // The flag is process-wide, so it goes back to the false that the first check expects.
    setDebuggable(false);
    EXPECT_EQ(getPidIfSharable(), -1);
}

TEST(RuntimeFacts, InstrumentorReadsTheProcessWideSwitchWhenAsked) {
    using android::hardware::details::HidlInstrumentor;
    HidlInstrumentor inst("pkg@1.0", "IThing");
    EXPECT_EQ(inst.instrumentationPackage(), "pkg@1.0");
    EXPECT_EQ(inst.instrumentationInterface(), "IThing");
    EXPECT_FALSE(inst.isInstrumentationEnabled());
    EXPECT_EQ(inst.configureCount(), 0);

    HidlInstrumentor::setInstrumentationEnabled(true);
    // Each instrumentor keeps its own copy of the switch and refreshes it only in
    // configureInstrumentation.
    EXPECT_FALSE(inst.isInstrumentationEnabled()) << "read only when asked";
    inst.configureInstrumentation();
    EXPECT_TRUE(inst.isInstrumentationEnabled());
    HidlInstrumentor::setInstrumentationEnabled(false);
    // The argument does not keep the call from reading the switch: the copy turns false and the
    // call is counted, making 2.
    inst.configureInstrumentation(false);
    EXPECT_FALSE(inst.isInstrumentationEnabled());
    EXPECT_EQ(inst.configureCount(), 2);
}

TEST(RuntimeFacts, ConstructorMapsAreProcessWide) {
    // The same address on both calls means one map, so a constructor registered in one place is
    // found from any other.
    EXPECT_EQ(&getBnConstructorMap(), &getBnConstructorMap());
    EXPECT_EQ(&getBsConstructorMap(), &getBsConstructorMap());
    // Stub and wrapper constructors are registered under the same descriptors, so a shared map
    // would let one overwrite the other.
    EXPECT_NE(static_cast<void*>(&getBnConstructorMap()), static_cast<void*>(&getBsConstructorMap()));
}

}  // namespace
