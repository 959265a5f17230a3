// The product's behaviours over every road a call can take, one suite run
// once per road (the test names end in the road):
//
//   passthrough       the passthrough wrapper, made by the constructor the
//                     library registered, around an implementation here
//   inProcessBinder   a proxy on the stub of an implementation here: real
//                     marshalling, no transport
//   childProcess      a proxy from getService on a service process found
//                     through a real service manager
//
// The implementation is the same on every road (TestCameraService), so
// every answer is the same; only what a road itself decides (remoteness,
// the binder's view of death links) differs, and the road says so.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/CallDeadline.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlPassthroughSupport.h>
#include <utils/UniqueFd.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>

#include "TestCameraService.h"
#include "TransportHarness.h"

namespace camres::roads_test {
namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using namespace ::camres::transport_test;
namespace camres_ns = ::vendor::tavro::hardware::camera::camResource;
namespace dce = camres_ns::dceService::V1_0;
namespace orb = camres_ns::orbService::V1_0;
namespace matcher = camres_ns::matcherService::V1_0;
namespace algo = camres_ns::algoService::V1_0;
using V1_6::IHwCameraResourceService;

// The instance served on every road; getCopybitDefaultOutFormat answers
// its length.
constexpr char kInstance[] = "road";

enum class Kind { kPassthrough, kInProcessBinder, kChildProcess };

// What a road decides by itself.
struct Road {
    const char* name;
    Kind kind;
    bool remote;          // isRemote() of the handle
    bool linkAccepted;    // linkToDeath of a recipient
    bool unlinkAccepted;  // unlinkToDeath of that recipient
    bool unlinkUnknown;   // unlinkToDeath of a recipient never linked
    bool canDie;          // the service can be killed under the handle
};

// - passthrough: the implementation's own base methods answer; an object of
//   this process never dies, so it accepts every non-null recipient.
// - inProcessBinder: the proxy keeps its adapters, but a local binder takes
//   no death links, so both calls are refused.
// - childProcess: the remote binder takes the link and undoes it; a
//   recipient never linked has no adapter to remove.
const Road kRoads[] = {
        {"passthrough", Kind::kPassthrough, false, true, true, true, false},
        {"inProcessBinder", Kind::kInProcessBinder, true, false, false, false, false},
        {"childProcess", Kind::kChildProcess, true, true, true, false, true},
};

std::vector<Road> dyingRoads() {
    std::vector<Road> roads;
    std::copy_if(std::begin(kRoads), std::end(kRoads), std::back_inserter(roads),
                 [](const Road& r) { return r.canDie; });
    return roads;
}

// Records the death notices it gets, for a test to wait on.
class CookieRecipient : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>& /*who*/) override {
        std::lock_guard<std::mutex> guard(lock);
        cookies.push_back(cookie);
        changed.notify_all();
    }
    // The cookies once `n` notices came, or what came by the deadline.
    std::vector<uint64_t> waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, kDeadline, [&] { return cookies.size() >= n; });
        return cookies;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> cookies;
};

std::vector<std::string> chainOf(const sp<IBase>& object) {
    std::vector<std::string> chain;
    Return<void> ret = object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& d : c) chain.emplace_back(d.c_str());
    });
    return ret.isOk() ? chain : std::vector<std::string>{"<failed>"};
}

std::string descriptorOf(const sp<IBase>& object) {
    std::string descriptor = "<failed>";
    Return<void> ret = object->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.c_str(); });
    return ret.isOk() ? descriptor : "<failed>";
}

const std::vector<std::string>& chainOf16() {
    static const std::vector<std::string> chain = {V1_6::IHwCameraResourceService::descriptor,
                                                   camres_ns::V1_5::IHwCameraResourceService::descriptor,
                                                   camres_ns::V1_4::IHwCameraResourceService::descriptor,
                                                   camres_ns::V1_3::IHwCameraResourceService::descriptor,
                                                   camres_ns::V1_2::IHwCameraResourceService::descriptor,
                                                   camres_ns::V1_1::IHwCameraResourceService::descriptor,
                                                   V1_0::IHwCameraResourceService::descriptor,
                                                   IBase::descriptor};
    return chain;
}

// A client object handed to connect(): any interface whose library is loaded.
struct ClientObject : public dce::IHwDceService {};

