// Identity and base queries of versions 1.0 to 1.5: descriptors, the two
// chains (on the object, through an older handle and through a proxy), the
// stateless defaults, death links of the proxies, and the stub's entry in the
// runtime (constructor map, stub cache, dispatch of codes it does not serve).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utils/UniqueFd.h>

#include <cutils/native_handle.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <utils/misc.h>

#include "SiblingFixtures.h"

namespace camres::testing::siblings {
namespace {

using ::android::OK;
using ::android::UNKNOWN_TRANSACTION;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::DebugInfo;
using ::testing::ElementsAreArray;

using Digest = hidl_array<uint8_t, 32>;

// Maps a minor version to that version's 32-byte digest. Any minor outside 0 to 5 gives nullptr,
// which expectedHashes would pass straight on as the source of a digest, so callers must stay
// within the range the suite runs over.
const uint8_t* hashOf(int minor) {
    switch (minor) {
        case 0: return cr::V1_0::kHashV1_0;
        case 1: return cr::V1_1::kHashV1_1;
        case 2: return cr::V1_2::kHashV1_2;
        case 3: return cr::V1_3::kHashV1_3;
        case 4: return cr::V1_4::kHashV1_4;
        case 5: return cr::V1_5::kHashV1_5;
    }
    return nullptr;
}

// Builds the chain newest first and ends it with IBase, so it has minor + 2 entries: minor 1 gives
// the 1.1 name, the 1.0 name and the IBase name. They are spelled out here so that a wrong library
// descriptor cannot confirm itself.
std::vector<std::string> expectedChain(int minor) {
    std::vector<std::string> chain;
    for (int m = minor; m >= 0; --m)
        chain.push_back("vendor.tavro.hardware.camera.camResource@1." + std::to_string(m) +
                        "::IHwCameraResourceService");
    chain.push_back("android.hidl.base@1.0::IBase");
    return chain;
}

// Keeps the order of expectedChain, so entry i here is the digest of the interface named by entry
// i there.
std::vector<Digest> expectedHashes(int minor) {
    std::vector<Digest> hashes;
    for (int m = minor; m >= 0; --m) hashes.emplace_back(hashOf(m));
    hashes.emplace_back(::android::hidl::base::V1_0::kIBaseHash);
    return hashes;
}

// Copies the strings out inside the callback, because the vector belongs to the call. A second
// callback would append to the chain, and the call counter would reveal it.
std::vector<std::string> chainOf(const sp<IBase>& object) {
    std::vector<std::string> chain;
    int calls = 0;
    Return<void> ret = object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        ++calls;
        for (const hidl_string& d : c) chain.push_back(d.str());
    });
    EXPECT_TRUE(ret.isOk()) << ret.description();
    EXPECT_EQ(calls, 1);
    return chain;
}

std::vector<Digest> hashesOf(const sp<IBase>& object) {
    std::vector<Digest> hashes;
    int calls = 0;
    Return<void> ret = object->getHashChain([&](const hidl_vec<Digest>& c) {
        ++calls;
        hashes.assign(c.begin(), c.end());
    });
    EXPECT_TRUE(ret.isOk()) << ret.description();
    EXPECT_EQ(calls, 1);
    return hashes;
}

DebugInfo debugInfoOf(const sp<IBase>& object) {
    DebugInfo info;
    // Starting values that no test expects: if the callback never ran, pid 12345 and ptr 0xdead
    // would come back and fail the comparisons with -1 and 0 in StatelessDefaults.
    info.pid = 12345;
    info.ptr = 0xdead;
    Return<void> ret = object->getDebugInfo([&](const DebugInfo& i) { info = i; });
    EXPECT_TRUE(ret.isOk()) << ret.description();
    return info;
}

// Records notices without a lock, so it suits only notices delivered on the test's own thread
// before the list is read. lastWho is a strong reference: it keeps the object alive, and is null
// if the object was already gone.
struct Recipient : hidl_death_recipient {
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        cookies.push_back(cookie);
        lastWho = who.promote();
    }
    std::vector<uint64_t> cookies;
    sp<IBase> lastWho;
};

// The sysprop callback is a plain function with no argument to carry state, so its counter has to
// be global. It runs on across tests, hence the comparisons with a value taken beforehand.
std::atomic<int> gSyspropReports{0};
void countSyspropReport() { ++gSyspropReports; }

class SiblingIdentityTest : public ::testing::TestWithParam<int> {};

TEST_P(SiblingIdentityTest, DescriptorIsThePackageVersionAndInterfaceName) {
    const std::string descriptor = descriptorOf(GetParam());
    EXPECT_EQ(descriptor, "vendor.tavro.hardware.camera.camResource@1." + std::to_string(GetParam()) +
                                  "::IHwCameraResourceService");
    // The length is 40 characters for the package, 3 for "@1.", 1 for the minor digit, 2 for "::"
    // and 24 for the interface name, 70 in all.
    EXPECT_EQ(descriptor.size(), 70u);
}

