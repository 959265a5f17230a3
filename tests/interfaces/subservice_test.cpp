// The four sub-service libraries (dceService, orbService, matcherService,
// algoService @1.0): identity against the frozen definitions, base defaults,
// casting, load-time constructors, the stub cache, fromBinder over a local
// stub and over a parcel-copying binder, proxy death links, and the
// passthrough wrapper. Every test runs for all four interfaces.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hal_digests.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hidl/Static.h>
#include <hwbinder/IInterface.h>
#include <utils/misc.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BnHwAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BpHwAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BsAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BnHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BsHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BnHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BpHwHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BsHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BnHwHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BpHwHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BsHwORBService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

#include "CopyingBinder.h"
#include "FakeRemoteBinder.h"

// Outside the anonymous namespace so that the test names read
// "SubServiceTest.<case><subservice::DceService>".
namespace subservice {

namespace sub = ::vendor::tavro::hardware::camera::camResource;

// One sub-service: its four classes and the facts the test holds them to,
// written out here rather than taken from the library under test.
template <typename I, typename Bp, typename Bn, typename Bs>
struct SubService {
    using Interface = I;
    using Proxy = Bp;
    using Stub = Bn;
    using Passthrough = Bs;
};

// The class names follow from the interface name without its leading I, put after BpHw, BnHw or
// Bs. IHwDceService therefore gives BpHwHwDceService with a doubled Hw, while IAlgoService gives
// BpHwAlgoService.
struct DceService : SubService<sub::dceService::V1_0::IHwDceService, sub::dceService::V1_0::BpHwHwDceService,
                               sub::dceService::V1_0::BnHwHwDceService, sub::dceService::V1_0::BsHwDceService> {
    static constexpr const char* kDescriptor = "vendor.tavro.hardware.camera.camResource.dceService@1.0::IHwDceService";
    // Has to equal a path in kHalDigests character for character. A mismatch makes fileDigest
    // return an empty string, and the identity test then stops at its length check.
    static constexpr const char* kHalPath = "camResource/dceService/1.0/IHwDceService.hal";
};
struct OrbService : SubService<sub::orbService::V1_0::IHwORBService, sub::orbService::V1_0::BpHwHwORBService,
                               sub::orbService::V1_0::BnHwHwORBService, sub::orbService::V1_0::BsHwORBService> {
    static constexpr const char* kDescriptor = "vendor.tavro.hardware.camera.camResource.orbService@1.0::IHwORBService";
    static constexpr const char* kHalPath = "camResource/orbService/1.0/IHwORBService.hal";
};
struct MatcherService
    : SubService<sub::matcherService::V1_0::IHwMatcherService, sub::matcherService::V1_0::BpHwHwMatcherService,
                 sub::matcherService::V1_0::BnHwHwMatcherService, sub::matcherService::V1_0::BsHwMatcherService> {
    static constexpr const char* kDescriptor =
            "vendor.tavro.hardware.camera.camResource.matcherService@1.0::IHwMatcherService";
    static constexpr const char* kHalPath = "camResource/matcherService/1.0/IHwMatcherService.hal";
};
struct AlgoService : SubService<sub::algoService::V1_0::IAlgoService, sub::algoService::V1_0::BpHwAlgoService,
                                sub::algoService::V1_0::BnHwAlgoService, sub::algoService::V1_0::BsAlgoService> {
    static constexpr const char* kDescriptor = "vendor.tavro.hardware.camera.camResource.algoService@1.0::IAlgoService";
    static constexpr const char* kHalPath = "camResource/algoService/1.0/IAlgoService.hal";
};

}  // namespace subservice

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::getOrCreateCachedBinder;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
using ::camres::testing::CopyingBinder;
using ::camres::testing::FakeRemoteBinder;
using Digest = hidl_array<uint8_t, 32>;

// Two lower-case digits per byte, with the leading zero kept: 0x0a becomes "0a". A 32-byte digest
// thus turns into 64 characters that compare directly with the sha256 text of a definition file.
// The buffer holds the two digits and the terminator.
std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

// "<package>::<name>" split at the colons.
std::string packageOf(const std::string& descriptor) { return descriptor.substr(0, descriptor.find("::")); }
// The 2 skips the colons themselves. The descriptor must contain "::", as all of the kDescriptor
// constants do. For the dce service this gives "IHwDceService", while packageOf keeps everything
// before the colons, the "@1.0" included.
std::string interfaceNameOf(const std::string& descriptor) { return descriptor.substr(descriptor.find("::") + 2); }

// The digest of a definition file, as computed from the file at configure time.
std::string fileDigest(const char* path) {
    for (const HalDigest& d : kHalDigests) {
        if (std::string(d.path) == path) return d.sha256;
    }
    // An unknown path is reported as an empty string, so callers check the length before they
    // compare digests.
    return "";
}

// Witnessed answers of one object, collected through its base methods.
struct BaseAnswers {
    std::vector<std::string> chain;
    std::string descriptor;
    std::vector<std::string> hashes;
    DebugInfo debugInfo;
    // One sum over the four methods that askBase calls. It is 4 when each result callback runs
    // once, and the plain and proxy tests compare it with that.
    int callbacks = 0;
};

