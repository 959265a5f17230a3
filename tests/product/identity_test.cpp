// Identity of version 1.6 and the default base queries that an
// implementation object inherits.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/UniqueFd.h>
#include <hal_digests.h>
#include <hidl/HidlInternal.h>
#include <utils/misc.h>

#include "ProductFakes.h"

namespace {

using namespace camres::product_testing;
namespace V1_1 = ::vendor::tavro::hardware::camera::camResource::V1_1;
namespace V1_3 = ::vendor::tavro::hardware::camera::camResource::V1_3;
namespace V1_4 = ::vendor::tavro::hardware::camera::camResource::V1_4;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hidl::base::V1_0::DebugInfo;
using Digest = hidl_array<uint8_t, 32>;

// Each test creates a TestService16 in this process and calls its base queries directly. The
// expected answers come from literals written here, from constants of the interface headers and
// from the kHalDigests table, which halPathOf and digestOfFile reach from a descriptor. The
// interface chain and the hash chain are parallel lists, newest version first and IBase last, so
// the tests match them index by index. Queries that answer through a callback are unpacked by
// lambdas that also count their runs, because a callback that never ran would otherwise look like
// an empty answer. The debuggable flag and the sysprop callback list are process-wide, so the
// tests that touch them restore them at the end.
constexpr const char* kDescriptor16 = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService";

// Compared as a whole vector, so both order and length count. A new version goes in front and
// shifts every index, which also affects the size checks of 8 and the `i + 1` offsets further
// down.
const std::vector<std::string> kExpectedChain = {
        "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService",
        "vendor.tavro.hardware.camera.camResource@1.5::IHwCameraResourceService",
        "vendor.tavro.hardware.camera.camResource@1.4::IHwCameraResourceService",
        "vendor.tavro.hardware.camera.camResource@1.3::IHwCameraResourceService",
        "vendor.tavro.hardware.camera.camResource@1.2::IHwCameraResourceService",
        "vendor.tavro.hardware.camera.camResource@1.1::IHwCameraResourceService",
        "vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService",
        "android.hidl.base@1.0::IBase",
};

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two hex digits and the terminating null. The bytes are unsigned, so none can print wider
    // than two digits.
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        // The zero padding keeps each byte at two characters: 0x0a becomes "0a", and a 32-byte
        // digest always becomes 64 characters.
        std::snprintf(buf, sizeof(buf), "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

// The definition file of a chain entry of this package, e.g.
// "camResource/1.4/IHwCameraResourceService.hal"; "" for other packages.
std::string halPathOf(const std::string& descriptor) {
    // The prefix is 41 characters long. For version 1.4 the "::" is found at 44, so the version is
    // the 3 characters from 41 and the interface name starts at 46.
    const std::string prefix = "vendor.tavro.hardware.camera.camResource@";
    const size_t sep = descriptor.find("::");
    // rfind from position 0 can match only at the start, which makes this a starts-with test. The
    // prefix holds no "::", so once it matches, `sep` lies behind it and the length computed next
    // cannot wrap around. The IBase entry leaves here with "".
    if (descriptor.rfind(prefix, 0) != 0 || sep == std::string::npos) return "";
    const std::string version = descriptor.substr(prefix.size(), sep - prefix.size());
    return "camResource/" + version + "/" + descriptor.substr(sep + 2) + ".hal";
}

std::string digestOfFile(const std::string& path) {
    // The comparison with hex() is on text, so the table has to hold its digests as lower-case
    // hex. A path that is not in the table yields a message that can never equal a digest, so the
    // caller's check fails and prints the path.
    for (const HalDigest& d : kHalDigests) {
        if (path == d.path) return d.sha256;
    }
    return "<no such definition: " + path + ">";
}

std::vector<Digest> hashChainOf(const sp<IBase>& object) {
    std::vector<Digest> out;
    int calls = 0;
    // The digests are copied out inside the callback, so the result does not depend on the vector
    // passed to it. The checks after the call are EXPECT because ASSERT cannot be used in a
    // function that returns a value; callers must therefore check the size before they index the
    // result.
    Return<void> ret = object->getHashChain([&](const hidl_vec<Digest>& chain) {
        ++calls;
        out.assign(chain.begin(), chain.end());
    });
    EXPECT_TRUE(ret.isOk());
    EXPECT_EQ(calls, 1);
    return out;
}

TEST(IdentityTest, DescriptorIsTheSeventyCharacterText) {
    // Fatal on null, since strlen must not be given a null pointer. The 70 characters are 41 up to
    // and including the "@", 3 for the version, 2 for the colons and 24 for the interface name.
    ASSERT_NE(V1_6::IHwCameraResourceService::descriptor, nullptr);
    EXPECT_EQ(std::strlen(V1_6::IHwCameraResourceService::descriptor), 70u);
    EXPECT_STREQ(V1_6::IHwCameraResourceService::descriptor, kDescriptor16);

    sp<TestService16> service = new TestService16;
    EXPECT_EQ(descriptorOf(service), kDescriptor16);
    EXPECT_FALSE(service->isRemote());
}

// The default must be the 1.6 one whichever version's handle the caller
// holds: a missing override in between would answer with an older chain.
TEST(IdentityTest, InterfaceChainHasEightEntriesThroughEveryHandle) {
    sp<TestService16> service = new TestService16;
    // Each handle is first made as the sp type of its version, so the conversion from the service
    // passes through that interface, and is then stored as IBase so that one loop serves all
    // eight.
    struct View {
        const char* name;
        sp<IBase> handle;
    };
    const View views[] = {
            {"1.6", sp<V1_6::IHwCameraResourceService>(service)}, {"1.5", sp<V1_5::IHwCameraResourceService>(service)},
            {"1.4", sp<V1_4::IHwCameraResourceService>(service)}, {"1.3", sp<V1_3::IHwCameraResourceService>(service)},
            {"1.2", sp<V1_2::IHwCameraResourceService>(service)}, {"1.1", sp<V1_1::IHwCameraResourceService>(service)},
            {"1.0", sp<V1_0::IHwCameraResourceService>(service)}, {"IBase", sp<IBase>(service)},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.name);
        int calls = 0;
        // A default-constructed id belongs to no running thread, so the comparison below also
        // fails if the callback never ran.
        std::thread::id callbackThread;
        std::vector<std::string> chain;
        Return<void> ret = v.handle->interfaceChain([&](const hidl_vec<hidl_string>& c) {
            ++calls;
            callbackThread = std::this_thread::get_id();
            for (const hidl_string& s : c) chain.push_back(s.str());
        });
        EXPECT_TRUE(ret.isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(callbackThread, std::this_thread::get_id());
        EXPECT_EQ(chain, kExpectedChain);
        // The descriptor belongs to the object and not to the type of the handle, so even the 1.0
        // and IBase handles must answer 1.6.
        EXPECT_EQ(descriptorOf(v.handle), kDescriptor16);
    }
}

// Entries 2 to 8 are the other libraries' own descriptor members.
TEST(IdentityTest, InterfaceChainEntriesAreTheEarlierVersionsDescriptors) {
    // The service lives only until the end of this statement. That is enough, because the chain
    // comes back as a vector of its own strings.
    const std::vector<std::string> chain = chainOf(sp<IBase>(new TestService16));
    // Has to be fatal: the loop runs over the chain's size and would read past the 8 members if
    // the chain were longer.
    ASSERT_EQ(chain.size(), 8u);
    const char* const members[] = {
            V1_6::IHwCameraResourceService::descriptor, V1_5::IHwCameraResourceService::descriptor,
            V1_4::IHwCameraResourceService::descriptor, V1_3::IHwCameraResourceService::descriptor,
            V1_2::IHwCameraResourceService::descriptor, V1_1::IHwCameraResourceService::descriptor,
            V1_0::IHwCameraResourceService::descriptor, IBase::descriptor,
    };
    for (size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chain[i], members[i]);
    }
}

// Entry n of the hash chain is the digest of the definition of the interface
// that entry n of the interface chain names; the digests of this package are
// recomputed from the definition files at configure time.
TEST(IdentityTest, HashChainEntryNIsTheDigestOfInterfaceChainEntryN) {
    sp<TestService16> service = new TestService16;
    const std::vector<std::string> chain = chainOf(service);
    const std::vector<Digest> hashes = hashChainOf(sp<V1_0::IHwCameraResourceService>(service));
    ASSERT_EQ(chain.size(), 8u);
    ASSERT_EQ(hashes.size(), 8u);
    // Covers entries 0 to 6. The last one, IBase, belongs to another package, so halPathOf would
    // give "" for it; it is checked after the loop.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]);
        const std::string path = halPathOf(chain[i]);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(hex(hashes[i].data(), 32), digestOfFile(path));
    }
    EXPECT_EQ(chain.back(), IBase::descriptor);
    // IBase has no path to look up here, so its digest is checked twice, against the literal text
    // and against the platform's own constant.
    EXPECT_EQ(hex(hashes.back().data(), 32), "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c");
    EXPECT_EQ(hashes.back(), Digest(::android::hidl::base::V1_0::kIBaseHash));
}

