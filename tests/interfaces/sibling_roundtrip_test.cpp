// Every interface method of versions 1.0 to 1.5, called through the proxy of
// each version and served by the stub of that version, with the parcels
// really encoded and decoded in between (CopyingBinder).

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SiblingFixtures.h"
#include "TraceRecorder.h"

namespace camres::testing::siblings {
namespace {

using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BnHwBase;
using ::testing::ElementsAre;

// The interface token at the start of a request (a parcel string).
std::string tokenOf(const std::vector<uint8_t>& request) {
    // Only the leading string is wanted, so the bytes are loaded without any of the objects the
    // request may have carried. The bracketed error texts can equal no descriptor, so a broken
    // request shows up as a readable mismatch in the caller.
    Parcel parcel;
    if (parcel.setIpcData(request, {}, {}) != ::android::OK) return "<bad parcel>";
    std::string token;
    if (parcel.readString(&token) != ::android::OK) return "<no token>";
    return token;
}

// The in-process object that a proxy over a CopyingBinder stands for: the
// implementation held by the stub the wire leads to.
sp<IBase> objectBehind(const sp<IBase>& proxy) {
    // Walks from proxy to binder to wire to stub to implementation. The dynamic cast is needed
    // because an IBase is not itself an IInterface; a local object fails it, and a step that fails
    // yields null instead of a wrong object.
    auto* iface = dynamic_cast<IInterface*>(proxy.get());
    if (iface == nullptr) return nullptr;
    sp<IBinder> binder = IInterface::asBinder(iface);
    auto* wire = dynamic_cast<CopyingBinder*>(binder.get());
    if (wire == nullptr) return nullptr;
    auto* stub = dynamic_cast<BnHwBase*>(wire->target().get());
    return stub != nullptr ? stub->getImpl() : nullptr;
}

// The handle of a good Return, as an IBase.
template <typename S>
sp<IBase> handleOf(const Return<sp<S>>& ret) {
    EXPECT_TRUE(ret.isOk()) << ret.description();
    // The value may be read only from a good Return, so a failure is recorded above and becomes a
    // null handle, which the caller's own assertion then stops on.
    if (!ret.isOk()) return nullptr;
    sp<S> handle = ret;
    return handle;
}

class SiblingRoundTripTest : public ::testing::TestWithParam<int> {};

TEST_P(SiblingRoundTripTest, EveryMethodCarriesItsArgumentsAndResults) {
    const int minor = GetParam();
    for (const MethodCase& c : methodCases()) {
        // A proxy of 1.2 is tried with the methods of 1.0, 1.1 and 1.2; the later ones do not
        // exist on it.
        if (c.minor > minor) continue;
        SCOPED_TRACE(c.name);
        // A new road per case starts with an empty log and fresh counters, so exactly one call and
        // one transaction can be demanded below.
        SiblingRoad road(minor);

        Outcome out = c.invoke(road.client, road.log);

        EXPECT_TRUE(out.status.isOk()) << out.status.description();
        EXPECT_EQ(out.results, c.expectedResults);
        EXPECT_THAT(road.log.calls, ElementsAre(c.expectedCall));
        EXPECT_EQ(road.wire->transactionCount(), 1u);
        EXPECT_EQ(road.wire->lastCode(), c.code);
        // Flags of 0 mean an ordinary two-way call, not a oneway one.
        EXPECT_EQ(road.wire->lastFlags(), 0u);
        // The token is that of the version that introduced the method, not
        // the proxy's own version.
        EXPECT_EQ(tokenOf(road.wire->lastRequest()), descriptorOf(c.minor));
    }
}

// Versions 1.1 and later, which carry handles.
class SiblingHandleTest : public ::testing::TestWithParam<int> {};

TEST_P(SiblingHandleTest, HandleArgumentReachesTheServerAsAProxyOfTheClientsObject) {
    SiblingRoad road(GetParam());
    // A plain pointer into the proxy that road.client keeps alive; null would mean that the proxy
    // does not offer 1.1.
    auto* client = as<cr::V1_1::IHwCameraResourceService>(road.client);
    ASSERT_NE(client, nullptr);

    Return<int32_t> ret = client->connect(road.log.orb, 1);
    ASSERT_TRUE(ret.isOk()) << ret.description();

    ASSERT_NE(road.log.lastClient, nullptr);
    EXPECT_TRUE(road.log.lastClient->isRemote());
    // The proxy the server got is followed back to its stub's implementation, which must be the
    // very object the client passed. Together with isRemote this shows that the handle crossed as
    // a binder and was not handed over as a pointer.
    EXPECT_EQ(objectBehind(road.log.lastClient), sp<IBase>(road.log.orb));
}

TEST_P(SiblingHandleTest, ReturnedSubServiceIsAProxyOfTheServicesObject) {
    const int minor = GetParam();
    struct Getter {
        const char* name;
        int minor;
        std::function<sp<IBase>(const sp<IBase>& client)> call;
        std::function<sp<IBase>(const CallLog& log)> expected;
    };
    const Getter getters[] = {
            {"getORBService", 3,
             [](const sp<IBase>& c) -> sp<IBase> {
                 return handleOf(as<cr::V1_3::IHwCameraResourceService>(c)->getORBService());
             },
             [](const CallLog& log) -> sp<IBase> { return log.orb; }},
            {"getMatcherService", 4,
             [](const sp<IBase>& c) -> sp<IBase> {
                 return handleOf(as<cr::V1_4::IHwCameraResourceService>(c)->getMatcherService());
             },
             [](const CallLog& log) -> sp<IBase> { return log.matcher; }},
            {"createAlgoService", 5,
             [](const sp<IBase>& c) -> sp<IBase> {
                 return handleOf(as<cr::V1_5::IHwCameraResourceService>(c)->createAlgoService());
             },
             [](const CallLog& log) -> sp<IBase> { return log.algo; }},
    };
    for (const Getter& g : getters) {
        if (g.minor > minor) continue;
        SCOPED_TRACE(g.name);
        SiblingRoad road(minor);
        // Set before the call so that the getters return the objects kept in the log.
        road.log.giveHandles = true;

        sp<IBase> handle = g.call(road.client);

        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(handle->isRemote());
        EXPECT_EQ(objectBehind(handle), g.expected(road.log));
    }
}

TEST(SiblingTraceTest, EachCallIsOneClientSectionAroundOneServerSection) {
    for (const MethodCase& c : methodCases()) {
        SCOPED_TRACE(c.name);
        SiblingRoad road(5);
        TraceRecorder recorder;
        // Case names may carry a variant after a comma. A name "a,b" is cut to "a"; without a
        // comma find gives npos and substr keeps the whole name.
        const std::string method = std::string(c.name).substr(0, std::string(c.name).find(','));
        const std::string prefix = "HIDL::IHwCameraResourceService::" + method;

        Outcome out = c.invoke(road.client, road.log);
        ASSERT_TRUE(out.status.isOk()) << out.status.description();

        // Calls that the fake makes on a received handle bring sections of
        // their own; only ours are looked at, and every begin has its end.
        std::vector<std::string> ours;
        size_t begins = 0;
        for (const TraceEvent& e : recorder.events()) {
            if (e.kind != TraceEvent::Kind::kBegin) continue;
            ++begins;
            if (e.name.find("IHwCameraResourceService") != std::string::npos) ours.push_back(e.name);
        }
        // The order holds because the server runs while the client is still waiting in its call,
        // so the client section opens first and the server's opens inside it.
        EXPECT_THAT(ours, ElementsAre(prefix + "::client", prefix + "::server"));
        EXPECT_EQ(recorder.ends(), begins);
    }
}

TEST(SiblingTraceTest, NoSectionWithTheTagOffOrForARefusedRequest) {
    SiblingRoad road(5);
    TraceRecorder recorder(/*tags=*/0);
    EXPECT_TRUE(as<cr::V1_0::IHwCameraResourceService>(road.client)->jpegCloseClient().isOk());
    EXPECT_TRUE(recorder.events().empty());

    recorder.setTags(ATRACE_TAG_HAL);
    Parcel data;
    ASSERT_EQ(data.writeInterfaceToken(descriptorOf(5)), ::android::OK);  // 1.0 method, 1.5 token
    Parcel reply;
    // The stub is called directly with a token that does not belong to code 7. The token is
    // checked before a section starts, so a refused request leaves no events even with the tag on.
    EXPECT_EQ(road.stub->onTransact(7, data, &reply, 0, [](Parcel&) {}), ::android::BAD_TYPE);
    EXPECT_TRUE(recorder.events().empty());
}

// The statics keep no state: calls from several threads through one proxy,
// with callbacks and handles in both directions, each get their own answer.
TEST(SiblingConcurrencyTest, CallsThroughOneProxyRunInParallel) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    SiblingRoad road(5);
    road.log.giveHandles = true;
    auto* client = as<cr::V1_5::IHwCameraResourceService>(road.client);
    ASSERT_NE(client, nullptr);

