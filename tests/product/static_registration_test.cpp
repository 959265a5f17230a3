// The library's load-time registration, driven directly: the constructor
// entries it makes, and entering and removing them again.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <hidl/Static.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>

#include "../../src/interface/StaticRegistration.h"
#include "FakeCameraResourceService.h"

namespace camres::testing {
namespace {

using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using camres16::BnHwHwCameraResourceService;
using camres16::BsHwCameraResourceService;

// Written out in full and not taken from the class, so that the first test can compare the two.
// Both constructor maps use it as their key.
const std::string kDescriptor = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService";

// The constructor functions take a void*, which carries no type. The address must therefore be
// that of the interface part of the object, which is what the other side casts back to; the
// address of the whole object may differ.
void* asRuntimePointer(const sp<FakeCameraResourceService>& impl) {
    return static_cast<void*>(static_cast<camres16::IHwCameraResourceService*>(impl.get()));
}

// The constructor maps belong to the whole process, so a changed entry would reach the next test.
// TearDown runs after a failed assertion too, which keeps one failure from causing others.
class StaticRegistrationTest : public ::testing::Test {
  protected:
    // Whatever a test did to the entries, the library's own are back after it.
    void TearDown() override { camres16::static_constructor(); }
};

// The body registers nothing itself. It finds what loading the library entered, or what the
// TearDown of an earlier test put back.
TEST_F(StaticRegistrationTest, LoadingEnteredBothConstructorsUnderTheDescriptor) {
    EXPECT_EQ(std::string(camres16::IHwCameraResourceService::descriptor), kDescriptor);
    EXPECT_TRUE(getBnConstructorMap().contains(kDescriptor));
    EXPECT_TRUE(getBsConstructorMap().contains(kDescriptor));
}

TEST_F(StaticRegistrationTest, StubConstructorMakesAStubThatHoldsTheObject) {
    std::function<sp<IBinder>(void*)> makeStub = getBnConstructorMap().get(kDescriptor);
    // Stops the test before an empty function is called.
    ASSERT_TRUE(makeStub);
    sp<FakeCameraResourceService> impl = new FakeCameraResourceService;
    // The event is shared with the object, so it can still be asked after the object has been
    // destroyed.
    std::shared_ptr<Event> destroyed = impl->destroyed;
    const int32_t before = impl->getStrongCount();

    sp<IBinder> binder = makeStub(asRuntimePointer(impl));
    ASSERT_NE(binder, nullptr);
    auto* stub = dynamic_cast<BnHwHwCameraResourceService*>(binder.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->getImpl().get(), static_cast<IBase*>(impl.get()));
    // Only asks for more references than before, while the wrapper test below asks for exactly one
    // more.
    EXPECT_GT(impl->getStrongCount(), before);

    // From here only the stub can keep the object alive, so the event shows when the stub lets go.
    impl = nullptr;
    EXPECT_FALSE(destroyed->isSet()) << "the stub must hold the object";
    binder = nullptr;
    EXPECT_TRUE(destroyed->isSet()) << "a reference outlived the stub";
}

TEST_F(StaticRegistrationTest, PassthroughConstructorMakesAWrapperThatHoldsTheObject) {
    std::function<sp<IBase>(void*)> makeWrapper = getBsConstructorMap().get(kDescriptor);
    ASSERT_TRUE(makeWrapper);
    sp<FakeCameraResourceService> impl = new FakeCameraResourceService;
    std::shared_ptr<Event> destroyed = impl->destroyed;
    const int32_t before = impl->getStrongCount();

    sp<IBase> made = makeWrapper(asRuntimePointer(impl));
    auto* wrapper = dynamic_cast<BsHwCameraResourceService*>(made.get());
    ASSERT_NE(wrapper, nullptr);
    // Exactly the wrapper's own reference: the constructor's is gone.
    EXPECT_EQ(impl->getStrongCount(), before + 1);
    // The call has to pass through the wrapper to the object: its value comes back, and it has
    // counted one call.
    EXPECT_EQ(wrapper->getCopybitDefaultOutFormat().withDefault(0), fakeValue(2));
    EXPECT_EQ(impl->callCount("getCopybitDefaultOutFormat"), 1);

    impl = nullptr;
    EXPECT_FALSE(destroyed->isSet()) << "the wrapper must hold the object";
    made = nullptr;
    EXPECT_TRUE(destroyed->isSet()) << "a reference outlived the wrapper";
}

TEST_F(StaticRegistrationTest, EnteringAgainReplacesTheEntries) {
    // Taken while the library's entries are present. Setting an existing key replaces its value,
    // so the sizes must not change.
    const size_t bnSize = getBnConstructorMap().size();
    const size_t bsSize = getBsConstructorMap().size();
    // Someone else's functions under the key.
    getBnConstructorMap().set(std::string(kDescriptor),
                              std::function<sp<IBinder>(void*)>([](void*) { return sp<IBinder>(); }));
    getBsConstructorMap().set(std::string(kDescriptor),
                              std::function<sp<IBase>(void*)>([](void*) { return sp<IBase>(); }));

    camres16::static_constructor();
    // The second call finds the library's own entries in place and must leave the same state as
    // the first.
    camres16::static_constructor();

    EXPECT_EQ(getBnConstructorMap().size(), bnSize);
    EXPECT_EQ(getBsConstructorMap().size(), bsSize);
    sp<FakeCameraResourceService> impl = new FakeCameraResourceService;
    // The planted functions return null, so a stub of the right class proves that they were
    // replaced. The temporary binder lives until the end of the statement, long enough for the
    // cast.
    EXPECT_NE(dynamic_cast<BnHwHwCameraResourceService*>(
                      getBnConstructorMap().get(kDescriptor)(asRuntimePointer(impl)).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<BsHwCameraResourceService*>(
                      getBsConstructorMap().get(kDescriptor)(asRuntimePointer(impl)).get()),
              nullptr);
}

TEST_F(StaticRegistrationTest, UnloadingRemovesBothEntriesWhateverTheyHold) {
    const size_t bnSize = getBnConstructorMap().size();
    const size_t bsSize = getBsConstructorMap().size();

    camres16::static_destructor();
    EXPECT_FALSE(getBnConstructorMap().contains(kDescriptor));
    EXPECT_FALSE(getBsConstructorMap().contains(kDescriptor));
    // Exactly one entry less in each map, so other interfaces keep theirs.
    EXPECT_EQ(getBnConstructorMap().size(), bnSize - 1);
    EXPECT_EQ(getBsConstructorMap().size(), bsSize - 1);

    // Missing entries: nothing else changes.
    camres16::static_destructor();
    EXPECT_EQ(getBnConstructorMap().size(), bnSize - 1);
    EXPECT_EQ(getBsConstructorMap().size(), bsSize - 1);

    // Someone else's functions under the key go too.
    getBnConstructorMap().set(std::string(kDescriptor),
                              std::function<sp<IBinder>(void*)>([](void*) { return sp<IBinder>(); }));
    getBsConstructorMap().set(std::string(kDescriptor),
                              std::function<sp<IBase>(void*)>([](void*) { return sp<IBase>(); }));
    // Removal goes by the key alone and does not look at whose function is stored there.
    camres16::static_destructor();
    EXPECT_FALSE(getBnConstructorMap().contains(kDescriptor));
    EXPECT_FALSE(getBsConstructorMap().contains(kDescriptor));
}

}  // namespace
}  // namespace camres::testing
