// Version 1.6 across real processes: a service process registers a test
// implementation with registerAsService, this process finds it with
// getService and calls it through the real proxy, stub and transport.

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>

#include "TestCameraService.h"
#include "TestService.h"
#include "NotificationRecorder.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;
using V1_6::IHwCameraResourceService;
namespace camres_ns = ::vendor::tavro::hardware::camera::camResource;
namespace dce = camres_ns::dceService::V1_0;

using Recorder = NotificationRecorder;

// Cases here run in three steps: start the manager, start a peer process that serves a named
// instance, then look that name up from this process. Only the passthrough cases and the one for a
// failed registration leave the manager out. Steering goes through environment variables, which
// belong to the whole test process and not to one case, so the fixture clears them at the end.
class ProductTransportTest : public ProcessFixture {
  protected:
    // The base fixture is torn down first, while the variables still have the values the case ran
    // with. Removing a name that was never set is no error, so a case need not say which ones it
    // used.
    void TearDown() override {
        ProcessFixture::TearDown();
        unsetenv("CAMRES_SERVICE_WAIT_MS");
        unsetenv("CAMRES_MANIFEST");
        unsetenv("CAMRES_PASSTHROUGH_PATH");
    }
    // The manager's log on its pipe: a test waits there for what the manager did.
    bool startManagerOk() { return world.start({}, World::ManagerLog::kToPipe); }
    // For the case in which the lookup has to be under way before the name exists. Cases that look
    // the name up straight afterwards use startService.
    Child* spawnService(const std::string& instance) {
        return world.spawn(CAMRES_TRANSPORT_CAMERA_PEER_PATH, {"serve", instance});
    }
    Child* startService(const std::string& instance) {
        return world.spawnRegistered(CAMRES_TRANSPORT_CAMERA_PEER_PATH, {"serve", instance});
    }
};

// The strings are copied inside the callback, because the vector is only lent to it for the length
// of the call. A failed call gives the single entry "<failed>", so a comparison with an expected
// chain fails and shows why, where an empty list would leave the reader guessing.
std::vector<std::string> chainOf(const sp<IBase>& object) {
    std::vector<std::string> chain;
    Return<void> ret = object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& d : c) chain.emplace_back(d.c_str());
    });
    return ret.isOk() ? chain : std::vector<std::string>{"<failed>"};
}