// Asks for chain, descriptor, hashes and debug info in turn and copies every answer inside its
// callback, since the arguments belong to the call. A failed call is recorded but does not stop
// the others, so the caller still gets whatever was collected. It works on any IBase: an
// implementation, a proxy or a wrapper.
BaseAnswers askBase(IBase* object) {
    BaseAnswers a;
    EXPECT_TRUE(object->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                          ++a.callbacks;
                          for (const hidl_string& s : chain) a.chain.push_back(s.str());
                      }).isOk());
    EXPECT_TRUE(object->interfaceDescriptor([&](const hidl_string& d) {
                          ++a.callbacks;
                          a.descriptor = d.str();
                      }).isOk());
    EXPECT_TRUE(object->getHashChain([&](const hidl_vec<Digest>& hashes) {
                          ++a.callbacks;
                          for (const Digest& h : hashes) a.hashes.push_back(hex(h.data(), h.size()));
                      }).isOk());
    EXPECT_TRUE(object->getDebugInfo([&](const DebugInfo& info) {
                          ++a.callbacks;
                          a.debugInfo = info;
                      }).isOk());
    return a;
}

// The base methods, as rows of a table: each calls one method on an object
// and says whether the call came back good.
enum Method {
    // The values serve as indexes, both into kMethodCalls and into the counters of SpyImpl. A new
    // method therefore needs its row at the same position in the table.
    kInterfaceChain,
    kDebug,
    kInterfaceDescriptor,
    kGetHashChain,
    kSetHALInstrumentation,
    kLinkToDeath,
    kPing,
    kGetDebugInfo,
    kNotifySyspropsChanged,
    kUnlinkToDeath,
    // Must stay last: it is the number of methods and the size of the counter array.
    kMethodCount,
};

struct NoopRecipient : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

// A plain function pointer is enough because the lambdas in the table capture nothing. What a row
// needs comes in as arguments, and only the two death-link rows look at the recipient.
struct MethodCall {
    Method method;
    const char* name;
    bool (*call)(IBase* object, const sp<hidl_death_recipient>& recipient);
};

// Rows stand in the order of Method, because the proxy test picks them with
// kMethodCalls[f.method]. The wrapper test walks them from top to bottom with one recipient, so
// the link row comes before the unlink row.
const MethodCall kMethodCalls[] = {
        {kInterfaceChain, "interfaceChain",
         [](IBase* o, const sp<hidl_death_recipient>&) {
             return o->interfaceChain([](const hidl_vec<hidl_string>&) {}).isOk();
         }},
        {kDebug, "debug",
         [](IBase* o, const sp<hidl_death_recipient>&) {
             return o->debug(hidl_handle(), hidl_vec<hidl_string>{"-a"}).isOk();
         }},
        {kInterfaceDescriptor, "interfaceDescriptor",
         [](IBase* o, const sp<hidl_death_recipient>&) {
             return o->interfaceDescriptor([](const hidl_string&) {}).isOk();
         }},
        {kGetHashChain, "getHashChain",
         [](IBase* o, const sp<hidl_death_recipient>&) {
             return o->getHashChain([](const hidl_vec<Digest>&) {}).isOk();
         }},
        {kSetHALInstrumentation, "setHALInstrumentation",
         [](IBase* o, const sp<hidl_death_recipient>&) { return o->setHALInstrumentation().isOk(); }},
        {kLinkToDeath, "linkToDeath",
         [](IBase* o, const sp<hidl_death_recipient>& r) {
             // A death link can fail in two ways, by a bad status or by a false value. The row
             // counts as good only if neither happened, and the status is looked at first because
             // a failed Return has no value to read.
             Return<bool> linked = o->linkToDeath(r, 9);
             return linked.isOk() && static_cast<bool>(linked);
         }},
        {kPing, "ping", [](IBase* o, const sp<hidl_death_recipient>&) { return o->ping().isOk(); }},
        {kGetDebugInfo, "getDebugInfo",
         [](IBase* o, const sp<hidl_death_recipient>&) { return o->getDebugInfo([](const DebugInfo&) {}).isOk(); }},
        {kNotifySyspropsChanged, "notifySyspropsChanged",
         [](IBase* o, const sp<hidl_death_recipient>&) { return o->notifySyspropsChanged().isOk(); }},
        {kUnlinkToDeath, "unlinkToDeath",
         [](IBase* o, const sp<hidl_death_recipient>& r) {
             Return<bool> unlinked = o->unlinkToDeath(r);
             return unlinked.isOk() && static_cast<bool>(unlinked);
         }},
};

// Debug facts that no default reports, so that an answer that travelled
// from this implementation can be told from one made up on the way.
constexpr int32_t kSpyPid = 4242;
constexpr uint64_t kSpyPtr = 0xfeedbeefULL;

// An implementation of I that counts each base call and the thread it came
// on, then answers with the defaults of I, except getDebugInfo (above).
template <typename I>
class SpyImpl : public I {
  public:
    // Counters are atomic and can be read without the mutex, which guards only the thread id.
    int calls(Method m) const { return callCounts[m].load(); }
    std::thread::id lastThread() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lastThreadId;
    }

    Return<void> interfaceChain(typename I::interfaceChain_cb cb) override {
        record(kInterfaceChain);
        return I::interfaceChain(cb);
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        record(kDebug);
        return I::debug(fd, options);
    }
    Return<void> interfaceDescriptor(typename I::interfaceDescriptor_cb cb) override {
        record(kInterfaceDescriptor);
        return I::interfaceDescriptor(cb);
    }
    Return<void> getHashChain(typename I::getHashChain_cb cb) override {
        record(kGetHashChain);
        return I::getHashChain(cb);
    }
    Return<void> setHALInstrumentation() override {
        record(kSetHALInstrumentation);
        return I::setHALInstrumentation();
    }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& r, uint64_t cookie) override {
        record(kLinkToDeath);
        return I::linkToDeath(r, cookie);
    }
    Return<void> ping() override {
        record(kPing);
        return I::ping();
    }
    // Every field differs from the defaults that the plain implementation reports: 4242 instead of
    // -1, 0xfeedbeef instead of 0 and 32-bit instead of 64-bit. A proxy or wrapper that answered
    // for itself would be noticed in each of them.
    Return<void> getDebugInfo(typename I::getDebugInfo_cb cb) override {
        record(kGetDebugInfo);
        DebugInfo info;
        info.pid = kSpyPid;
        info.ptr = kSpyPtr;
        info.arch = DebugInfo::Architecture::IS_32BIT;
        cb(info);
        return Void();
    }
    Return<void> notifySyspropsChanged() override {
        record(kNotifySyspropsChanged);
        return I::notifySyspropsChanged();
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& r) override {
        record(kUnlinkToDeath);
        return I::unlinkToDeath(r);
    }

  private:
    void record(Method m) {
        // Counting happens before the default is run, so a call is counted even if its answer is
        // then lost on the way back.
        ++callCounts[m];
        std::lock_guard<std::mutex> lock(mutex);
        lastThreadId = std::this_thread::get_id();
    }

    std::array<std::atomic<int>, kMethodCount> callCounts{};
    mutable std::mutex mutex;
    std::thread::id lastThreadId;
};

