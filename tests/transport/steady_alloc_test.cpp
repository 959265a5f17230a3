// A small call, once warm, allocates nothing on the heap in the calling
// process or in the serving one. Both processes count their allocations
// (AllocCounter.h): this one itself, the service (quick_peer) into a shared
// file. Registered twice, the second time with CAMRES_CHANNEL=socket, and
// only in plain builds (a sanitizer's allocator takes the same functions).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "AllocCounter.h"
#include "ProcessFixture.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

namespace cam = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using cam::V1_6::IHwCameraResourceService;

constexpr int kWarmCalls = 300;
constexpr int kCountedCalls = 2000;
// Fewer allocations than one in this many calls pass.
constexpr int kRareDivisor = 16;

class SteadyAllocTest : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        ASSERT_TRUE(world.start());
        countPath = testRuntimeDir() + "/alloc-count";
        const int fd = open(countPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(map, MAP_FAILED);
        serverCount = static_cast<std::atomic<uint64_t>*>(map);
        ASSERT_NE(world.spawnRegistered(CAMRES_QUICK_PEER_PATH, {"serve", "quick", countPath}), nullptr);
        service = IHwCameraResourceService::getService("quick");
        ASSERT_NE(service, nullptr);
    }
    void TearDown() override {
        service = nullptr;
        ProcessFixture::TearDown();
        if (serverCount != nullptr) munmap(serverCount, 4096);
    }

    std::string countPath;
    std::atomic<uint64_t>* serverCount = nullptr;
    sp<IHwCameraResourceService> service;
};

struct SmallCall {
    const char* name;
    // One call and a check of its answer: false when it failed.
    std::function<bool(IHwCameraResourceService&)> call;
};

TEST_F(SteadyAllocTest, WarmSmallCallsAllocateOnNeitherSide) {
    const SmallCall calls[] = {
            {"getDceService (the product's own code, a null handle back)",
             [](IHwCameraResourceService& s) {
                 auto r = s.getDceService();
                 return r.isOk() && static_cast<sp<cam::dceService::V1_0::IHwDceService>>(r) == nullptr;
             }},
            {"getCopybitDefaultOutFormat (a sibling version's static)",
             [](IHwCameraResourceService& s) {
                 auto r = s.getCopybitDefaultOutFormat();
                 return r.isOk() && static_cast<int32_t>(r) == 1;
             }},
            {"isCopybitSupportedOutFormat (an argument and a bool back)",
             [](IHwCameraResourceService& s) {
                 auto r = s.isCopybitSupportedOutFormat(1);
                 return r.isOk() && static_cast<bool>(r);
             }},
    };
    for (const SmallCall& c : calls) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kWarmCalls; ++i) ASSERT_TRUE(c.call(*service));
        const uint64_t clientBefore = processAllocations();
        const uint64_t serverBefore = serverCount->load();
        bool allGood = true;
        for (int i = 0; i < kCountedCalls; ++i) allGood = c.call(*service) && allGood;
        const uint64_t clientAllocs = processAllocations() - clientBefore;
        const uint64_t serverAllocs = serverCount->load() - serverBefore;
        ASSERT_TRUE(allGood);
        // The count moves at all: the service does count its allocations.
        EXPECT_GT(serverBefore, 0u);
        // A call that allocates at all does so every time. What is left is
        // rare: a serving thread that went back to its epoll set between two
        // calls reads the next one into a message of the socket reader's.
        EXPECT_LT(clientAllocs, kCountedCalls / kRareDivisor)
                << "allocations per call: " << double(clientAllocs) / kCountedCalls;
        EXPECT_LT(serverAllocs, kCountedCalls / kRareDivisor)
                << "allocations per call: " << double(serverAllocs) / kCountedCalls;
    }
}

}  // namespace
}  // namespace camres::transport_test