// What stands for an object: its remote binder for a proxy, the object
// itself otherwise.
const void* identityOf(const sp<IBase>& object) {
    if (!object->isRemote()) return object.get();
    return ::android::hardware::getOrCreateCachedBinder(object.get()).get();
}

class ProductRoadTest : public ::testing::TestWithParam<Road> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(testRuntimeDir().empty());
        switch (GetParam().kind) {
            case Kind::kPassthrough: {
                sp<IHwCameraResourceService> impl = new TestCameraService(kInstance);
                service = ::android::hardware::details::wrapPassthrough(impl);
                ASSERT_NE(dynamic_cast<V1_6::BsHwCameraResourceService*>(service.get()), nullptr)
                        << "the registered passthrough constructor makes the wrapper";
                break;
            }
            case Kind::kInProcessBinder: {
                sp<IHwCameraResourceService> impl = new TestCameraService(kInstance);
                sp<IBinder> stub = ::android::hardware::getOrCreateCachedBinder(impl.get());
                ASSERT_NE(stub, nullptr) << "the registered stub constructor makes the stub";
                ASSERT_NE(stub->localBinder(), nullptr);
                service = new V1_6::BpHwHwCameraResourceService(stub);
                break;
            }
            case Kind::kChildProcess: {
                manager = startManager();
                ASSERT_NE(manager, nullptr);
                server = Child::spawn(CAMRES_ROADS_CAMERA_PEER_PATH, {"serve", kInstance});
                ASSERT_NE(server, nullptr);
                ASSERT_TRUE(server->waitForLine("registered"));
                service = IHwCameraResourceService::getService(kInstance);
                ASSERT_NE(dynamic_cast<V1_6::BpHwHwCameraResourceService*>(service.get()), nullptr);
                break;
            }
        }
        ASSERT_NE(service, nullptr);
    }

    void TearDown() override {
        service.clear();
        server.reset();
        stopManager(manager);
    }

    sp<IHwCameraResourceService> service;
    std::unique_ptr<Child> manager;
    std::unique_ptr<Child> server;
};

TEST_P(ProductRoadTest, EveryInterfaceMethodRoundTrips) {
    EXPECT_EQ(service->isRemote(), GetParam().remote);

    EXPECT_TRUE(static_cast<bool>(service->isCopybitSupportedOutFormat(4)));
    EXPECT_FALSE(static_cast<bool>(service->isCopybitSupportedOutFormat(5)));
    EXPECT_EQ(static_cast<int32_t>(service->getCopybitDefaultOutFormat()), static_cast<int32_t>(sizeof(kInstance) - 1));
    EXPECT_EQ(static_cast<int32_t>(service->getCopybitOutUsage(11)), expectedUsage(11));

    V1_0::HwJpegEncoderConfig config;
    config.width = 640;
    config.height = 480;
    config.quality = 93;
    int encoded = 0;
    uint64_t outSize = 0;
    int32_t result = 0;
    ASSERT_TRUE(service->jpegencode(config,
                                    [&](uint64_t s, int32_t r) {
                                        ++encoded;
                                        outSize = s;
                                        result = r;
                                    })
                        .isOk());
    EXPECT_EQ(encoded, 1) << "the result callback runs once";
    EXPECT_EQ(outSize, 640u * 480u);
    EXPECT_EQ(result, 93);

    V1_0::HwCopybitParam copy;
    copy.srcWidth = 100;
    copy.dstHeight = 20;
    copy.transform = 3;
    EXPECT_EQ(static_cast<int32_t>(service->copybit(copy)), expectedCopybit(copy));
    EXPECT_EQ(static_cast<int32_t>(service->jpegOpenClient(12, 34)), expectedOpen(12, 34));
    EXPECT_EQ(static_cast<int32_t>(service->jpegCloseClient()), kCloseAnswer);

    // The service pings the client back during connect: on the remote roads
    // that is a call from the service into this process, on the passthrough
    // road a call on the client's own passthrough wrapper. A sub-service
    // object has both constructors registered, so every road can carry it.
    sp<IBase> client = new ClientObject();
    EXPECT_EQ(static_cast<int32_t>(service->connect(client, 5)), 6);
    EXPECT_EQ(static_cast<int32_t>(service->disconnect(client, 5)), 7);
    EXPECT_EQ(static_cast<int32_t>(service->connect(nullptr, 5)), -1) << "a null client arrives as null";

    EXPECT_TRUE(static_cast<bool>(service->offLineAlgoQueryCap("hdr")));
    EXPECT_FALSE(static_cast<bool>(service->offLineAlgoQueryCap("nope")));
    V1_2::HwOffLineAlgoParam algoParam;
    algoParam.width = 77;
    algoParam.algoName = "four";
    algoParam.params = hidl_vec<int32_t>{1, 2, 3};
    EXPECT_EQ(static_cast<int32_t>(service->offLineAlgoInit(algoParam)), 3);
    EXPECT_EQ(static_cast<int32_t>(service->offLineAlgoProcess(algoParam)), 77);
    EXPECT_EQ(static_cast<int32_t>(service->offLineAlgoDeinit(algoParam)), 4);
}