// An implementation whose getDebugInfo calls back `times` times, the i-th
// time with pid i.
template <typename I>
class CallbackTimesImpl : public I {
  public:
    explicit CallbackTimesImpl(int times) : times(times) {}
    Return<void> getDebugInfo(typename I::getDebugInfo_cb cb) override {
        // The pid numbers the results, which lets a test see not just how many arrived but which
        // one: {0} means that only the first got through. With times at 0 the method returns a
        // good status without any result.
        for (int i = 0; i < times; ++i) {
            DebugInfo info;
            info.pid = i;
            cb(info);
        }
        return Void();
    }

  private:
    const int times;
};

// An implementation that overrides nothing: every answer is a default.
template <typename I>
class PlainImpl : public I {};

// Claims to be remote but is no proxy of the runtime: it has no binder.
template <typename I>
class BinderlessRemote : public I {
  public:
    // Sends castFrom down the path for remote objects, where it then finds no binder to build a
    // proxy on.
    bool isRemote() const override { return true; }
};

// Global because the sysprop callback takes no argument. All typed tests add to the same counter,
// so each compares it with the value it read just before.
std::atomic<int> gSyspropReports{0};
void countSyspropReport() { ++gSyspropReports; }

// A recipient that tells the test about each death notice it gets.
class WaitingRecipient : public hidl_death_recipient {
  public:
    // May be called on another thread than the test's, so every field is touched under the mutex.
    // Only a weak reference to the object is kept, so the recipient does not prolong its life.
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        std::lock_guard<std::mutex> lock(mutex);
        cookies.push_back(cookie);
        whoDied = who;
        changed.notify_all();
    }
    // The cookies of the first `count` notices, or fewer after a generous wait.
    std::vector<uint64_t> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting, so a notice that came in earlier is not missed,
        // and a spurious wake-up does not end the wait. After 10 seconds the list is returned as
        // it is, which the caller then sees as too short.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return cookies.size() >= count; });
        return cookies;
    }
    wp<IBase> who() {
        std::lock_guard<std::mutex> lock(mutex);
        return whoDied;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> cookies;
    wp<IBase> whoDied;
};

template <typename T>
class SubServiceTest : public ::testing::Test {
  protected:
    using I = typename T::Interface;
    using Proxy = typename T::Proxy;
    using Stub = typename T::Stub;
    using Passthrough = typename T::Passthrough;

    // Binds the three types of the interface under test, so that the cases can pass just a binder.
    static sp<I> fromBinder(const sp<IBinder>& binder) {
        return ::android::hardware::fromBinder<I, Proxy, Stub>(binder);
    }

    // The framework builds a new fixture for each test, so the counters start at zero and no stub
    // cached for an earlier test's object is met here.
    sp<SpyImpl<I>> impl = new SpyImpl<I>();
};

using SubServices = ::testing::Types<subservice::DceService, subservice::OrbService, subservice::MatcherService,
                                     subservice::AlgoService>;
// Each TYPED_TEST below is built and run once for every type in the list. A further sub-service
// needs only its own struct and a place in that list.
TYPED_TEST_SUITE(SubServiceTest, SubServices);

// ==== Identity ==============================================================

TYPED_TEST(SubServiceTest, IdentityMatchesTheFrozenDefinition) {
    using I = typename TestFixture::I;
    EXPECT_STREQ(I::descriptor, TypeParam::kDescriptor);

    const std::string digest = fileDigest(TypeParam::kHalPath);
    // 64 hex digits are 32 bytes. Stopping here separates a missing digest entry, which gives an
    // empty string, from a real difference between library and definition file.
    ASSERT_EQ(digest.size(), 64u) << "no digest for " << TypeParam::kHalPath;

    sp<PlainImpl<I>> plain = new PlainImpl<I>();
    const BaseAnswers a = askBase(plain.get());
    EXPECT_EQ(a.callbacks, 4) << "each result callback runs exactly once";
    EXPECT_EQ(a.descriptor, TypeParam::kDescriptor);
    EXPECT_EQ(a.chain, (std::vector<std::string>{TypeParam::kDescriptor, IBase::descriptor}));
    // These interfaces derive straight from IBase, so chain and hashes have two entries each, in
    // the same order: the interface first, IBase last. The first digest comes from the definition
    // file, not from a constant of the library.
    EXPECT_EQ(a.hashes, (std::vector<std::string>{digest, hex(kIBaseHash, 32)}));
}