TEST_F(ProductTransportTest, GetServiceGivesAProxyOnWhichEveryMethodWorks) {
    ASSERT_TRUE(startManagerOk());
    ASSERT_NE(startService("cam"), nullptr);
    sp<IHwCameraResourceService> service = IHwCameraResourceService::getService("cam");
    ASSERT_NE(service, nullptr);
    // The cast succeeds only for the generated proxy class, so an implementation loaded into this
    // process could not pass for the remote one.
    EXPECT_NE(dynamic_cast<V1_6::BpHwHwCameraResourceService*>(service.get()), nullptr);
    EXPECT_TRUE(service->isRemote());

    // Answered by the service: its chain, eight descriptors, newest first.
    EXPECT_EQ(chainOf(service),
              (std::vector<std::string>{V1_6::IHwCameraResourceService::descriptor,
                                        camres_ns::V1_5::IHwCameraResourceService::descriptor,
                                        camres_ns::V1_4::IHwCameraResourceService::descriptor,
                                        camres_ns::V1_3::IHwCameraResourceService::descriptor,
                                        camres_ns::V1_2::IHwCameraResourceService::descriptor,
                                        camres_ns::V1_1::IHwCameraResourceService::descriptor,
                                        V1_0::IHwCameraResourceService::descriptor, IBase::descriptor}));
    std::string descriptor;
    ASSERT_TRUE(service->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.c_str(); }).isOk());
    EXPECT_EQ(descriptor, V1_6::IHwCameraResourceService::descriptor);
    // Starts at a count that cannot pass, so a callback that never runs is caught. The eight
    // hashes match the eight descriptors of the chain checked above.
    size_t hashes = 0;
    ASSERT_TRUE(service->getHashChain([&](const auto& h) { hashes = h.size(); }).isOk());
    EXPECT_EQ(hashes, 8u);
    EXPECT_TRUE(service->ping().isOk());
    EXPECT_TRUE(service->getDebugInfo([](const auto&) {}).isOk());
    EXPECT_TRUE(service->setHALInstrumentation().isOk());
    EXPECT_TRUE(service->notifySyspropsChanged().isOk());

    // The methods of the table, each answer a function of its arguments.
    EXPECT_TRUE(static_cast<bool>(service->isCopybitSupportedOutFormat(4)));
    EXPECT_FALSE(static_cast<bool>(service->isCopybitSupportedOutFormat(5)));
    // The expected answer is the length of the instance name: 3 for "cam", 4 for "pass", 5 for
    // "later". Other cases use the same number to see that the instance they named is the one that
    // answered.
    EXPECT_EQ(static_cast<int32_t>(service->getCopybitDefaultOutFormat()), 3);  // "cam"
    EXPECT_EQ(static_cast<int32_t>(service->getCopybitOutUsage(11)), expectedUsage(11));
    V1_0::HwJpegEncoderConfig config;
    config.width = 640;
    config.height = 480;
    config.quality = 93;
    uint64_t outSize = 0;
    int32_t result = 0;
    // The comma in the callback makes two assignments in one statement. The two results come from
    // different inputs, 640 * 480 = 307200 from the size and 93 from the quality, so swapped or
    // dropped values would show.
    ASSERT_TRUE(service->jpegencode(config, [&](uint64_t s, int32_t r) { outSize = s, result = r; }).isOk());
    EXPECT_EQ(outSize, 640u * 480u);
    EXPECT_EQ(result, 93);
    V1_0::HwCopybitParam copy;
    copy.srcWidth = 100;
    copy.dstHeight = 20;
    copy.transform = 3;
    // The same struct goes to the service and to the local helper, so the expected value follows
    // the fields if they are changed here.
    EXPECT_EQ(static_cast<int32_t>(service->copybit(copy)), expectedCopybit(copy));
    EXPECT_EQ(static_cast<int32_t>(service->jpegOpenClient(12, 34)), expectedOpen(12, 34));
    EXPECT_EQ(static_cast<int32_t>(service->jpegCloseClient()), kCloseAnswer);
    // The service calls back into this process while this thread is still inside connect, so the
    // case also covers a nested call in the opposite direction. The sp keeps the object alive
    // until after disconnect.
    sp<IBase> client = new TestService();  // pinged by the service during the call
    // The two answers differ for the same argument, 5 + 1 here and 5 + 2 for disconnect, so a call
    // sent to the wrong one of the two methods would be noticed.
    EXPECT_EQ(static_cast<int32_t>(service->connect(client, 5)), 6);
    EXPECT_EQ(static_cast<int32_t>(service->disconnect(client, 5)), 7);
    EXPECT_TRUE(static_cast<bool>(service->offLineAlgoQueryCap("hdr")));
    EXPECT_FALSE(static_cast<bool>(service->offLineAlgoQueryCap("nope")));
    V1_2::HwOffLineAlgoParam algo;
    algo.width = 77;
    algo.algoName = "four";
    algo.params = hidl_vec<int32_t>{1, 2, 3};
    // Each of the three calls answers from a different field of the one struct: the number of
    // params (3), then the width (77), then the length of "four" (4). Together they show that a
    // vector, a plain number and a string all arrive.
    EXPECT_EQ(static_cast<int32_t>(service->offLineAlgoInit(algo)), 3);
    EXPECT_EQ(static_cast<int32_t>(service->offLineAlgoProcess(algo)), 77);
    EXPECT_EQ(static_cast<int32_t>(service->offLineAlgoDeinit(algo)), 4);

    // Sub-services come back as proxies that answer.
    sp<dce::IHwDceService> dceService = service->getDceService();
    ASSERT_NE(dceService, nullptr);
    EXPECT_NE(dynamic_cast<dce::BpHwHwDceService*>(dceService.get()), nullptr);
    EXPECT_TRUE(dceService->ping().isOk());
    EXPECT_EQ(chainOf(dceService), (std::vector<std::string>{dce::IHwDceService::descriptor, IBase::descriptor}));
    // The cast takes the typed pointer out of the Return; it is then held as IBase, so that three
    // unrelated interfaces can go through the one loop below.
    sp<IBase> orb = static_cast<sp<camres_ns::orbService::V1_0::IHwORBService>>(service->getORBService());
    sp<IBase> matcher =
            static_cast<sp<camres_ns::matcherService::V1_0::IHwMatcherService>>(service->getMatcherService());
    sp<IBase> algoService = static_cast<sp<camres_ns::algoService::V1_0::IAlgoService>>(service->createAlgoService());
    for (const sp<IBase>& sub : {orb, matcher, algoService}) {
        ASSERT_NE(sub, nullptr);
        EXPECT_TRUE(sub->isRemote());
        EXPECT_TRUE(sub->ping().isOk());
    }

    // debug writes through the descriptor we pass.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Room for one descriptor and no integers. Once the write end is stored in it, the handle is
    // what closes that end.
    native_handle_t* handle = native_handle_create(1, 0);
    handle->data[0] = pipeFds[1];
    ASSERT_TRUE(service->debug(hidl_handle(handle), hidl_vec<hidl_string>{"a", "b"}).isOk());
    // This closes the write end of the pipe in this process, and the delete after it frees only
    // the struct. That is why only the read end is closed at the bottom, and why closing
    // pipeFds[1] there as well would be a double close.
    native_handle_close(handle);
    native_handle_delete(handle);
    pollfd p{pipeFds[0], POLLIN, 0};
    // The wait is bounded here because the read that follows would block for as long as no text
    // came and a write end stayed open somewhere.
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kDeadline.count())), 1);
    char text[32] = {};
    // One byte less than the zero-filled buffer is read, so the text is terminated whatever its
    // length, as the string comparison needs.
    EXPECT_GT(read(pipeFds[0], text, sizeof(text) - 1), 0);
    EXPECT_STREQ(text, "debug:a,b\n");
    close(pipeFds[0]);
}