// The lines an implementation's process logs about a broken result callback
// promise (hidl/ResultCallback.h), in order.
bool isCallbackFault(const std::string& line) { return line.find("its result callback") != std::string::npos; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A result callback runs exactly once: an implementation that returns without
// calling it fails the call with the same status on every road, one that
// calls it again has only its first results delivered; each fault is one log
// line of the implementation's process naming the method and the process.
TEST_P(ProductRoadTest, AResultCallbackThatDoesNotRunOnceIsTheSameFaultOnEveryRoad) {
    // On the child road the service's log must be read: one of our own, whose
    // stderr comes on its output pipe.
    std::unique_ptr<Child> logged;
    pid_t implPid = getpid();
    if (GetParam().kind == Kind::kChildProcess) {
        logged = Child::spawn("/bin/sh", {"-c", "exec \"$0\" serve road-logged 2>&1", CAMRES_ROADS_CAMERA_PEER_PATH});
        ASSERT_NE(logged, nullptr);
        ASSERT_TRUE(logged->waitForLine("registered"));
        service = IHwCameraResourceService::getService("road-logged");
        ASSERT_NE(service, nullptr);
        implPid = logged->pid();
    }
    struct Case {
        uint64_t times;  // the implementation calls back this often
        bool ok;
        const char* fault;  // the log line's words, or null for none
    };
    // The last case's line ends the child's log we read: every line before it
    // is in by then, so an extra line of any case would be seen.
    const Case cases[] = {
            {1, true, nullptr},
            {0, false, "returned without calling its result callback"},
            {3, true, "called its result callback more than once"},
            {2, true, "called its result callback more than once"},
            {0, false, "returned without calling its result callback"},
    };
    std::vector<std::string> wanted;
    for (const Case& c : cases) {
        if (c.fault != nullptr) wanted.push_back(c.fault);
    }
    const std::string notCalled = "IHwCameraResourceService::jpegencode returned without calling its result callback";

    if (logged == nullptr) ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "calling back " << c.times << " times");
        V1_0::HwJpegEncoderConfig config;
        config.width = 10;
        config.height = 20;
        config.quality = 7;
        config.inputBufferId = kCallbackTimes + c.times;
        std::vector<uint64_t> sizes;
        Return<void> ret = service->jpegencode(config, [&](uint64_t size, int32_t result) {
            EXPECT_EQ(result, 7);
            sizes.push_back(size);
        });
        ASSERT_EQ(ret.isOk(), c.ok) << ret.description();
        if (c.ok) {
            EXPECT_EQ(sizes, std::vector<uint64_t>{200}) << "the first results, once";
        } else {
            EXPECT_TRUE(sizes.empty());
            EXPECT_EQ(ret.getStatus().exceptionCode(), ::android::hardware::Status::EX_ILLEGAL_STATE);
            EXPECT_EQ(ret.getStatus().exceptionMessage(), notCalled);
            EXPECT_FALSE(ret.isDeadObject());
        }
    }

    std::vector<std::string> faults;
    if (logged == nullptr) {
        for (const std::string& line : linesOf(::testing::internal::GetCapturedStderr())) {
            if (isCallbackFault(line)) faults.push_back(line);
        }
    } else {
        std::string line;
        while (faults.size() < wanted.size() && logged->readLine(&line)) {
            if (isCallbackFault(line)) faults.push_back(line);
        }
    }
    ASSERT_EQ(faults.size(), wanted.size()) << ::testing::PrintToString(faults);
    for (size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i]);
        EXPECT_NE(faults[i].find(wanted[i]), std::string::npos);
        EXPECT_NE(faults[i].find("IHwCameraResourceService::jpegencode of vendor.tavro.hardware.camera.camResource@1."),
                  std::string::npos)
                << "names the interface and the method";
        EXPECT_NE(faults[i].find(" in pid " + std::to_string(implPid) + " "), std::string::npos)
                << "names the implementation's process";
    }
    // The service goes on as before.
    EXPECT_EQ(static_cast<int32_t>(service->jpegCloseClient()), kCloseAnswer);
}