TYPED_TEST(SubServiceTest, BaseDefaultsOfAnImplementation) {
    using I = typename TestFixture::I;
    sp<PlainImpl<I>> plain = new PlainImpl<I>();

    const BaseAnswers a = askBase(plain.get());
    EXPECT_EQ(a.debugInfo.pid, -1);
    EXPECT_EQ(a.debugInfo.ptr, 0u);
    EXPECT_EQ(a.debugInfo.arch, DebugInfo::Architecture::IS_64BIT);

    sp<hidl_death_recipient> recipient = new NoopRecipient();
    struct LinkCase {
        const char* name;
        sp<hidl_death_recipient> recipient;
        bool expected;
    };
    // One expectation serves both calls of a row: without a recipient neither linking nor
    // unlinking answers true, with one both do. In either case the status stays good, so the
    // refusal lies in the value alone.
    const LinkCase cases[] = {{"null recipient", nullptr, false}, {"recipient", recipient, true}};
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Return<bool> linked = plain->linkToDeath(c.recipient, 77);
        ASSERT_TRUE(linked.isOk());
        EXPECT_EQ(static_cast<bool>(linked), c.expected);
        Return<bool> unlinked = plain->unlinkToDeath(c.recipient);
        ASSERT_TRUE(unlinked.isOk());
        EXPECT_EQ(static_cast<bool>(unlinked), c.expected);
    }

    EXPECT_TRUE(plain->ping().isOk());
    EXPECT_TRUE(plain->debug(hidl_handle(), hidl_vec<hidl_string>{"-a"}).isOk());
    EXPECT_TRUE(plain->setHALInstrumentation().isOk());

    // An empty callback is not called: the call answers good and nothing ends.
    EXPECT_TRUE(plain->interfaceChain(nullptr).isOk());
    EXPECT_TRUE(plain->interfaceDescriptor(nullptr).isOk());
    EXPECT_TRUE(plain->getHashChain(nullptr).isOk());
    EXPECT_TRUE(plain->getDebugInfo(nullptr).isOk());

    ::android::add_sysprop_change_callback(countSyspropReport, 0);
    // The counter is read right after the call with no wait, so a report made later on another
    // thread would fail the check. The callback is removed at the end so that the run for the next
    // interface does not count twice.
    const int before = gSyspropReports.load();
    EXPECT_TRUE(plain->notifySyspropsChanged().isOk());
    EXPECT_EQ(gSyspropReports.load(), before + 1) << "one synchronous report";
    ::android::remove_sysprop_change_callback(countSyspropReport);
}

// ==== Casting ===============================================================

TYPED_TEST(SubServiceTest, CastFromBase) {
    using I = typename TestFixture::I;
    using Proxy = typename TestFixture::Proxy;

    {
        SCOPED_TRACE("null");
        Return<sp<I>> cast = I::castFrom(nullptr);
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<I>>(cast), nullptr);
    }
    {
        SCOPED_TRACE("in-process implementation");
        Return<sp<I>> cast = I::castFrom(sp<IBase>(this->impl));
        ASSERT_TRUE(cast.isOk());
        // A local cast only changes the type. The same address comes back, with no proxy or
        // wrapper put in between.
        EXPECT_EQ(static_cast<sp<I>>(cast).get(), this->impl.get());
    }
    {
        SCOPED_TRACE("in-process object of another interface");
        // A bare IBase lacks the interface's descriptor in its chain. The cast answers with a good
        // status and a null pointer, the same as for null input, so callers have to test the
        // pointer as well as the status.
        Return<sp<I>> cast = I::castFrom(sp<IBase>(new IBase()));
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<I>>(cast), nullptr);
    }

    sp<IBinder> stub = getOrCreateCachedBinder(this->impl.get());
    ASSERT_NE(stub, nullptr);
    sp<CopyingBinder> wire = new CopyingBinder(stub);
    // Stands for a remote object known only by its base type. The wire leads to the real stub, so
    // the cast gets its answer from the implementation's own chain.
    sp<IBase> remote = new BpHwBase(wire);
    {
        SCOPED_TRACE("remote implementation");
        Return<sp<I>> cast = I::castFrom(remote);
        ASSERT_TRUE(cast.isOk());
        sp<I> proxy = cast;
        ASSERT_NE(proxy, nullptr);
        EXPECT_NE(dynamic_cast<Proxy*>(proxy.get()), nullptr);
        EXPECT_NE(proxy.get(), remote.get()) << "a new proxy, not the parent";
        // The new proxy speaks over the same binder as its parent; the cast replaces the typed
        // wrapper and not the connection.
        EXPECT_EQ(IInterface::asBinder(dynamic_cast<Proxy*>(proxy.get())), sp<IBinder>(wire));
        EXPECT_TRUE(proxy->isRemote());
    }
    {
        SCOPED_TRACE("remote object of another interface");
        // The stub of a bare IBase answers the chain query properly but without the wanted
        // descriptor, so this covers a refusal by content and not a failed call.
        sp<IBinder> baseStub = new BnHwBase(sp<IBase>(new IBase()));
        sp<IBase> other = new BpHwBase(new CopyingBinder(baseStub));
        Return<sp<I>> cast = I::castFrom(other);
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<I>>(cast), nullptr);
    }
    {
        SCOPED_TRACE("remote object without a binder");
        Return<sp<I>> cast = I::castFrom(sp<IBase>(new BinderlessRemote<I>()));
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<I>>(cast), nullptr);
    }
    // Comes after the cases that need a live wire. From here on the chain query itself fails, and
    // the second argument of castFrom decides what becomes of that failure.
    wire->setDead(true);
    {
        SCOPED_TRACE("dead remote, no error wanted");
        Return<sp<I>> cast = I::castFrom(remote, false);
        // With the flag false the lost transaction is turned into a good status with a null
        // pointer, which looks just like an object of another type. Only the case below, with the
        // flag true, can tell the two apart.
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<I>>(cast), nullptr);
    }
    {
        SCOPED_TRACE("dead remote, error wanted");
        Return<sp<I>> cast = I::castFrom(remote, true);
        ASSERT_FALSE(cast.isOk());
        EXPECT_EQ(cast.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(cast.getStatus().transactionError(), ::android::DEAD_OBJECT);
    }
}

