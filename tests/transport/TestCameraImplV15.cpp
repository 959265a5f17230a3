// A passthrough implementation library that answers the 1.6 lookup with an
// object of version 1.5 only: what a stale or wrong -impl.so would do.

#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>

namespace {

namespace cr = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

// Implements the interface only as far as 1.5 and, unlike the 1.6 test service, has no
// getDceService. The answers are fixed fillers (false, 0 or null) that ignore their arguments;
// what matters is the version the object reports, not what its calls do.
struct OnlyV15 : cr::V1_5::IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t) override { return false; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 0; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
    Return<void> jpegencode(const cr::V1_0::HwJpegEncoderConfig&, jpegencode_cb cb) override {
        // Results of this call travel through the callback, so it is run once before returning
        // even though there is nothing to encode.
        cb(0, 0);
        return Void();
    }
    Return<int32_t> copybit(const cr::V1_0::HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
    Return<int32_t> connect(const sp<IBase>&, int32_t) override { return 0; }
    Return<int32_t> disconnect(const sp<IBase>&, int32_t) override { return 0; }
    Return<bool> offLineAlgoQueryCap(const hidl_string&) override { return false; }
    Return<int32_t> offLineAlgoInit(const cr::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoProcess(const cr::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoDeinit(const cr::V1_2::HwOffLineAlgoParam&) override { return 0; }
    // A null sub-service inside a successful Return: the call itself does not count as failed.
    Return<sp<cr::orbService::V1_0::IHwORBService>> getORBService() override { return nullptr; }
    Return<sp<cr::matcherService::V1_0::IHwMatcherService>> getMatcherService() override { return nullptr; }
    Return<sp<cr::algoService::V1_0::IAlgoService>> createAlgoService() override { return nullptr; }
};

}  // namespace

// The caller takes the first strong reference.
extern "C" __attribute__((visibility("default"))) IBase* HIDL_FETCH_IHwCameraResourceService(const char* /*instance*/) {
    // An extern "C" symbol carries no return type, so this has the same name as the entry point of
    // the real 1.6 library. Only the object can tell the caller which version it got.
    return new OnlyV15();
}