TEST_P(ProductRoadTest, EverySubServiceComesBackAsAHandleThatAnswersForItself) {
    sp<dce::IHwDceService> dceService = service->getDceService();
    sp<orb::IHwORBService> orbService = service->getORBService();
    sp<matcher::IHwMatcherService> matcherService = service->getMatcherService();
    sp<algo::IAlgoService> algoService = service->createAlgoService();
    const struct {
        const char* name;
        sp<IBase> handle;
        const char* descriptor;
    } subs[] = {
            {"getDceService", dceService, dce::IHwDceService::descriptor},
            {"getORBService", orbService, orb::IHwORBService::descriptor},
            {"getMatcherService", matcherService, matcher::IHwMatcherService::descriptor},
            {"createAlgoService", algoService, algo::IAlgoService::descriptor},
    };
    for (const auto& sub : subs) {
        SCOPED_TRACE(sub.name);
        ASSERT_NE(sub.handle, nullptr);
        EXPECT_TRUE(sub.handle->ping().isOk());
        EXPECT_EQ(chainOf(sub.handle), (std::vector<std::string>{sub.descriptor, IBase::descriptor}));
    }
}

TEST_P(ProductRoadTest, BaseQueriesAreAnsweredByTheImplementation) {
    EXPECT_EQ(chainOf(service), chainOf16());
    EXPECT_EQ(descriptorOf(service), V1_6::IHwCameraResourceService::descriptor);

    hidl_vec<hidl_array<uint8_t, 32>> hashes;
    ASSERT_TRUE(service->getHashChain([&](const auto& h) { hashes = h; }).isOk());
    ASSERT_EQ(hashes.size(), 8u) << "one digest per interface of the chain";
    EXPECT_NE(hashes[0], hashes[1]) << "1.6 has its own definition digest";

    int infos = 0;
    DebugInfo info{};
    ASSERT_TRUE(service->getDebugInfo([&](const DebugInfo& i) {
                           ++infos;
                           info = i;
                       })
                        .isOk());
    EXPECT_EQ(infos, 1);
    EXPECT_EQ(info.pid, -1) << "the implementation's default answer, not the road's";
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

    EXPECT_TRUE(service->ping().isOk());
    EXPECT_TRUE(service->setHALInstrumentation().isOk());
    EXPECT_TRUE(service->notifySyspropsChanged().isOk());

    // debug writes through the descriptor it is handed, whichever road
    // carried that descriptor.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::android::UniqueFd readEnd(fds[0]);
    ::android::UniqueFd writeEnd(fds[1]);
    native_handle_t* handle = native_handle_create(1, 0);
    ASSERT_NE(handle, nullptr);
    handle->data[0] = writeEnd.get();
    Return<void> debugged = service->debug(hidl_handle(handle), hidl_vec<hidl_string>{"a", "b"});
    native_handle_delete(handle);  // the descriptor stays with writeEnd
    ASSERT_TRUE(debugged.isOk());
    writeEnd.reset();
    pollfd p{readEnd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kDeadline.count())), 1);
    char text[32] = {};
    EXPECT_GT(read(readEnd.get(), text, sizeof(text) - 1), 0);
    EXPECT_STREQ(text, "debug:a,b\n");
}

TEST_P(ProductRoadTest, DeathLinksAreAnsweredAsTheRoadDecides) {
    const Road& road = GetParam();
    sp<CookieRecipient> linked = new CookieRecipient();
    sp<CookieRecipient> never = new CookieRecipient();

    Return<bool> link = service->linkToDeath(linked, 7);
    ASSERT_TRUE(link.isOk()) << "a refused link is a value, not a failed call";
    EXPECT_EQ(static_cast<bool>(link), road.linkAccepted);

    Return<bool> unknown = service->unlinkToDeath(never);
    ASSERT_TRUE(unknown.isOk());
    EXPECT_EQ(static_cast<bool>(unknown), road.unlinkUnknown);

    Return<bool> unlink = service->unlinkToDeath(linked);
    ASSERT_TRUE(unlink.isOk());
    EXPECT_EQ(static_cast<bool>(unlink), road.unlinkAccepted);
}

