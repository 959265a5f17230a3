// The library's constructor registration with the library really loaded and
// unloaded: this executable does not link it, it opens CAMRES_LIB16_PATH.

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include <hidl/Static.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

namespace camres::testing {
namespace {

using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;

const std::string kDescriptor = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService";
// IHwCameraResourceService::descriptor of version 1.6, by its mangled name.
constexpr const char kDescriptorSymbol[] =
        "_ZN6vendor5tavro8hardware6camera11camResource4V1_624IHwCameraResourceService10descriptorE";

namespace camResource = ::vendor::tavro::hardware::camera::camResource;

// One symbol of each library the 1.6 library builds on, so that all of them
// are loaded with this executable, as they are in a client process before it
// opens the 1.6 library. Loaded only by the 1.6 library's dlopen instead,
// they would bind their shared template code to its copy, and those that can
// never be unloaded would then pin it.
const char* const* const kSiblingDescriptors[] = {
        &camResource::V1_0::IHwCameraResourceService::descriptor,
        &camResource::V1_1::IHwCameraResourceService::descriptor,
        &camResource::V1_2::IHwCameraResourceService::descriptor,
        &camResource::V1_3::IHwCameraResourceService::descriptor,
        &camResource::V1_4::IHwCameraResourceService::descriptor,
        &camResource::V1_5::IHwCameraResourceService::descriptor,
        &camResource::dceService::V1_0::IHwDceService::descriptor,
        &camResource::orbService::V1_0::IHwORBService::descriptor,
        &camResource::matcherService::V1_0::IHwMatcherService::descriptor,
        &camResource::algoService::V1_0::IAlgoService::descriptor,
};

bool isMapped() {
    void* handle = dlopen(CAMRES_LIB16_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

bool isRegistered() {
    const bool bn = getBnConstructorMap().contains(kDescriptor);
    const bool bs = getBsConstructorMap().contains(kDescriptor);
    EXPECT_EQ(bn, bs) << "one map has the entry and the other has not";
    return bn && bs;
}

void* open16() {
    void* handle = dlopen(CAMRES_LIB16_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* const* descriptor : kSiblingDescriptors) ASSERT_NE(*descriptor, nullptr);
        ASSERT_FALSE(isMapped()) << "the library is loaded before the test opened it";
        ASSERT_FALSE(isRegistered());
    }
    const size_t bnSize = getBnConstructorMap().size();
    const size_t bsSize = getBsConstructorMap().size();
};

TEST_F(RegistrationTest, LoadingEntersAndUnloadingRemovesBothConstructors) {
    void* handle = open16();
    ASSERT_NE(handle, nullptr);
    auto* descriptor = static_cast<const char* const*>(dlsym(handle, kDescriptorSymbol));
    ASSERT_NE(descriptor, nullptr) << dlerror();
    EXPECT_EQ(std::string(*descriptor), kDescriptor);
    EXPECT_TRUE(isRegistered());
    EXPECT_EQ(getBnConstructorMap().size(), bnSize + 1);
    EXPECT_EQ(getBsConstructorMap().size(), bsSize + 1);

    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    EXPECT_FALSE(isMapped()) << "the library stayed mapped after its last close";
    EXPECT_FALSE(isRegistered());
    EXPECT_EQ(getBnConstructorMap().size(), bnSize);
    EXPECT_EQ(getBsConstructorMap().size(), bsSize);
}

TEST_F(RegistrationTest, EveryLoadEntersThemAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void* handle = open16();
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(isRegistered());
        ASSERT_EQ(dlclose(handle), 0) << dlerror();
        EXPECT_FALSE(isMapped());
        EXPECT_FALSE(isRegistered());
    }
}

TEST_F(RegistrationTest, OnlyTheLastCloseUnloads) {
    void* first = open16();
    void* second = open16();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(dlclose(first), 0) << dlerror();
    EXPECT_TRUE(isMapped());
    EXPECT_TRUE(isRegistered());
    ASSERT_EQ(dlclose(second), 0) << dlerror();
    EXPECT_FALSE(isMapped());
    EXPECT_FALSE(isRegistered());
}

}  // namespace
}  // namespace camres::testing