// ==== Load-time registration and the stub cache ============================

TYPED_TEST(SubServiceTest, BothConstructorsAreRegisteredOnLoad) {
    using Stub = typename TestFixture::Stub;
    using Passthrough = typename TestFixture::Passthrough;
    namespace details = ::android::hardware::details;

    // Nothing in this test registers the constructors, so finding them shows that loading the
    // library did. The key is the full descriptor, spelled out in the test and not read from the
    // library.
    auto makeStub = details::getBnConstructorMap().get(TypeParam::kDescriptor);
    auto makeWrapper = details::getBsConstructorMap().get(TypeParam::kDescriptor);
    ASSERT_TRUE(makeStub);
    ASSERT_TRUE(makeWrapper);

    // The runtime hands the constructors the object's IBase pointer.
    void* object = static_cast<void*>(static_cast<IBase*>(this->impl.get()));
    // Baseline for the ownership checks. The count is compared as a difference, so what the
    // fixture itself holds does not matter.
    const int32_t strongBefore = this->impl->getStrongCount();
    {
        sp<IBinder> binder = makeStub(object);
        auto* stub = dynamic_cast<Stub*>(binder.get());
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(stub->getImpl().get(), this->impl.get());
        EXPECT_EQ(stub->instrumentationPackage(), packageOf(TypeParam::kDescriptor));
        EXPECT_EQ(stub->instrumentationInterface(), interfaceNameOf(TypeParam::kDescriptor));
        // The stub's own reference and the base stub's; the constructor's
        // temporary one is gone.
        EXPECT_EQ(this->impl->getStrongCount(), strongBefore + 2);
    }
    // Leaving the block destroyed the stub, and with it both of its references. A count still
    // above the baseline would mean that the implementation is leaked.
    EXPECT_EQ(this->impl->getStrongCount(), strongBefore);
    {
        sp<IBase> wrapper = makeWrapper(object);
        auto* bs = dynamic_cast<Passthrough*>(wrapper.get());
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->getImpl().get(), this->impl.get());
        EXPECT_EQ(bs->instrumentationPackage(), packageOf(TypeParam::kDescriptor));
        EXPECT_EQ(bs->instrumentationInterface(), interfaceNameOf(TypeParam::kDescriptor));
        // The wrapper holds one reference where the stub holds two.
        EXPECT_EQ(this->impl->getStrongCount(), strongBefore + 1);
    }
    EXPECT_EQ(this->impl->getStrongCount(), strongBefore);
}

TYPED_TEST(SubServiceTest, CachedBinderIsOneStubWhileItLives) {
    using Stub = typename TestFixture::Stub;
    auto& cache = ::android::hardware::details::gBnMap;
    // The cache is keyed by the address of the IBase part, so the key has to have that type; a
    // pointer to the derived class could hold another address.
    const IBase* key = this->impl.get();

    sp<IBinder> first = getOrCreateCachedBinder(this->impl.get());
    auto* stub = dynamic_cast<Stub*>(first.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->getImpl().get(), this->impl.get());
    EXPECT_TRUE(cache.contains(key));
    // Compares addresses: the second request has to give the existing stub and not an equal new
    // one.
    EXPECT_EQ(getOrCreateCachedBinder(this->impl.get()).get(), first.get());

    {
        SCOPED_TRACE("a stub that is not the cached one leaves the entry alone");
        auto makeStub = ::android::hardware::details::getBnConstructorMap().get(TypeParam::kDescriptor);
        // Made through the constructor map, past getOrCreateCachedBinder, so the cache never
        // learns of it. It denotes the same implementation, and its destruction must not take away
        // the entry of the stub still held in first.
        sp<IBinder> other = makeStub(static_cast<void*>(static_cast<IBase*>(this->impl.get())));
        ASSERT_NE(other, nullptr);
        other = nullptr;
        EXPECT_TRUE(cache.contains(key));
        EXPECT_EQ(getOrCreateCachedBinder(this->impl.get()).get(), first.get());
    }

    // Drops the last strong reference. That the entry goes at once shows that the cache does not
    // keep stubs alive. The raw pointer in stub is dangling from here on and must not be used.
    first = nullptr;
    EXPECT_FALSE(cache.contains(key)) << "a destroyed stub leaves the cache";

    // Checks only the type of the new stub. Its address proves nothing, because the allocator may
    // reuse that of the destroyed one.
    sp<IBinder> again = getOrCreateCachedBinder(this->impl.get());
    EXPECT_NE(dynamic_cast<Stub*>(again.get()), nullptr);
    EXPECT_TRUE(cache.contains(key));
    again = nullptr;
    EXPECT_FALSE(cache.contains(key));
}

// Regression guard for the cache rule: a dying stub must remove the entry
// only while it still denotes itself. Threads keep making and dropping the
// stub; had a dying stub removed a newer stub's entry, a thread holding that
// newer stub would be handed a second one.
TYPED_TEST(SubServiceTest, CachedBinderStaysOneStubUnderConcurrentUse) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    // Lets all four threads start their first round together, so that making and dropping overlap
    // as much as possible.
    std::latch start(kThreads);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // While held is alive, a second request must return the same stub. Both references
                // end with the round, so the stub dies whenever no other thread has it, and the
                // next request must make a new one. That gives up to 300 chances per thread to hit
                // the moment between the two.
                sp<IBinder> held = getOrCreateCachedBinder(this->impl.get());
                sp<IBinder> again = getOrCreateCachedBinder(this->impl.get());
                if (held == nullptr || held.get() != again.get()) ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // With all threads joined, no reference is left, so the last stub has to have cleared the
    // cache.
    EXPECT_FALSE(::android::hardware::details::gBnMap.contains(this->impl.get()));
}