TEST(IdentityTest, VersionSixDigestIsTheDigestOfItsDefinitionFile) {
    // Entry 0 is checked against a path written out in full, so this result depends neither on
    // halPathOf nor on the interface chain.
    const std::vector<Digest> hashes = hashChainOf(sp<IBase>(new TestService16));
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(hex(hashes[0].data(), 32), digestOfFile("camResource/1.6/IHwCameraResourceService.hal"));
}

// The earlier libraries publish their own digests; ours must agree with them.
TEST(IdentityTest, HashChainAgreesWithTheEarlierLibrariesDigests) {
    const std::vector<Digest> hashes = hashChainOf(sp<IBase>(new TestService16));
    ASSERT_EQ(hashes.size(), 8u);
    // Runs from 1.5 down to 1.0, so published[i] belongs to hashes[i + 1]: i = 0 is 1.5 at index
    // 1, and i = 5 is 1.0 at index 6. Indexes 0 (1.6) and 7 (IBase) are left to the tests above.
    const uint8_t* const published[] = {V1_5::kHashV1_5, V1_4::kHashV1_4, V1_3::kHashV1_3,
                                        V1_2::kHashV1_2, V1_1::kHashV1_1, V1_0::kHashV1_0};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i + 1);
        // Wrapping the raw bytes in a Digest makes the comparison one of contents and not of
        // pointers.
        EXPECT_EQ(hashes[i + 1], Digest(published[i]));
    }
}