TEST_P(SiblingIdentityTest, ChainsRunFromThisVersionDownToIBaseWhateverTheHandle) {
    const int minor = GetParam();
    SiblingRoad road(minor);
    // The same object through the oldest handle type: the answer is still
    // that of the object's own version.
    sp<cr::V1_0::IHwCameraResourceService> oldest = as<cr::V1_0::IHwCameraResourceService>(road.impl);
    ASSERT_NE(oldest, nullptr);

    struct Road {
        const char* name;
        sp<IBase> handle;
    };
    // The first two rows are the same local object under different static types. Only the third
    // goes over the wire, which is why the transaction count after the loop is 3 and not 9.
    const Road roads[] = {{"object", road.impl}, {"1.0 handle", oldest}, {"proxy", road.client}};
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        EXPECT_THAT(chainOf(r.handle), ElementsAreArray(expectedChain(minor)));
        EXPECT_THAT(hashesOf(r.handle), ElementsAreArray(expectedHashes(minor)));
        EXPECT_EQ(describe(r.handle), std::string(r.handle->isRemote() ? "remote:" : "local:") + descriptorOf(minor));
    }
    // The proxy did not answer from its own knowledge: three transactions
    // (chain, hashes, descriptor) reached the service.
    EXPECT_EQ(road.wire->transactionCount(), 3u);
}

TEST_P(SiblingIdentityTest, LastHashIsThePublishedIBaseDigest) {
    const std::vector<Digest> hashes = hashesOf(makeFake(GetParam(), nullptr));
    // Must be fatal, since back() on an empty vector is undefined. The bytes below are written out
    // rather than taken from kIBaseHash, which expectedHashes already uses, so a wrong constant
    // cannot hide on both sides.
    ASSERT_FALSE(hashes.empty());
    const uint8_t published[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85, 0xbc, 0x49, 0x94,
                                   0x26, 0xad, 0xae, 0x3e, 0xbe, 0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd,
                                   0x69, 0x57, 0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};
    EXPECT_EQ(hashes.back(), Digest(published));
}