    std::latch start(kThreads);
    // One list per thread, so no lock is needed; they are read only after all threads are joined.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                cr::V1_0::HwJpegEncoderConfig config;
                config.inputBufferId = static_cast<uint64_t>(t);
                config.outputBufferId = static_cast<uint64_t>(i);
                uint64_t size = 0;
                Return<void> jpeg = client->jpegencode(config, [&](uint64_t s, int32_t) { size = s; });
                // The ids tie each answer to its call: thread 2 in round 5 must get 7 from
                // jpegencode and 102 from connect, so a reply meant for another thread tends to
                // show.
                if (!jpeg.isOk() || size != static_cast<uint64_t>(t + i)) failures[t].push_back("jpegencode");
                Return<int32_t> connected = client->connect(road.log.orb, t);
                if (!connected.isOk() || static_cast<int32_t>(connected) != t + 100) failures[t].push_back("connect");
                Return<sp<cr::algoService::V1_0::IAlgoService>> algo = client->createAlgoService();
                if (!algo.isOk() || static_cast<sp<cr::algoService::V1_0::IAlgoService>>(algo) == nullptr) {
                    failures[t].push_back("createAlgoService");
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) EXPECT_THAT(failures[t], ::testing::IsEmpty()) << "thread " << t;
    // 4 threads, 50 rounds and 3 calls a round give 600 log entries; a lost or doubled call
    // changes the sum.
    EXPECT_EQ(road.log.calls.size(), static_cast<size_t>(kThreads * kRounds * 3));
}

INSTANTIATE_TEST_SUITE_P(Versions, SiblingRoundTripTest, ::testing::Range(0, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "V1_" + std::to_string(info.param); });
// Starts at 1 because connect is called through the 1.1 interface, which a 1.0 proxy does not
// offer.
INSTANTIATE_TEST_SUITE_P(Versions, SiblingHandleTest, ::testing::Range(1, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "V1_" + std::to_string(info.param); });

}  // namespace
}  // namespace camres::testing::siblings