TEST_F(ProductTransportTest, LookupAnswersAtOnceOrWaitsForTheRegistration) {
    ASSERT_TRUE(startManagerOk());
    // The wait is set to 60 s so that the two kinds of lookup can be told apart: a tryGetService
    // that waited would go far past the 30 s limit checked below, while a slow machine still has
    // plenty of room.
    setenv("CAMRES_SERVICE_WAIT_MS", "60000", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IHwCameraResourceService::tryGetService("absent"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "tryGetService waited";

    // getService blocks until the name is registered, so it runs on a thread of its own while this
    // one starts the service. The case holds whichever of the two gets ahead.
    auto later = std::async(std::launch::async, [] { return IHwCameraResourceService::getService("later"); });
    ASSERT_NE(spawnService("later"), nullptr);
    // get() has no time limit, so the bounded wait comes first and turns a lookup that hangs into
    // a failure.
    ASSERT_EQ(later.wait_for(kDeadline), std::future_status::ready);
    sp<IHwCameraResourceService> found = later.get();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<int32_t>(found->getCopybitDefaultOutFormat()), 5);  // "later"
}

TEST_F(ProductTransportTest, NotificationsForLaterAndPreexistingRegistrations) {
    sp<Recorder> none = new Recorder();
    EXPECT_FALSE(IHwCameraResourceService::registerForNotifications("n", none)) << "no manager runs yet";

    ASSERT_TRUE(startManagerOk());
    sp<Recorder> early = new Recorder();
    ASSERT_TRUE(IHwCameraResourceService::registerForNotifications("n", early));
    ASSERT_NE(startService("n"), nullptr);
    ASSERT_TRUE(early->waitFor(1));
    // The last field tells whether the service was already registered when the recorder signed up.
    // It is false here, since the recorder came first, and true for the late recorder below.
    // Indexing the first event is valid only after waitFor(1) has succeeded.
    EXPECT_EQ(early->all()[0], Recorder::Event(IHwCameraResourceService::descriptor, "n", false));

    sp<Recorder> late = new Recorder();
    ASSERT_TRUE(IHwCameraResourceService::registerForNotifications("n", late));
    ASSERT_TRUE(late->waitFor(1));
    EXPECT_EQ(late->all()[0], Recorder::Event(IHwCameraResourceService::descriptor, "n", true));
}

TEST_F(ProductTransportTest, KilledServiceFailsEveryCallAndIsFoundAgainAfterRestart) {
    ASSERT_TRUE(startManagerOk());
    Child* peer = startService("mortal");
    ASSERT_NE(peer, nullptr);
    // Kept from before the kill, to pick out the manager's log line about this very process later
    // on.
    const pid_t peerPid = peer->pid();
    sp<IHwCameraResourceService> service = IHwCameraResourceService::getService("mortal");
    ASSERT_NE(service, nullptr);
    // Two recipients on one proxy, each with its own cookie, to show that a death reaches every
    // one linked and not just the first.
    sp<DeathLatch> first = new DeathLatch(), second = new DeathLatch();
    ASSERT_TRUE(static_cast<bool>(service->linkToDeath(first, 1)));
    ASSERT_TRUE(static_cast<bool>(service->linkToDeath(second, 2)));

    constexpr int kCallers = 3;
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kCallers; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            // This width makes the peer report "in-call" and hold the call, so the only way it can
            // end is through the death of the process.
            Return<int32_t> r = service->jpegOpenClient(kBlockingWidth, 0);
            return r.isDeadObject();
        }));
    }
    // One line is awaited for each caller, three in all. Killing the peer sooner could let a
    // caller start its call on a service already dead, which would not test a call in flight.
    for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(peer->waitForLine("in-call"));
    peer->kill9();
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(kDeadline), std::future_status::ready) << "a call in flight hangs";
        EXPECT_TRUE(c.get()) << "a call in flight did not fail with DEAD_OBJECT";
    }
    ASSERT_TRUE(first->waitFor(1));
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_TRUE(service->jpegCloseClient().isDeadObject());
    // Counted again after one more failed call: the death is told once to each recipient, and
    // later failures do not repeat it.
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);

    // The manager drops the name once it has seen the death, which it logs.
    EXPECT_NE(world.awaitManagerLog("pid " + std::to_string(peerPid) + " died"), "");
    // Holds only after the log line awaited above. The manager learns of the death separately from
    // this process, so until then it might still hand out the dead service.
    EXPECT_EQ(IHwCameraResourceService::tryGetService("mortal"), nullptr);

    ASSERT_NE(startService("mortal"), nullptr);
    // The old proxy stays bound to the dead process, so the restarted service has to be looked up
    // anew.
    sp<IHwCameraResourceService> again = IHwCameraResourceService::getService("mortal");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<int32_t>(again->jpegCloseClient()), kCloseAnswer);
}