TEST(IdentityTest, DeathLinkDefaultsAnswerByNullnessOnly) {
    struct Recipient : hidl_death_recipient {
        void serviceDied(uint64_t, const ::android::wp<IBase>&) override { ++deaths; }
        int deaths = 0;
    };
    sp<TestService16> service = new TestService16;
    sp<Recipient> recipient = new Recipient;

    // Null is refused and any real recipient is accepted. The cookies 1 and 7 play no part in the
    // answer.
    EXPECT_FALSE(static_cast<bool>(service->linkToDeath(nullptr, 1)));
    EXPECT_FALSE(static_cast<bool>(service->unlinkToDeath(nullptr)));
    EXPECT_TRUE(static_cast<bool>(service->linkToDeath(recipient, 7)));
    EXPECT_TRUE(static_cast<bool>(service->unlinkToDeath(recipient)));
    // Nothing was registered, so a second unlink still answers by nullness.
    EXPECT_TRUE(static_cast<bool>(service->unlinkToDeath(recipient)));
    EXPECT_EQ(recipient->deaths, 0);
    // The default keeps no reference to the recipient.
    EXPECT_EQ(recipient->getStrongCount(), 1);
}

TEST(IdentityTest, DebugInfoDefaultIsNoPidNoAddressSixtyFourBit) {
    sp<TestService16> service = new TestService16;
    // The answer must be the same with the flag off and on, so both states are tried.
    for (bool debuggable : {false, true}) {
        SCOPED_TRACE(debuggable);
        ::android::hardware::details::setDebuggable(debuggable);
        int calls = 0;
        DebugInfo info;
        // Values that differ from the expected ones, so that the -1 and 0 checked below can only
        // have come from the callback.
        info.pid = 1234;
        info.ptr = 5678;
        Return<void> ret = service->getDebugInfo([&](const DebugInfo& i) {
            ++calls;
            info = i;
        });
        EXPECT_TRUE(ret.isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(info.pid, -1);
        EXPECT_EQ(info.ptr, 0u);
        EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    }
    ::android::hardware::details::setDebuggable(false);
}

TEST(IdentityTest, DebugWritesNothingToItsHandle) {
    int fds[2];
    // Without O_NONBLOCK the read at the end would wait forever on the empty pipe.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const android::UniqueFd readEnd(fds[0]);
    const android::UniqueFd writeEnd(fds[1]);
    native_handle_t* handle = native_handle_create(1, 0);
    ASSERT_NE(handle, nullptr);
    // The handle only borrows the descriptor. writeEnd still owns and closes it, while
    // native_handle_delete frees the structure without closing anything.
    handle->data[0] = writeEnd.get();
    hidl_handle fd(handle);

    sp<TestService16> service = new TestService16;
    EXPECT_TRUE(service->debug(fd, hidl_vec<hidl_string>{"--all", "-v"}).isOk());

    char byte;
    // Cleared so that an EAGAIN left by an earlier call cannot satisfy the check. The write end is
    // still open here; with it closed, the read would return 0 for end of file and not -1.
    errno = 0;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    native_handle_delete(handle);
}

// Globals, because the callback is a plain function without an argument that could carry state.
int gSyspropReports = 0;
std::thread::id gSyspropThread;
void onSyspropChange() {
    ++gSyspropReports;
    gSyspropThread = std::this_thread::get_id();
}

TEST(IdentityTest, NotifySyspropsChangedReportsSynchronously) {
    ::android::add_sysprop_change_callback(onSyspropChange, 0);
    // Reset after registering, so that only the report caused by this test's own call is counted.
    gSyspropReports = 0;
    sp<TestService16> service = new TestService16;
    EXPECT_TRUE(service->notifySyspropsChanged().isOk());
    // Checked right after the return without any waiting, so a report delivered later from another
    // thread would fail here.
    EXPECT_EQ(gSyspropReports, 1);
    EXPECT_EQ(gSyspropThread, std::this_thread::get_id());
    ::android::remove_sysprop_change_callback(onSyspropChange);
}

TEST(IdentityTest, PingAndInstrumentationAreGoodAndEmpty) {
    sp<TestService16> service = new TestService16;
    EXPECT_TRUE(service->ping().isOk());
    EXPECT_TRUE(service->setHALInstrumentation().isOk());
}

// An empty callback has nobody to tell; it must not throw out of the library.
TEST(IdentityTest, EmptyCallbacksAreSkipped) {
    sp<TestService16> service = new TestService16;
    // nullptr becomes an empty std::function, and calling one throws std::bad_function_call. The
    // query must skip the call and still return an ok status.
    EXPECT_TRUE(service->interfaceChain(nullptr).isOk());
    EXPECT_TRUE(service->interfaceDescriptor(nullptr).isOk());
    EXPECT_TRUE(service->getHashChain(nullptr).isOk());
    EXPECT_TRUE(service->getDebugInfo(nullptr).isOk());
}

}  // namespace