// ==== fromBinder and the proxy ==============================================

TYPED_TEST(SubServiceTest, FromBinderOfLocalBinders) {
    using I = typename TestFixture::I;
    EXPECT_EQ(TestFixture::fromBinder(nullptr), nullptr);

    sp<IBinder> stub = getOrCreateCachedBinder(this->impl.get());
    ASSERT_NE(stub, nullptr);
    // In one process no proxy is needed: calls on the result reach the implementation directly,
    // without any parcel.
    EXPECT_EQ(TestFixture::fromBinder(stub).get(), static_cast<I*>(this->impl.get()))
            << "a stub of this process gives its implementation, no proxy";

    // A stub of the bare base interface is local but of the wrong type. The result is null, and no
    // proxy is put on it in spite of the mismatch.
    sp<IBinder> otherStub = new BnHwBase(sp<IBase>(new IBase()));
    EXPECT_EQ(TestFixture::fromBinder(otherStub), nullptr) << "a local stub of another interface gives nothing";
}

TYPED_TEST(SubServiceTest, ProxyOverCopyingBinderAsksTheImplementation) {
    using I = typename TestFixture::I;
    using Proxy = typename TestFixture::Proxy;
    namespace base = ::android::hidl::base::V1_0;

    sp<IBinder> stub = getOrCreateCachedBinder(this->impl.get());
    ASSERT_NE(stub, nullptr);
    sp<CopyingBinder> wire = new CopyingBinder(stub);
    // The copying binder is no stub of this process as far as fromBinder can tell, so it builds a
    // proxy even though the target lives right here.
    sp<I> proxy = TestFixture::fromBinder(wire);
    ASSERT_NE(proxy, nullptr);
    ASSERT_NE(dynamic_cast<Proxy*>(proxy.get()), nullptr);
    EXPECT_TRUE(proxy->isRemote());
    // It also means that fromBinder does not verify the remote's type; castFrom is the way that
    // asks.
    EXPECT_EQ(wire->transactionCount(), 0u) << "making a proxy sends nothing";

    // Every base method but the death links is one transaction with its own
    // code, served by the implementation behind the stub.
    struct Forwarded {
        Method method;
        uint32_t code;
    };
    // linkToDeath and unlinkToDeath are left out because they act on the binder itself and are no
    // transactions.
    const Forwarded forwarded[] = {
            {kInterfaceChain, base::kInterfaceChainTransaction},
            {kDebug, base::kDebugTransaction},
            {kInterfaceDescriptor, base::kInterfaceDescriptorTransaction},
            {kGetHashChain, base::kGetHashChainTransaction},
            {kSetHALInstrumentation, base::kSetHALInstrumentationTransaction},
            {kPing, base::kPingTransaction},
            {kGetDebugInfo, base::kGetDebugInfoTransaction},
            {kNotifySyspropsChanged, base::kNotifySyspropsChangedTransaction},
    };
    for (const Forwarded& f : forwarded) {
        const MethodCall& m = kMethodCalls[f.method];
        SCOPED_TRACE(m.name);
        const size_t sent = wire->transactionCount();
        const int served = this->impl->calls(f.method);
        // The null recipient is fine here, since only the death-link rows use it and neither is in
        // this table.
        EXPECT_TRUE(m.call(proxy.get(), nullptr));
        // Both sides are compared as differences: one more transaction on the wire and one more
        // call in the implementation. A proxy that answered by itself would fail the first check,
        // a stub that answered in its place the second.
        EXPECT_EQ(wire->transactionCount(), sent + 1);
        EXPECT_EQ(wire->lastCode(), f.code);
        EXPECT_EQ(this->impl->calls(f.method), served + 1) << "answered by the implementation";
    }

    const BaseAnswers answers = askBase(proxy.get());
    // The same questions put to the implementation directly give the reference for chain and
    // hashes, so any change made by encoding and decoding would show.
    const BaseAnswers expected = askBase(this->impl.get());
    EXPECT_EQ(answers.callbacks, 4);
    EXPECT_EQ(answers.chain, expected.chain);
    EXPECT_EQ(answers.descriptor, TypeParam::kDescriptor);
    EXPECT_EQ(answers.hashes, expected.hashes);
    EXPECT_EQ(answers.debugInfo.pid, kSpyPid);
    EXPECT_EQ(answers.debugInfo.ptr, kSpyPtr);
    EXPECT_EQ(answers.debugInfo.arch, DebugInfo::Architecture::IS_32BIT);

    // Last step, because every call after it fails. The proxy must pass the failure on in the
    // status and not report a good ping.
    wire->setDead(true);
    Return<void> dead = proxy->ping();
    ASSERT_FALSE(dead.isOk());
    EXPECT_TRUE(dead.isDeadObject());
}

