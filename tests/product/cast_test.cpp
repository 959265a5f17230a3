// Conversion of earlier-version and IBase handles to version 1.6.

#include <functional>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlTransportUtils.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>

#include "CopyingBinder.h"
#include "FakeRemoteBinder.h"
#include "ProductFakes.h"

namespace {

using namespace camres::product_testing;
namespace V1_1 = ::vendor::tavro::hardware::camera::camResource::V1_1;
namespace V1_3 = ::vendor::tavro::hardware::camera::camResource::V1_3;
namespace V1_4 = ::vendor::tavro::hardware::camera::camResource::V1_4;
using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BpHwBase;
using ::camres::testing::CopyingBinder;
using ::camres::testing::FakeRemoteBinder;
using I16 = V1_6::IHwCameraResourceService;
using Cast = Return<sp<I16>>;

// One parent type: its name, and how to view a binder or an object as a
// handle of it and convert that handle.
struct ParentKind {
    const char* name;
    // A proxy of the parent's own version on `binder`, converted.
    std::function<Cast(const sp<IBinder>& binder, bool emitError, sp<IBase>* parentOut)> castRemote;
    // The in-process `object` seen as the parent type, converted.
    std::function<Cast(const sp<TestService16>& object, bool emitError)> castLocal;
    // A null handle of the parent type, converted.
    std::function<Cast(bool emitError)> castNull;
};

// Builds the row from closures that capture nothing. Parent is fixed at compile time because
// castFrom is an overload set: the static type of the handle picks the overload, so a run-time
// loop over IBase handles would reach only one of them.
template <typename Parent, typename ParentProxy>
ParentKind kindOf(const char* name) {
    return ParentKind{
            name,
            [](const sp<IBinder>& binder, bool emitError, sp<IBase>* parentOut) {
                // The proxy is held as sp<Parent>, which selects the overload under test. It is
                // also handed out through parentOut, so the caller can compare the result with it
                // or put the platform check to the same handle again.
                sp<Parent> parent = new ParentProxy(binder);
                *parentOut = parent;
                return I16::castFrom(parent, emitError);
            },
            [](const sp<TestService16>& object, bool emitError) {
                // The explicit upcast hides from overload resolution that the object is a 1.6 one,
                // so the conversion has to find that out at run time.
                return I16::castFrom(sp<Parent>(object), emitError);
            },
            [](bool emitError) { return I16::castFrom(sp<Parent>(), emitError); },
    };
}

// The seven guarded overloads.
std::vector<ParentKind> guardedKinds() {
    // Each proxy class must belong to the interface beside it. The 1.6 overload is left out
    // because it makes no check; the tests that need it add it themselves.
    return {
            kindOf<V1_5::IHwCameraResourceService, V1_5::BpHwHwCameraResourceService>("1.5"),
            kindOf<V1_4::IHwCameraResourceService, V1_4::BpHwHwCameraResourceService>("1.4"),
            kindOf<V1_3::IHwCameraResourceService, V1_3::BpHwHwCameraResourceService>("1.3"),
            kindOf<V1_2::IHwCameraResourceService, V1_2::BpHwHwCameraResourceService>("1.2"),
            kindOf<V1_1::IHwCameraResourceService, V1_1::BpHwHwCameraResourceService>("1.1"),
            kindOf<V1_0::IHwCameraResourceService, V1_0::BpHwHwCameraResourceService>("1.0"),
            kindOf<IBase, BpHwBase>("IBase"),
    };
}

// Unwraps a conversion that is expected to succeed. A bad status is recorded as a test failure and
// then turned into null, so a caller that compares with null still fails when the call itself went
// wrong.
sp<I16> valueOf(const Cast& r) {
    EXPECT_TRUE(r.isOk()) << r.description();
    // The value is read only behind isOk, because taking it out of a failed Return aborts the
    // process.
    return r.isOk() ? static_cast<sp<I16>>(r) : nullptr;
}

TEST(CastTest, NullConvertsToNullWithAGoodStatus) {
    std::vector<ParentKind> kinds = guardedKinds();
    // The two empty functions would throw if called, so this row is usable only where castNull
    // alone is run, as in the loop below.
    kinds.push_back(ParentKind{"1.6", nullptr, nullptr, [](bool e) { return I16::castFrom(sp<I16>(), e); }});
    for (const ParentKind& k : kinds) {
        for (bool emitError : {false, true}) {
            SCOPED_TRACE(::testing::Message() << k.name << " emitError=" << emitError);
            EXPECT_EQ(valueOf(k.castNull(emitError)), nullptr);
        }
    }
}

// The 1.6 overload asks nobody: not even a proxy's remote side.
TEST(CastTest, VersionSixHandleIsReturnedAsItIs) {
    sp<FakeRemoteBinder> remote = new FakeRemoteBinder;
    sp<I16> proxy = new V1_6::BpHwHwCameraResourceService(remote);
    sp<I16> local = new TestService16;
    for (bool emitError : {false, true}) {
        // sp compares the raw pointers, so equality here means the very same object and not merely
        // an equivalent proxy.
        EXPECT_EQ(valueOf(I16::castFrom(proxy, emitError)), proxy);
        EXPECT_EQ(valueOf(I16::castFrom(local, emitError)), local);
    }
    // Counted after both rounds, so it covers the quiet and the error-emitting form of the
    // conversion.
    EXPECT_EQ(remote->transactionCount(), 0u);
}

TEST(CastTest, InProcessImplementationConvertsToItself) {
    sp<TestService16> object = new TestService16;
    for (const ParentKind& k : guardedKinds()) {
        SCOPED_TRACE(k.name);
        // Both sides are I16 pointers to one object, so a conversion that wrapped the local object
        // in a proxy would give a different address and fail.
        EXPECT_EQ(valueOf(k.castLocal(object, false)).get(), static_cast<I16*>(object.get()));
    }
}

TEST(CastTest, InProcessObjectOfAnOlderVersionConvertsToNull) {
    sp<TestService15> older = new TestService15;
    // Not being a 1.6 object is an answer and not an error: even with emitError set the status
    // must be good, which valueOf checks, and the handle null. The nearest parent type and the
    // most distant one are tried.
    EXPECT_EQ(valueOf(I16::castFrom(sp<V1_5::IHwCameraResourceService>(older), true)), nullptr);
    EXPECT_EQ(valueOf(I16::castFrom(sp<IBase>(older), true)), nullptr);
}

// A remote object that implements 1.6, reached through a handle of any older
// version: a new 1.6 proxy on the same binder each time, never the parent.
TEST(CastTest, RemoteVersionSixObjectGivesANewProxyOnTheSameBinderEachTime) {
    sp<TestService16> service = new TestService16;
    sp<IBinder> stub = ::android::hardware::getOrCreateCachedBinder(service.get());
    ASSERT_NE(stub, nullptr);
    // All seven kinds share this one binder, and the checks on asBinder below compare against it.
    sp<CopyingBinder> wire = new CopyingBinder(stub);

    for (const ParentKind& k : guardedKinds()) {
        SCOPED_TRACE(k.name);
        sp<IBase> parent;
        sp<I16> first = valueOf(k.castRemote(wire, false, &parent));
        sp<I16> second = valueOf(k.castRemote(wire, false, &parent));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Both handles are still held here, so their addresses must differ if two proxies were
        // made. It also means that pointer equality cannot tell callers whether two converted
        // handles lead to the same service.
        EXPECT_NE(first, second);
        EXPECT_NE(static_cast<IBase*>(first.get()), parent.get());
        for (const sp<I16>& p : {first, second}) {
            auto* proxy = dynamic_cast<V1_6::BpHwHwCameraResourceService*>(p.get());
            ASSERT_NE(proxy, nullptr);
            EXPECT_TRUE(proxy->isRemote());
            EXPECT_EQ(IInterface::asBinder(proxy), wire);
        }
        // The new handle speaks 1.6 with the same service.
        Return<sp<IHwDceService>> dce = first->getDceService();
        EXPECT_TRUE(dce.isOk()) << dce.description();
    }
}

TEST(CastTest, RemoteObjectOfVersionFiveOnlyConvertsToNull) {
    sp<TestService15> service = new TestService15;
    // The stub is built directly for 1.5, so the chain it reports ends there, and the check must
    // turn down 1.6 for each parent type.
    sp<IBinder> stub = new V1_5::BnHwHwCameraResourceService(service);
    sp<CopyingBinder> wire = new CopyingBinder(stub);
    for (const ParentKind& k : guardedKinds()) {
        SCOPED_TRACE(k.name);
        for (bool emitError : {false, true}) {
            // The wire is shared by all rounds and its count keeps growing, so each round measures
            // from its own starting value.
            const size_t before = wire->transactionCount();
            sp<IBase> parent;
            EXPECT_EQ(valueOf(k.castRemote(wire, emitError, &parent)), nullptr);
            // Exactly one transaction: none would mean the answer was guessed or remembered, two
            // would mean a needless second round trip.
            EXPECT_EQ(wire->transactionCount(), before + 1) << "the remote chain was asked once";
            EXPECT_EQ(wire->lastCode(), ::android::hidl::base::V1_0::kInterfaceChainTransaction);
        }
    }
}

// When the chain cannot be had, only the emit-error flag lets the failure
// through, exactly as the platform check reported it.
TEST(CastTest, FailedCheckIsReportedOnlyWithTheEmitErrorFlag) {
    struct Failure {
        const char* name;
        FakeRemoteBinder::Handler handler;
    };
    // The two rows fail at different levels. In the first the transaction itself returns an error
    // and no reply is written; in the second the transaction succeeds and the exception travels
    // inside the reply.
    const Failure failures[] = {
            {"dead remote", [](uint32_t, const Parcel&, Parcel*, uint32_t) { return DEAD_OBJECT; }},
            {"exception from the remote",
             [](uint32_t, const Parcel&, Parcel* reply, uint32_t) {
                 return ::android::hardware::writeToParcel(
                         Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "chain unavailable"), reply);
             }},
    };
    for (const Failure& f : failures) {
        for (const ParentKind& k : guardedKinds()) {
            SCOPED_TRACE(::testing::Message() << f.name << ", " << k.name);
            sp<FakeRemoteBinder> remote = new FakeRemoteBinder(f.handler);
            sp<IBase> parent;

            // The flag reaches the platform check unchanged: only with it set
            // does the check name the failure on stderr.
            ::testing::internal::CaptureStderr();
            Cast quiet = k.castRemote(remote, false, &parent);
            // gtest allows one stderr capture at a time, so this one must be collected before the
            // next is started.
            const std::string quietLog = ::testing::internal::GetCapturedStderr();
            // Without the flag a failed check looks just like a negative answer: good status and
            // null handle. A caller that must tell a dead service from an older one has to set the
            // flag.
            EXPECT_EQ(valueOf(quiet), nullptr);
            EXPECT_EQ(quietLog.find("canCastInterface"), std::string::npos) << quietLog;

            ::testing::internal::CaptureStderr();
            Cast loud = k.castRemote(remote, true, &parent);
            const std::string loudLog = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(loudLog.find("canCastInterface"), std::string::npos) << loudLog;
            Return<bool> check = ::android::hardware::details::canCastInterface(parent.get(), I16::descriptor, false);
            ASSERT_FALSE(check.isOk());
            // The platform's own report about the same parent is the yardstick, so no expected
            // codes are spelled out here. This works because both handlers answer alike however
            // often they are asked.
            const Status& expected = check.getStatus();
            ASSERT_FALSE(loud.isOk());
            const Status& got = loud.getStatus();
            // All three parts are compared because each failure shows in a different one: the dead
            // remote in the transaction error, the remote exception in its code and message.
            EXPECT_EQ(got.exceptionCode(), expected.exceptionCode());
            EXPECT_EQ(got.transactionError(), expected.transactionError());
            EXPECT_EQ(got.exceptionMessage(), expected.exceptionMessage());
        }
    }
}

}  // namespace