TEST_F(ProductTransportTest, DyingClientReleasesTheSubServiceItHeld) {
    ASSERT_TRUE(startManagerOk());
    Child* peer = startService("shared");
    ASSERT_NE(peer, nullptr);
    auto holder = Child::spawn(CAMRES_TRANSPORT_CAMERA_PEER_PATH, {"holder", "shared"});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->waitForLine("holding"));
    // SIGKILL leaves the holder no chance to run destructors or drop its reference, so the release
    // the peer reports must come from the transport noticing the death.
    holder->kill9();
    EXPECT_TRUE(peer->waitForLine("dce-destroyed"));
}

TEST_F(ProductTransportTest, PassthroughInstanceIsLoadedAndWrapped) {
    const std::string manifest = testRuntimeDir() + "/passthrough-manifest";
    {
        // The inner scope closes the stream, and so writes the text out, before any lookup can
        // read the manifest.
        std::ofstream out(manifest);
        out << "# the test instance is served in-process\n"
            << IHwCameraResourceService::descriptor << "/pass passthrough\n";
    }
    setenv("CAMRES_MANIFEST", manifest.c_str(), 1);
    setenv("CAMRES_PASSTHROUGH_PATH", CAMRES_TRANSPORT_PASSTHROUGH_DIR, 1);

    // No manager is started in this case, so the answer can only come from the library loaded into
    // this process.
    sp<IHwCameraResourceService> wrapped = IHwCameraResourceService::getService("pass");
    ASSERT_NE(wrapped, nullptr);
    EXPECT_NE(dynamic_cast<V1_6::BsHwCameraResourceService*>(wrapped.get()), nullptr);
    EXPECT_FALSE(wrapped->isRemote());
    EXPECT_EQ(static_cast<int32_t>(wrapped->getCopybitDefaultOutFormat()), 4);  // "pass"

    // The stub flag asks for the implementation itself, for any instance.
    sp<IHwCameraResourceService> raw = IHwCameraResourceService::getService("other", /*getStub=*/true);
    ASSERT_NE(raw, nullptr);
    // With the stub flag the object comes back without the wrapper that the lookup of "pass" gave.
    // The manifest does not list "other", so the flag alone decides here.
    EXPECT_EQ(dynamic_cast<V1_6::BsHwCameraResourceService*>(raw.get()), nullptr);
    EXPECT_EQ(static_cast<int32_t>(raw->getCopybitDefaultOutFormat()), 5);  // "other"

    // An instance the manifest does not name goes to the (absent) manager.
    EXPECT_EQ(IHwCameraResourceService::tryGetService("elsewhere"), nullptr);
}

