// The four sub-service getters of the passthrough wrapper: what handle the
// caller gets back for a null, remote, in-process and unwrappable handle.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <hidl/Static.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/BsAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BsHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/BsHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/BsHwORBService.h>

#include "FakeCameraResourceService.h"
#include "TraceRecorder.h"

namespace camres::testing {
namespace {

using ::android::hardware::details::getBsConstructorMap;
using camres16::BsHwCameraResourceService;
namespace subservice = ::vendor::tavro::hardware::camera::camResource;

// Drives the four getters of a BsHwCameraResourceService that wraps a fake implementation. For
// each getter a GetterCase hides the concrete types behind IBase: `give` plants a result in the
// fake, `call` runs the getter, and `wrapped` looks inside the handle that came back. The main
// test goes through 2 trace masks, 4 getters and 5 kinds of result, 40 rounds on one shared fake,
// so `give` sets afresh whatever the previous round left behind. The unwrappable kind takes an
// entry out of the process-wide constructor map and must put it back, because later rounds wrap
// through the same entry.
constexpr uint64_t kHal = 0x800;
constexpr int32_t kTransactionFailed = -129;

// kInProcess and kUnwrappable use the same sort of object; they differ only in whether the
// interface's constructor is in the map during the call. kFailedCall plants no object, just a
// status.
enum class HandleKind { kNull, kRemote, kInProcess, kUnwrappable, kFailedCall };

struct KindCase {
    const char* name;
    HandleKind kind;
};
constexpr KindCase kKinds[] = {
        {"null handle", HandleKind::kNull},
        {"remote handle", HandleKind::kRemote},
        {"in-process handle", HandleKind::kInProcess},
        {"unwrappable handle", HandleKind::kUnwrappable},
        {"failed implementation call", HandleKind::kFailedCall},
};

// One getter, seen through IBase so that one loop serves all four types.
struct GetterCase {
    // Must be the name under which the fake counts the call, just as traceName must match the name
    // of the trace section exactly.
    const char* method;
    const char* traceName;
    std::string descriptor;  // of the sub-service interface
    // Makes the fake return a new object of `kind` (null for kNull).
    std::function<sp<IBase>(FakeCameraResourceService&, HandleKind)> give;
    // Calls the getter: the caller's status and handle.
    std::function<std::pair<Status, sp<IBase>>(BsHwCameraResourceService&)> call;
    // The object that `handle` wraps when it is that type's passthrough
    // wrapper, else null.
    std::function<sp<IBase>(const sp<IBase>& handle)> wrapped;
};

// `I` is the sub-service interface and `Bs` its passthrough wrapper. `field` selects the slot in
// the fake and `getter` the method under test. The lambdas capture these member pointers by value,
// so the finished case needs no live object until it is used.
template <typename I, typename Bs>
GetterCase getterCase(const char* method, const char* traceName, sp<I> FakeCameraResourceService::*field,
                      Return<sp<I>> (BsHwCameraResourceService::*getter)()) {
    return GetterCase{
            method,
            traceName,
            I::descriptor,
            [field](FakeCameraResourceService& f, HandleKind kind) -> sp<IBase> {
                // Stays null for kNull and also for kFailedCall.
                sp<I> handle;
                if (kind == HandleKind::kRemote) handle = new RemoteSubService<I>;
                if (kind == HandleKind::kInProcess || kind == HandleKind::kUnwrappable) handle = new LocalSubService<I>;
                f.*field = handle;
                // Assigned for every kind, not just the failing one. kFailedCall is last in
                // kKinds, so the null round of the next getter relies on this to switch the flag
                // off again.
                f.returnStatusOnly = kind == HandleKind::kFailedCall;
                f.valueStatus = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "no sub-service now");
                return handle;
            },
            [getter](BsHwCameraResourceService& w) {
                Return<sp<I>> r = (w.*getter)();
                Status status = r.getStatus();
                // withDefault turns a failed call into a null handle, so one code path can report
                // status and handle for all kinds.
                sp<I> handle = r.withDefault(nullptr);
                return std::make_pair(status, sp<IBase>(handle));
            },
            [](const sp<IBase>& handle) -> sp<IBase> {
                // dynamic_cast gives null for a null handle as well as for an object of another
                // type, so neither needs a check of its own.
                auto* bs = dynamic_cast<Bs*>(handle.get());
                return bs != nullptr ? sp<IBase>(bs->getImpl()) : nullptr;
            },
    };
}

const std::vector<GetterCase>& getterCases() {
    // Built on the first call from a running test, so the descriptors of the other libraries are
    // read after static initialisation and not during it.
    static const std::vector<GetterCase> cases = {
            getterCase<IHwORBService, subservice::orbService::V1_0::BsHwORBService>(
                    "getORBService", "HIDL::IHwCameraResourceService::getORBService::passthrough",
                    &FakeCameraResourceService::orb, &BsHwCameraResourceService::getORBService),
            getterCase<IHwMatcherService, subservice::matcherService::V1_0::BsHwMatcherService>(
                    "getMatcherService", "HIDL::IHwCameraResourceService::getMatcherService::passthrough",
                    &FakeCameraResourceService::matcher, &BsHwCameraResourceService::getMatcherService),
            getterCase<IAlgoService, subservice::algoService::V1_0::BsAlgoService>(
                    "createAlgoService", "HIDL::IHwCameraResourceService::createAlgoService::passthrough",
                    &FakeCameraResourceService::algo, &BsHwCameraResourceService::createAlgoService),
            getterCase<IHwDceService, subservice::dceService::V1_0::BsHwDceService>(
                    "getDceService", "HIDL::IHwCameraResourceService::getDceService::passthrough",
                    &FakeCameraResourceService::dce, &BsHwCameraResourceService::getDceService),
    };
    return cases;
}

// Takes the passthrough constructor of one interface out of the map for the
// scope, so that its in-process objects cannot be wrapped.
class PassthroughConstructorRemoved {
  public:
    explicit PassthroughConstructorRemoved(std::string descriptor)
        : descriptorKey(std::move(descriptor)), saved(getBsConstructorMap().get(descriptorKey)) {
        // Runs after `saved` has been filled by the initialiser list; erasing first would lose the
        // constructor.
        getBsConstructorMap().erase(descriptorKey);
    }
    // A copy would restore the entry when it is destroyed, while the original scope still counts
    // on its absence.
    PassthroughConstructorRemoved(const PassthroughConstructorRemoved&) = delete;
    PassthroughConstructorRemoved& operator=(const PassthroughConstructorRemoved&) = delete;
    ~PassthroughConstructorRemoved() {
        // An interface that had no constructor to begin with gets none, so the map ends as it was
        // found.
        if (saved) getBsConstructorMap().set(std::string(descriptorKey), std::move(saved));
    }
    bool hadOne() const { return static_cast<bool>(saved); }

