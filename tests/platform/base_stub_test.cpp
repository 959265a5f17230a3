#include <gtest/gtest.h>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Static.h>

#include "CopyingBinder.h"

namespace {

using ::android::sp;
using ::android::hardware::getOrCreateCachedBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;

// A plain IBase object has a stub of its own, found again while it lives, so
// that it can be passed to another process; a proxy on that stub answers the
// object's base queries.
TEST(BaseStubTest, PlainObjectGetsOneCachedStubThatServesItsQueries) {
    sp<IBase> object = new IBase();
    sp<IBinder> stub = getOrCreateCachedBinder(object.get());
    ASSERT_NE(stub, nullptr);
    ASSERT_NE(stub->localBinder(), nullptr);
    EXPECT_TRUE(stub->checkSubclass(IBase::descriptor));
    EXPECT_EQ(getOrCreateCachedBinder(object.get()), stub);

    sp<IBase> proxy = new BpHwBase(new camres::testing::CopyingBinder(stub));
    hidl_string descriptor;
    ASSERT_TRUE(proxy->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IBase::descriptor);
    EXPECT_TRUE(proxy->ping().isOk());
}

// The stub leaves the cache when it dies, so the cache does not keep entries
// of objects that are gone.
TEST(BaseStubTest, DeadStubLeavesTheCache) {
    sp<IBase> object = new IBase();
    const IBase* key = object.get();
    sp<IBinder> stub = getOrCreateCachedBinder(object.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_TRUE(::android::hardware::details::gBnMap.contains(key));
    stub.clear();
    EXPECT_FALSE(::android::hardware::details::gBnMap.contains(key));
}

}  // namespace