TYPED_TEST(SubServiceTest, ProxyDeathLinksKeepOneAdapterPerLink) {
    using Proxy = typename TestFixture::Proxy;
    // Records the link and unlink requests it gets and can be told how to answer them, so the test
    // sees what the proxy sends and not only what it returns.
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder();
    sp<Proxy> proxy = new Proxy(remote);
    sp<hidl_death_recipient> recipient = new NoopRecipient();
    sp<hidl_death_recipient> stranger = new NoopRecipient();

    // Separates the two kinds of failure: a bad status is an error in any case, while false is a
    // legitimate answer that the caller checks.
    auto link = [&](const sp<hidl_death_recipient>& r, uint64_t cookie) {
        Return<bool> linked = proxy->linkToDeath(r, cookie);
        EXPECT_TRUE(linked.isOk()) << "death links never fail in the status";
        return linked.isOk() && static_cast<bool>(linked);
    };
    auto unlink = [&](const sp<hidl_death_recipient>& r) {
        Return<bool> unlinked = proxy->unlinkToDeath(r);
        EXPECT_TRUE(unlinked.isOk()) << "death links never fail in the status";
        return unlinked.isOk() && static_cast<bool>(unlinked);
    };

    EXPECT_TRUE(link(recipient, 1));
    EXPECT_TRUE(link(recipient, 2));
    ASSERT_EQ(remote->linkCalls().size(), 2u);
    // Each link needs an adapter of its own because each has its own cookie and can be removed by
    // itself. The second recipient is the same object here, and still gets a second adapter.
    EXPECT_FALSE(remote->linkCalls()[0].recipient == remote->linkCalls()[1].recipient) << "one adapter per link";
    EXPECT_EQ(remote->linkCalls()[0].cookie, nullptr) << "the client's cookie stays with the adapter";

    EXPECT_FALSE(unlink(stranger));
    EXPECT_TRUE(remote->unlinkCalls().empty()) << "nothing sent for a recipient never linked";

    EXPECT_TRUE(unlink(recipient));
    ASSERT_EQ(remote->unlinkCalls().size(), 1u);
    // Index 1 is the link made second, with cookie 2. The next unlink has to reach index 0, so
    // links of one recipient come off in reverse order.
    EXPECT_TRUE(remote->unlinkCalls()[0].recipient == remote->linkCalls()[1].recipient) << "newest first";
    EXPECT_TRUE(unlink(recipient));
    ASSERT_EQ(remote->unlinkCalls().size(), 2u);
    EXPECT_TRUE(remote->unlinkCalls()[1].recipient == remote->linkCalls()[0].recipient);
    // The third unlink finds no adapter left. It answers false without bothering the binder, so
    // the number of recorded requests stays at 2.
    EXPECT_FALSE(unlink(recipient));
    EXPECT_EQ(remote->unlinkCalls().size(), 2u);
    EXPECT_EQ(remote->linkCount(), 0u);

    {
        SCOPED_TRACE("a refused link keeps its adapter");
        remote->setLinkResult(::android::DEAD_OBJECT);
        // The caller gets false, yet the adapter stays in the proxy's list. The unlink that
        // follows therefore finds one and sends the third request.
        EXPECT_FALSE(link(recipient, 3));
        remote->setLinkResult(::android::OK);
        EXPECT_TRUE(unlink(recipient)) << "the kept adapter is found and unlinked";
        EXPECT_EQ(remote->unlinkCalls().size(), 3u);
    }
    {
        SCOPED_TRACE("a refused unlink still drops the adapter");
        EXPECT_TRUE(link(recipient, 4));
        remote->setUnlinkResult(::android::BAD_VALUE);
        // The binder refuses, but the adapter has already left the list. The repeat finds nothing,
        // which is why only one request is added to the 3 before.
        EXPECT_FALSE(unlink(recipient));
        EXPECT_FALSE(unlink(recipient));
        EXPECT_EQ(remote->unlinkCalls().size(), 4u) << "the second unlink found nothing to send";
        // Back to the normal answer, or the unlink of the null recipient below would be refused as
        // well.
        remote->setUnlinkResult(::android::OK);
    }
    {
        SCOPED_TRACE("a null recipient is linked and found like any other");
        // Differs from an in-process implementation, whose default answers false to null: the
        // proxy makes an adapter without looking at the recipient.
        EXPECT_TRUE(link(nullptr, 5));
        EXPECT_TRUE(unlink(nullptr));
    }
}

// The adapter list is shared by every thread that links through one proxy.
TYPED_TEST(SubServiceTest, ProxyDeathLinksFromManyThreads) {
    using Proxy = typename TestFixture::Proxy;
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder();
    sp<Proxy> proxy = new Proxy(remote);
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A recipient per thread, so that each unlink can only match the link its own thread
            // has just made. With a shared one a thread might take off another's link and the
            // result would prove less.
            sp<hidl_death_recipient> mine = new NoopRecipient();
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                Return<bool> linked = proxy->linkToDeath(mine, static_cast<uint64_t>(t));
                Return<bool> unlinked = proxy->unlinkToDeath(mine);
                // The status is tested before the value in both pairs, because a failed Return
                // must not be converted. Failures are counted and compared once at the end.
                if (!linked.isOk() || !linked || !unlinked.isOk() || !unlinked) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(remote->linkCount(), 0u);
    // 4 threads with 100 rounds make 400 unlink requests. A lost list entry would lower the number
    // and leave links behind in linkCount.
    EXPECT_EQ(remote->unlinkCalls().size(), static_cast<size_t>(kThreads * kRounds));
}

