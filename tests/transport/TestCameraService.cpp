/*
 * Answers calls with values worked out from their arguments, keeping no state beyond the instance
 * name, so calls may come from any thread in any order. Sub-service getters hand out fresh, empty
 * objects. Some events, such as a call that blocks or a sub-service that dies, are printed as
 * lines on stdout, where another process can wait for them.
 */
#include "TestCameraService.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace camres::transport_test {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
namespace algo = ::vendor::tavro::hardware::camera::camResource::algoService::V1_0;
namespace dce = ::vendor::tavro::hardware::camera::camResource::dceService::V1_0;
namespace matcher = ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0;
namespace orb = ::vendor::tavro::hardware::camera::camResource::orbService::V1_0;

void say(const std::string& line) {
    // The newline is joined on first so that the line goes out in one write(), with no stdio
    // buffer to hold it back from a reader waiting on a pipe.
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

namespace {

struct TestDce : public dce::IHwDceService {
    // Runs when the last strong reference goes, which makes the release of a remote reference
    // visible from outside.
    ~TestDce() override { say("dce-destroyed"); }
};
struct TestOrb : public orb::IHwORBService {};
struct TestMatcher : public matcher::IHwMatcherService {};
struct TestAlgo : public algo::IAlgoService {};

}  // namespace

Return<bool> TestCameraService::isCopybitSupportedOutFormat(int32_t format) { return expectedSupported(format); }
Return<int32_t> TestCameraService::getCopybitDefaultOutFormat() { return static_cast<int32_t>(instance.size()); }
Return<int32_t> TestCameraService::getCopybitOutUsage(uint32_t format) { return expectedUsage(format); }

Return<void> TestCameraService::jpegencode(const V1_0::HwJpegEncoderConfig& config, jpegencode_cb cb) {
    // Widened before multiplying, so 70000 x 70000 gives 4900000000 and is not cut to 32 bits.
    const uint64_t area = static_cast<uint64_t>(config.width) * config.height;
    // 0xcb00 to 0xcb03 ask for 0 to 3 callbacks, so 0xcb00 returns without any result; other ids
    // give one. With 0xcb02 and 640 x 480 the sizes are 307200 and 307201.
    const uint64_t times = config.inputBufferId >= kCallbackTimes && config.inputBufferId <= kCallbackTimes + 3
                                   ? config.inputBufferId - kCallbackTimes
                                   : 1;
    for (uint64_t i = 0; i < times; ++i) {
        if (cb) cb(area + i, static_cast<int32_t>(config.quality));
    }
    return Void();
}

Return<int32_t> TestCameraService::copybit(const V1_0::HwCopybitParam& param) { return expectedCopybit(param); }

Return<int32_t> TestCameraService::jpegOpenClient(uint32_t width, uint32_t height) {
    if (width == kBlockingWidth) {
        // Printed before blocking, so a reader knows the call has arrived.
        say("in-call");
        std::mutex lock;
        std::condition_variable never;
        std::unique_lock<std::mutex> guard(lock);
        // Both objects are local, so nobody can notify them, and the false predicate sends
        // spurious wakeups back to sleep. The serving thread is held until its process ends.
        never.wait(guard, [] { return false; });
    }
    return expectedOpen(width, height);
}

Return<int32_t> TestCameraService::jpegCloseClient() { return kCloseAnswer; }

Return<int32_t> TestCameraService::connect(const sp<IBase>& client, int32_t clientType) {
    // The null test comes first because ping() is called through the pointer.
    if (client == nullptr || !client->ping().isOk()) return -1;
    return clientType + 1;
}

Return<int32_t> TestCameraService::disconnect(const sp<IBase>& client, int32_t clientType) {
    // No ping here, so a client that has died still gets its type + 2. The different offset tells
    // this answer from that of connect().
    return client == nullptr ? -1 : clientType + 2;
}

Return<bool> TestCameraService::offLineAlgoQueryCap(const hidl_string& algoName) { return algoName == "hdr"; }
// The three offline calls each report another member (the number of params, the width, the length
// of the name), so together they show that the struct arrived whole.
Return<int32_t> TestCameraService::offLineAlgoInit(const V1_2::HwOffLineAlgoParam& param) {
    return static_cast<int32_t>(param.params.size());
}
Return<int32_t> TestCameraService::offLineAlgoProcess(const V1_2::HwOffLineAlgoParam& param) {
    return static_cast<int32_t>(param.width);
}
Return<int32_t> TestCameraService::offLineAlgoDeinit(const V1_2::HwOffLineAlgoParam& param) {
    return static_cast<int32_t>(param.algoName.size());
}

Return<sp<orb::IHwORBService>> TestCameraService::getORBService() { return sp<orb::IHwORBService>(new TestOrb()); }
Return<sp<matcher::IHwMatcherService>> TestCameraService::getMatcherService() {
    return sp<matcher::IHwMatcherService>(new TestMatcher());
}
Return<sp<algo::IAlgoService>> TestCameraService::createAlgoService() { return sp<algo::IAlgoService>(new TestAlgo()); }
Return<sp<dce::IHwDceService>> TestCameraService::getDceService() { return sp<dce::IHwDceService>(new TestDce()); }

Return<void> TestCameraService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    // Without a descriptor there is nowhere to write, and the call still succeeds.
    if (fd.getNativeHandle() == nullptr || fd->numFds < 1) return Void();
    std::string text = "debug:";
    // Options "a" and "b" give "debug:a,b"; no options give just "debug:".
    for (size_t i = 0; i < options.size(); ++i) text += (i == 0 ? "" : ",") + std::string(options[i].c_str());
    text += "\n";
    (void)!write(fd->data[0], text.data(), text.size());
    return Void();
}

}  // namespace camres::transport_test
