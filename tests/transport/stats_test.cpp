// Call statistics across processes, on either channel: a service counts the
// calls of each client process by its pid and tells them through its
// transport ("stats" topic); a client counts the calls it sent, a failure
// of a dead service among them.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/CallStatistics.h>
#include <hidl/ProcessControl.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <nlohmann/json.hpp>

#include "ProcessFixture.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::details::CallSide;
using ::android::hardware::details::MethodStats;
using Json = nlohmann::json;

// The echo request the hammer sends: one byte, no interface token.
void echoRequest(Parcel* request) {
    const uint8_t byte = 1;
    ASSERT_EQ(request->writeBuffer(&byte, 1), OK);
}

class StatsTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
    }
};

TEST_F(StatsTest, ServiceCountsTheCallsOfEachClientProcessByPid) {
    Child* service = world.startService("counted");
    ASSERT_NE(service, nullptr);
    struct Client {
        int calls;
        Child* child = nullptr;
    };
    std::vector<Client> clients = {{5}, {12}, {20}};
    for (Client& c : clients) {
        c.child = world.startPeer({"hammer", "counted", "1", std::to_string(c.calls)});
        ASSERT_NE(c.child, nullptr);
    }
    for (Client& c : clients) {
        std::string line;
        while (line != "hammer-done") ASSERT_TRUE(c.child->readLine(&line)) << "a client did not finish";
    }

    std::string answer;
    ASSERT_EQ(::android::hardware::details::controlProcess(service->pid(), "stats", {}, true, &answer), OK) << answer;
    const Json doc = Json::parse(answer);
    EXPECT_EQ(doc["pid"], service->pid());
    const Json* echo = nullptr;
    for (const Json& m : doc["methods"]) {
        if (m["side"] == "server" && m["interface"] == "" && m["code"] == kEcho) echo = &m;
    }
    ASSERT_NE(echo, nullptr) << answer;
    EXPECT_EQ((*echo)["calls"], 5 + 12 + 20);
    EXPECT_EQ((*echo)["errors"], 0);
    EXPECT_EQ((*echo)["inFlight"], 0);
    Parcel request;
    echoRequest(&request);
    EXPECT_EQ((*echo)["requestBytes"], (5 + 12 + 20) * request.dataSize());
    // Most calls first.
    const Json& top = (*echo)["topCallers"];
    ASSERT_EQ(top.size(), clients.size()) << answer;
    for (size_t i = 0; i < clients.size(); ++i) {
        const Client& c = clients[clients.size() - 1 - i];
        EXPECT_EQ(top[i]["pid"], c.child->pid());
        EXPECT_EQ(top[i]["calls"], c.calls);
    }
    EXPECT_EQ((*echo)["otherCallers"], 0);

    // The text a person reads names the callers too; --reset starts again.
    ASSERT_EQ(::android::hardware::details::controlProcess(service->pid(), "stats", {"--reset"}, false, &answer), OK);
    EXPECT_NE(answer.find("pid " + std::to_string(clients[2].child->pid()) + " 20"), std::string::npos) << answer;
    ASSERT_EQ(::android::hardware::details::controlProcess(service->pid(), "stats", {}, true, &answer), OK);
    const Json afterReset = Json::parse(answer);
    for (const Json& m : afterReset["methods"]) {
        EXPECT_FALSE(m["side"] == "server" && m["code"] == kEcho) << answer;
    }
}

// The service counts a call as ended when its reply leaves, not when the
// handler returns, by which time its caller may have asked: the handler,
// still running after its reply, finds its call ended and none in flight.
// So too with observers installed in the service, whose dispatch differs.
TEST_F(StatsTest, ServiceCountsACallEndedWhenItsReplyLeaves) {
    const std::vector<std::vector<std::string>> services = {{"serve", "prompt"}, {"observed", "prompt-observed"}};
    for (const std::vector<std::string>& args : services) {
        SCOPED_TRACE(args[0]);
        Child* service = world.spawnRegistered(CAMRES_TRANSPORT_PEER_PATH, args);
        ASSERT_NE(service, nullptr);
        sp<IBinder> binder = world.binderOf(args[1]);
        ASSERT_NE(binder, nullptr);
        for (int i = 1; i <= 3; ++i) {
            Parcel request, reply;
            echoRequest(&request);
            ASSERT_EQ(binder->transact(kReplyThenCount, request, &reply), OK);
            std::string line;
            while (line.rfind("counted ", 0) != 0) {
                ASSERT_TRUE(service->readLine(&line)) << "the handler did not count";
            }
            EXPECT_EQ(line, "counted " + std::to_string(i) + " 0");
        }
    }
}

TEST_F(StatsTest, ClientCountsItsCallsAndTheFailureOfADeadService) {
    Child* service = world.startService("doomed");
    ASSERT_NE(service, nullptr);
    sp<IBinder> binder = world.binderOf("doomed");
    ASSERT_NE(binder, nullptr);
    ::android::hardware::details::resetCallStatistics();
    constexpr int kGood = 4;
    size_t requestBytes = 0;
    for (int i = 0; i < kGood; ++i) {
        Parcel request, reply;
        echoRequest(&request);
        ASSERT_EQ(binder->transact(kEcho, request, &reply), OK);
        requestBytes += request.dataSize();
    }
    service->kill9();
    ASSERT_TRUE(service->waitExit().has_value());
    Parcel request, reply;
    echoRequest(&request);
    const status_t failed = binder->transact(kEcho, request, &reply);
    ASSERT_NE(failed, OK);
    requestBytes += request.dataSize();

    const MethodStats* echo = nullptr;
    const std::vector<MethodStats> all = ::android::hardware::details::callStatistics();
    for (const MethodStats& s : all) {
        if (s.side == CallSide::kClient && s.interfaceDescriptor.empty() && s.code == kEcho) echo = &s;
    }
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->calls, static_cast<uint64_t>(kGood + 1));
    EXPECT_EQ(echo->errors, 1u);
    ASSERT_EQ(echo->statusErrors.size(), 1u);
    EXPECT_EQ(echo->statusErrors[0].name, ::android::statusToString(failed));
    EXPECT_EQ(echo->requestBytes, requestBytes);
    EXPECT_GT(echo->replyBytes, 0u);
    EXPECT_GT(echo->maxNs, 0u);
    EXPECT_TRUE(echo->topCallers.empty()) << "a client side has no callers";
}

}  // namespace
}  // namespace camres::transport_test