TYPED_TEST(SubServiceTest, ProxyDeathNoticeReachesTheRecipient) {
    using I = typename TestFixture::I;
    sp<IBinder> stub = getOrCreateCachedBinder(this->impl.get());
    ASSERT_NE(stub, nullptr);
    sp<CopyingBinder> wire = new CopyingBinder(stub);
    sp<I> proxy = TestFixture::fromBinder(wire);
    ASSERT_NE(proxy, nullptr);

    sp<WaitingRecipient> recipient = new WaitingRecipient();
    Return<bool> linked = proxy->linkToDeath(recipient, 31);
    ASSERT_TRUE(linked.isOk());
    ASSERT_TRUE(static_cast<bool>(linked));
    // Confirms that the link reached the wire before the obituary is sent; without it the wait
    // below would run its full time.
    EXPECT_EQ(wire->linkCount(), 1u);

    wire->sendObituary();
    // Waits for the notice, so the test does not depend on the thread that delivers it. Exactly
    // one cookie must have come in, the 31 given with the link.
    EXPECT_EQ(recipient->waitFor(1), (std::vector<uint64_t>{31})) << "death notice lost";
    // The recipient is told about the proxy it linked through. promote succeeds because proxy
    // still holds the object, and both sides are compared as IBase addresses.
    EXPECT_EQ(recipient->who().promote().get(), static_cast<IBase*>(proxy.get()));
}

// ==== Passthrough ===========================================================

// A result callback runs once: through the passthrough wrapper and through
// a proxy on the stub alike, an implementation that never calls back fails
// the call with the same status, and only the first of two results arrives.
TYPED_TEST(SubServiceTest, AResultCallbackThatDoesNotRunOnceFailsAlikeOnBothRoads) {
    using I = typename TestFixture::I;
    for (int times : {0, 1, 2}) {
        // A local object that hides the fixture's impl. A new one is made for each number of
        // callbacks, and with it a new stub.
        sp<I> impl = new CallbackTimesImpl<I>(times);
        sp<IBinder> stub = getOrCreateCachedBinder(impl.get());
        ASSERT_NE(stub, nullptr);
        const struct {
            const char* road;
            // Held as IBase so that the wrapper and the proxy go through one and the same loop
            // body.
            sp<IBase> object;
        } roads[] = {
                {"passthrough", ::android::hardware::details::wrapPassthroughInternal(impl)},
                {"proxy", TestFixture::fromBinder(new CopyingBinder(stub))},
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(::testing::Message() << road.road << ", calling back " << times << " times");
            ASSERT_NE(road.object, nullptr);
            std::vector<int32_t> pids;
            Return<void> ret = road.object->getDebugInfo([&](const DebugInfo& info) { pids.push_back(info.pid); });
            if (times == 0) {
                // The missing result must not pass as success. The same code and the same text are
                // demanded of both roads, so a caller cannot tell from the failure which of them
                // it used.
                ASSERT_FALSE(ret.isOk());
                EXPECT_EQ(ret.getStatus().exceptionCode(), ::android::hardware::Status::EX_ILLEGAL_STATE);
                EXPECT_EQ(ret.getStatus().exceptionMessage(),
                          "IBase::getDebugInfo returned without calling its result callback");
                EXPECT_TRUE(pids.empty());
            } else {
                EXPECT_TRUE(ret.isOk()) << ret.description();
                // With times at 2 the implementation offers pids 0 and 1, and only 0 may arrive.
                // The expected list is the same as for a single callback.
                EXPECT_EQ(pids, std::vector<int32_t>{0}) << "the first result, once";
            }
        }
    }
}

TYPED_TEST(SubServiceTest, PassthroughWrapperForwardsToTheImplementation) {
    using I = typename TestFixture::I;
    using Passthrough = typename TestFixture::Passthrough;

    sp<IBase> wrapped = ::android::hardware::details::wrapPassthroughInternal(this->impl);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_NE(wrapped.get(), static_cast<IBase*>(this->impl.get())) << "a wrapper, not the object";
    auto* bs = dynamic_cast<Passthrough*>(wrapped.get());
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->getImpl().get(), this->impl.get());
    // The wrapper lives in the caller's process and says so, hence castFrom below treats it as a
    // local object.
    EXPECT_FALSE(wrapped->isRemote());

    sp<I> typed = ::android::hardware::details::wrapPassthrough<I>(this->impl);
    EXPECT_NE(dynamic_cast<Passthrough*>(typed.get()), nullptr);
    Return<sp<I>> cast = I::castFrom(wrapped);
    ASSERT_TRUE(cast.isOk());
    // The cast must not unwrap: returning the implementation would let later calls go past the
    // wrapper.
    EXPECT_EQ(static_cast<sp<I>>(cast).get(), static_cast<I*>(bs)) << "a wrapper casts to itself";

    const BaseAnswers answers = askBase(wrapped.get());
    EXPECT_EQ(answers.descriptor, TypeParam::kDescriptor);
    EXPECT_EQ(answers.debugInfo.pid, kSpyPid) << "the implementation's answer, not a default";

    sp<hidl_death_recipient> recipient = new NoopRecipient();
    for (const MethodCall& m : kMethodCalls) {
        SCOPED_TRACE(m.name);
        const int before = this->impl->calls(m.method);
        // Both counters are taken anew for each row, because askBase above and the earlier rows
        // have already raised some of them.
        const int configuredBefore = bs->configureCount();
        // Needs a real recipient, unlike the proxy table: the implementation's default answers
        // false to null, and the row would count as failed.
        EXPECT_TRUE(m.call(wrapped.get(), recipient));
        if (m.method == kSetHALInstrumentation) {
            // Instrumentation belongs to the wrapper itself.
            EXPECT_EQ(this->impl->calls(m.method), before);
            EXPECT_EQ(bs->configureCount(), configuredBefore + 1);
            // Skips the thread check too. The implementation was not called for this row, so the
            // recorded thread would be that of the row before.
            continue;
        }
        EXPECT_EQ(this->impl->calls(m.method), before + 1);
        // A wrapper that queued the call to a worker thread would fail here, even with the right
        // result.
        EXPECT_EQ(this->impl->lastThread(), std::this_thread::get_id()) << "on the caller's thread";
    }
}

}  // namespace