TEST_P(ProductRoadTest, CastingKeepsTheServiceAndRefusesOtherInterfaces) {
    // Down from every view of the same object back to 1.6.
    sp<IBase> asBase = service;
    sp<V1_0::IHwCameraResourceService> asV10 = service;
    for (const sp<IBase>& from : {asBase, sp<IBase>(asV10)}) {
        Return<sp<IHwCameraResourceService>> cast = IHwCameraResourceService::castFrom(from);
        ASSERT_TRUE(cast.isOk());
        sp<IHwCameraResourceService> again = cast;
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->isRemote(), GetParam().remote);
        EXPECT_EQ(identityOf(again), identityOf(service)) << "the cast stands for the same object";
        EXPECT_EQ(static_cast<int32_t>(again->getCopybitOutUsage(2)), expectedUsage(2));
    }
    // Not a sub-service: a null handle with a good status.
    Return<sp<dce::IHwDceService>> other = dce::IHwDceService::castFrom(asBase);
    ASSERT_TRUE(other.isOk());
    EXPECT_EQ(static_cast<sp<dce::IHwDceService>>(other), nullptr);
}

// Only a service in another process can die, so this suite runs on the
// roads that reach one.
class DyingRoadTest : public ProductRoadTest {};

TEST_P(DyingRoadTest, DeathOfTheServiceReachesEachLinkedRecipientAndFailsLaterCalls) {
    sp<CookieRecipient> first = new CookieRecipient();
    sp<CookieRecipient> second = new CookieRecipient();
    ASSERT_TRUE(static_cast<bool>(service->linkToDeath(first, 11)));
    ASSERT_TRUE(static_cast<bool>(service->linkToDeath(second, 22)));
    ASSERT_TRUE(static_cast<bool>(service->linkToDeath(first, 33)));

    server->kill9();
    EXPECT_EQ(second->waitFor(1), (std::vector<uint64_t>{22}));
    std::vector<uint64_t> cookies = first->waitFor(2);
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, (std::vector<uint64_t>{11, 33})) << "one notice per link, each with its cookie";
    EXPECT_TRUE(service->jpegCloseClient().isDeadObject());
    EXPECT_TRUE(service->getDceService().isDeadObject());
}

// A client that bounds its calls (hidl/CallDeadline.h) gets a transport
// error from a service that stopped answering, not a death, and no results;
// once the service runs again each call gets its own answer.
TEST_P(DyingRoadTest, ABoundedCallToAStoppedServiceFailsAsATransportErrorAndTheNextCallsAreAnswered) {
    ASSERT_TRUE(server->stop());
    {
        ::android::hardware::details::ScopedCallDeadline deadline(std::chrono::milliseconds(300));
        Return<int32_t> closed = service->jpegCloseClient();
        ASSERT_FALSE(closed.isOk());
        EXPECT_EQ(closed.getStatus().exceptionCode(), ::android::hardware::Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(closed.getStatus().transactionError(), ::android::TIMED_OUT);
        EXPECT_FALSE(closed.isDeadObject());
        V1_0::HwJpegEncoderConfig config;
        config.width = 3;
        config.height = 4;
        int results = 0;
        Return<void> encoded = service->jpegencode(config, [&](uint64_t, int32_t) { ++results; });
        EXPECT_EQ(encoded.getStatus().transactionError(), ::android::TIMED_OUT);
        EXPECT_EQ(results, 0);
    }
    ASSERT_TRUE(server->resume());
    EXPECT_EQ(static_cast<int32_t>(service->getCopybitOutUsage(7)), expectedUsage(7));
    V1_0::HwJpegEncoderConfig config;
    config.width = 5;
    config.height = 6;
    config.quality = 9;
    uint64_t outSize = 0;
    ASSERT_TRUE(service->jpegencode(config, [&](uint64_t s, int32_t) { outSize = s; }).isOk());
    EXPECT_EQ(outSize, 30u);
    EXPECT_EQ(static_cast<int32_t>(service->jpegCloseClient()), kCloseAnswer);
}

std::string roadName(const ::testing::TestParamInfo<Road>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Roads, ProductRoadTest, ::testing::ValuesIn(kRoads), roadName);
INSTANTIATE_TEST_SUITE_P(Roads, DyingRoadTest, ::testing::ValuesIn(dyingRoads()), roadName);

}  // namespace
}  // namespace camres::roads_test