  private:
    // Must stay declared before `saved`: members are initialised in this order, and the lookup for
    // `saved` reads this key after the parameter has been moved from.
    std::string descriptorKey;
    std::function<sp<IBase>(void*)> saved;
};

class PassthroughHandoffTest : public ::testing::Test {
  protected:
    TraceRecorder trace{0};
    // Declared before the wrapper, whose initialiser uses it.
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService;
    sp<BsHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
};

TEST_F(PassthroughHandoffTest, SubServiceLibrariesRegisteredTheirPassthroughConstructors) {
    // The main test rests on this. Without a registered constructor, an in-process object would
    // behave like an unwrappable one.
    for (const GetterCase& g : getterCases()) {
        SCOPED_TRACE(g.descriptor);
        EXPECT_TRUE(getBsConstructorMap().contains(g.descriptor));
    }
}

TEST_F(PassthroughHandoffTest, EachGetterHandsBackEachKindOfHandle) {
    for (uint64_t tags : {kHal, uint64_t{0}}) {
        trace.setTags(tags);
        for (const GetterCase& g : getterCases()) {
            for (const KindCase& k : kKinds) {
                SCOPED_TRACE(std::string(g.method) + ", " + k.name + (tags ? ", traced" : ", untraced"));
                // Trace and call log are emptied each round, so the expected counts below (1 call,
                // 2 events) apply to a single getter call.
                trace.clear();
                fake->clearCalls();
                sp<IBase> given = g.give(*fake, k.kind);
                // Covers the references held by `given` and by the fake's field. It is compared
                // again once the returned handle is gone.
                const int32_t countBefore = given ? given->getStrongCount() : 0;
                // Optional, so that the entry is missing in the unwrappable rounds only. If the
                // check on hadOne ends the test early, the destructor still puts it back.
                std::optional<PassthroughConstructorRemoved> removed;
                if (k.kind == HandleKind::kUnwrappable) {
                    removed.emplace(g.descriptor);
                    // Proves that the removal took something away; otherwise the failure expected
                    // below would say nothing about this step.
                    ASSERT_TRUE(removed->hadOne());
                }
                std::pair<Status, sp<IBase>> result = g.call(*wrapper);
                // Restored straight after the call, before any check can leave the test.
                removed.reset();
                const Status& status = result.first;
                const sp<IBase>& handle = result.second;

                EXPECT_EQ(fake->callCount(g.method), 1);
                switch (k.kind) {
                    case HandleKind::kNull:
                        EXPECT_TRUE(status.isOk()) << status.description();
                        EXPECT_EQ(handle, nullptr);
                        break;
                    case HandleKind::kRemote:
                        EXPECT_TRUE(status.isOk()) << status.description();
                        // A remote handle is passed on as the same object, without a wrapper
                        // around it.
                        EXPECT_EQ(handle.get(), given.get());
                        break;
                    case HandleKind::kInProcess:
                        EXPECT_TRUE(status.isOk()) << status.description();
                        // Fatal, because the checks that follow dereference the handle.
                        ASSERT_NE(handle, nullptr);
                        // The caller gets a different, still local object, and unwrapping it must
                        // lead back to exactly the object that was planted.
                        EXPECT_NE(handle.get(), given.get());
                        EXPECT_FALSE(handle->isRemote());
                        EXPECT_EQ(g.wrapped(handle), given);
                        break;
                    case HandleKind::kUnwrappable:
                        // The implementation itself succeeded here, as the call count of 1 shows.
                        // The caller must still get an error and a null handle, not the bare
                        // object.
                        EXPECT_EQ(status.exceptionCode(), kTransactionFailed);
                        EXPECT_EQ(status.exceptionMessage(), "Cannot wrap passthrough interface.");
                        EXPECT_EQ(handle, nullptr);
                        break;
                    case HandleKind::kFailedCall:
                        // Not turned into a success by the fresh ok status.
                        EXPECT_EQ(status.exceptionCode(), Status::EX_ILLEGAL_STATE);
                        EXPECT_EQ(status.exceptionMessage(), "no sub-service now");
                        EXPECT_EQ(handle, nullptr);
                        break;
                }
                if (status.isOk()) {
                    EXPECT_EQ(status.transactionError(), 0);
                    EXPECT_EQ(status.exceptionMessage(), "");
                }
                // Has to come before the count. In the remote case this handle is itself a
                // reference to `given`, and in the in-process case its wrapper holds one. `handle`
                // refers to the same variable, so it is null from here on.
                result.second = nullptr;
                // The getter keeps no reference of its own on any path.
                if (given) {
                    EXPECT_EQ(given->getStrongCount(), countBefore);
                }

                std::vector<TraceEvent> events = trace.events();
                if (tags == 0) {
                    EXPECT_TRUE(events.empty());
                } else {
                    // The section must be closed on the failing paths too, so every kind gives one
                    // begin and one end, both on the calling thread.
                    EXPECT_EQ(trace.begins(g.traceName), 1u);
                    EXPECT_EQ(trace.ends(), 1u);
                    EXPECT_EQ(events.size(), 2u);
                    for (const TraceEvent& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
                }
            }
        }
    }
    // The last round was a kFailedCall one, which leaves this flag set.
    fake->returnStatusOnly = false;
    fake->orb = nullptr;
    fake->matcher = nullptr;
    fake->algo = nullptr;
    fake->dce = nullptr;
}

// Every call wraps anew, and once wrapped the sub-service lives exactly as
// long as the wrappers hold it.
TEST_F(PassthroughHandoffTest, EachCallMakesItsOwnWrapperThatKeepsTheSubServiceAlive) {
    sp<LocalSubService<IHwDceService>> dce = new LocalSubService<IHwDceService>;
    // The event is shared with the object, so it can still be asked after the object is gone.
    std::shared_ptr<Event> dceDestroyed = dce->destroyed;
    fake->dce = dce;
    sp<IHwDceService> first = wrapper->getDceService().withDefault(nullptr);
    sp<IHwDceService> second = wrapper->getDceService().withDefault(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());

    // With the fake's and the test's own references dropped, only the two wrappers keep the
    // sub-service alive.
    fake->dce = nullptr;
    dce = nullptr;
    first = nullptr;
    // `second` still holds it. Releasing that wrapper too must destroy it at once, which is why
    // the last check does not wait.
    EXPECT_FALSE(dceDestroyed->isSet());
    second = nullptr;
    EXPECT_TRUE(dceDestroyed->isSet());
}

}  // namespace
}  // namespace camres::testing