TEST_P(SiblingIdentityTest, StatelessDefaults) {
    sp<IBase> object = makeFake(GetParam(), nullptr);
    sp<Recipient> recipient = new Recipient();

    EXPECT_FALSE(static_cast<bool>(object->linkToDeath(nullptr, 1)));
    EXPECT_TRUE(static_cast<bool>(object->linkToDeath(recipient, 2)));
    EXPECT_TRUE(static_cast<bool>(object->unlinkToDeath(recipient)));
    EXPECT_FALSE(static_cast<bool>(object->unlinkToDeath(nullptr)));
    EXPECT_TRUE(recipient->cookies.empty());

    const DebugInfo info = debugInfoOf(object);
    EXPECT_EQ(info.pid, -1);
    EXPECT_EQ(info.ptr, 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

    EXPECT_TRUE(object->ping().isOk());
    EXPECT_TRUE(object->setHALInstrumentation().isOk());
}

TEST_P(SiblingIdentityTest, DebugWritesNothingToItsHandle) {
    sp<IBase> object = makeFake(GetParam(), nullptr);
    int fds[2];
    // Non-blocking, so that reading the empty pipe below returns at once with EAGAIN. A blocking
    // read would hang while the write end is still open.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const android::UniqueFd readEnd(fds[0]);
    native_handle_t* native = native_handle_create(1, 0);
    ASSERT_NE(native, nullptr);
    native->data[0] = fds[1];
    hidl_handle handle;
    handle.setTo(native, /*shouldOwn=*/true);  // closes fds[1]

    EXPECT_TRUE(object->debug(handle, hidl_vec<hidl_string>{"--all"}).isOk());

    char byte;
    // The handle must still be alive here. Were the write end already closed, the read would
    // return 0 for end of file instead of -1, so this also notices a debug that closes the
    // descriptor.
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_P(SiblingIdentityTest, NotifySyspropsChangedReportsSynchronously) {
    sp<IBase> object = makeFake(GetParam(), nullptr);
    ::android::add_sysprop_change_callback(countSyspropReport, 0);
    const int before = gSyspropReports;

    EXPECT_TRUE(object->notifySyspropsChanged().isOk());

    // Read without waiting, so the report has to happen before the call returns. The callback is
    // removed afterwards because a leftover one would make the next test count two reports.
    EXPECT_EQ(gSyspropReports, before + 1);
    ::android::remove_sysprop_change_callback(countSyspropReport);
}

TEST_P(SiblingIdentityTest, BaseMethodsThroughTheProxyReachTheService) {
    SiblingRoad road(GetParam());
    const DebugInfo info = debugInfoOf(road.client);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    EXPECT_TRUE(road.client->ping().isOk());
    EXPECT_TRUE(road.client->setHALInstrumentation().isOk());
    EXPECT_TRUE(road.client->debug(hidl_handle(), {}).isOk());
    EXPECT_TRUE(road.client->notifySyspropsChanged().isOk());
    EXPECT_EQ(road.wire->transactionCount(), 5u);
}

TEST_P(SiblingIdentityTest, ProxyKeepsOneDeathLinkPerCallAndUnlinksNewestFirst) {
    SiblingRoad road(GetParam());
    sp<Recipient> recipient = new Recipient();

    EXPECT_TRUE(static_cast<bool>(road.client->linkToDeath(recipient, 7)));
    EXPECT_TRUE(static_cast<bool>(road.client->linkToDeath(recipient, 8)));
    EXPECT_EQ(road.wire->linkCount(), 2u);

    EXPECT_TRUE(static_cast<bool>(road.client->unlinkToDeath(recipient)));
    // One unlink takes away one link although the recipient is linked twice. The link with cookie
    // 8 goes and the one with cookie 7 stays, which the obituary below confirms.
    EXPECT_EQ(road.wire->linkCount(), 1u);
    sp<Recipient> stranger = new Recipient();
    EXPECT_FALSE(static_cast<bool>(road.client->unlinkToDeath(stranger)));
    EXPECT_EQ(road.wire->linkCount(), 1u);

    // The link left is the older one: its cookie comes with the notice.
    road.wire->sendObituary();
    EXPECT_THAT(recipient->cookies, ::testing::ElementsAre(7u));
    EXPECT_EQ(recipient->lastWho, road.client);

    // The adapter is still listed; the binder no longer knows it.
    EXPECT_FALSE(static_cast<bool>(road.client->unlinkToDeath(recipient)));
    EXPECT_FALSE(static_cast<bool>(road.client->unlinkToDeath(recipient)));
}

TEST_P(SiblingIdentityTest, ProxyLinkRefusedByADeadBinderIsFalse) {
    SiblingRoad road(GetParam());
    road.wire->sendObituary();
    sp<Recipient> recipient = new Recipient();
    EXPECT_FALSE(static_cast<bool>(road.client->linkToDeath(recipient, 1)));
    // The refusal is carried in the value, not in the status: the call comes back good and holds
    // false.
    Return<bool> ret = road.client->unlinkToDeath(recipient);
    ASSERT_TRUE(ret.isOk());
    EXPECT_FALSE(static_cast<bool>(ret));
}

TEST_P(SiblingIdentityTest, LoadedLibraryMakesAndCachesStubsOfItsVersion) {
    const int minor = GetParam();
    EXPECT_TRUE(::android::hardware::details::getBnConstructorMap().contains(descriptorOf(minor)));
    // Declared before impl, so it outlives the fake that is given its address.
    CallLog log;
    sp<IBase> impl = makeFake(minor, &log);

    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(impl.get());
    ASSERT_NE(binder, nullptr);
    auto* stub = dynamic_cast<BnHwBase*>(binder.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->getImpl(), impl);
    // A stub of this very version: it serves the methods the version added
    // (a stub of an older one would hand their codes to BnHwBase).
    sp<IBase> proxy = makeProxy(minor, new CopyingBinder(binder));
    for (const MethodCase& c : methodCases()) {
        if (c.minor != minor) continue;
        SCOPED_TRACE(c.name);
        Outcome out = c.invoke(proxy, log);
        EXPECT_TRUE(out.status.isOk()) << out.status.description();
        EXPECT_EQ(out.results, c.expectedResults);
    }
    EXPECT_EQ(::android::hardware::getOrCreateCachedBinder(impl.get()), binder);

    // Order matters for the last check: the proxy's binder holds the stub, so both it and the
    // local reference have to go before the stub is destroyed and its cache entry with it. impl
    // stays alive, so its address still identifies the entry.
    proxy.clear();
    stub = nullptr;
    binder.clear();
    EXPECT_FALSE(::android::hardware::details::gBnMap.contains(impl.get()));
}

TEST_P(SiblingIdentityTest, CodesBeyondTheVersionGoToTheBaseStub) {
    const int minor = GetParam();
    // Highest method code by minor version. For minor 1 the loop tries 0, 10 and 17: below the
    // first code, just past the last one of this version, and past those of every version here.
    // For minor 5 the last two coincide at 17.
    const uint32_t lastCode[] = {7, 9, 13, 14, 15, 16};
    SiblingRoad road(minor);
    for (uint32_t code : {0u, lastCode[minor] + 1, 17u}) {
        SCOPED_TRACE(code);
        Parcel data;
        ASSERT_EQ(data.writeInterfaceToken(descriptorOf(minor)), OK);
        Parcel reply;
        int callbacks = 0;
        EXPECT_EQ(road.stub->onTransact(code, data, &reply, 0, [&](Parcel&) { ++callbacks; }), UNKNOWN_TRANSACTION);
        EXPECT_EQ(reply.dataSize(), 0u);
        EXPECT_EQ(callbacks, 0);
    }
    EXPECT_TRUE(road.log.calls.empty());
}

// Range excludes its end, so the parameters are 0 to 5. The name uses an underscore because test
// names may not contain a dot.
INSTANTIATE_TEST_SUITE_P(Versions, SiblingIdentityTest, ::testing::Range(0, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "V1_" + std::to_string(info.param); });

}  // namespace
}  // namespace camres::testing::siblings