// An in-process object that is not a 1.6 object is no error: the lookup
// answers null.
TEST_F(ProductTransportTest, InProcessObjectOfAnotherVersionGivesNull) {
    setenv("CAMRES_PASSTHROUGH_PATH", CAMRES_TRANSPORT_PASSTHROUGH_V15_DIR, 1);
    EXPECT_EQ(IHwCameraResourceService::getService("stale", /*getStub=*/true), nullptr);
    // The null came from the cast, not from a library that failed to load.
    const std::string library =
            std::string(CAMRES_TRANSPORT_PASSTHROUGH_V15_DIR) + "/vendor.tavro.hardware.camera.camResource@1.6-impl.so";
    // RTLD_NOLOAD gives a handle only if the library is already in the process and never loads it,
    // so the check cannot make itself true. A handle obtained this way still counts as a
    // reference, which the dlclose below gives back.
    void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr) << "the 1.5-only implementation was never loaded";
    if (loaded != nullptr) dlclose(loaded);
}

// Every lookup of a remote service makes a proxy of its own, all on the one
// binder of that service in this process.
TEST_F(ProductTransportTest, TwoLookupsGiveTwoProxiesOnOneBinder) {
    ASSERT_TRUE(startManagerOk());
    ASSERT_NE(startService("twice"), nullptr);
    sp<IHwCameraResourceService> first = IHwCameraResourceService::getService("twice");
    sp<IHwCameraResourceService> second = IHwCameraResourceService::getService("twice");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Comparing two sp compares the addresses of the objects, so this says that the proxies are
    // distinct; the binder under them is compared separately below.
    EXPECT_NE(first, second);
    EXPECT_NE(dynamic_cast<V1_6::BpHwHwCameraResourceService*>(second.get()), nullptr);
    EXPECT_EQ(::android::hardware::IInterface::asBinder(static_cast<V1_6::BpHwHwCameraResourceService*>(first.get())),
              ::android::hardware::IInterface::asBinder(static_cast<V1_6::BpHwHwCameraResourceService*>(second.get())));
}

// registerAsService adds nothing to the platform's answer: without a manager
// the platform's failure comes back as it is.
TEST_F(ProductTransportTest, RegisterAsServiceReturnsThePlatformStatus) {
    // Without a manager, registration waits for one to come up; not for long here.
    ScopedEnv wait("CAMRES_SERVICE_WAIT_MS", "200");
    sp<IHwCameraResourceService> impl = new TestCameraService("unregistered");
    // The platform is asked directly first, with the same object and name, and its answer serves
    // as the expected value, so no particular error code is fixed here. The check that it is not
    // OK matters: otherwise two successes would also count as equal.
    const ::android::status_t platform = ::android::hardware::details::registerAsServiceInternal(impl, "unregistered");
    EXPECT_NE(platform, ::android::OK);
    EXPECT_EQ(impl->registerAsService("unregistered"), platform);
}

}  // namespace
}  // namespace camres::transport_test
