#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

namespace camres::sample {

namespace orb = ::vendor::tavro::hardware::camera::camResource::orbService::V1_0;
namespace matcher = ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0;
namespace algo = ::vendor::tavro::hardware::camera::camResource::algoService::V1_0;
namespace dce = ::vendor::tavro::hardware::camera::camResource::dceService::V1_0;

// One sample sub-service: the base queries of interface I (from its library)
// plus a `debug` that names the object, so a tool can tell which one answered.
// The sub-service interfaces have no methods of their own.
//
// Thread rule: any thread; the object is immutable after construction.
// Lifetime rule: reference counted; the parent service keeps the ones it
// hands out for its own life, callers hold theirs through sp.
template <typename I>
class SampleSubService : public I {
  public:
    explicit SampleSubService(std::string label) : labelText(std::move(label)) {}

    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;

    // Reports this process's pid and the object's address: the sample shares
    // them so that clients and tools can show where an object lives.
    ::android::hardware::Return<void> getDebugInfo(typename I::getDebugInfo_cb _hidl_cb) override;

    const std::string& label() const { return labelText; }

  private:
    const std::string labelText;
};

using SampleDceService = SampleSubService<dce::IHwDceService>;
using SampleORBService = SampleSubService<orb::IHwORBService>;
using SampleMatcherService = SampleSubService<matcher::IHwMatcherService>;
using SampleAlgoService = SampleSubService<algo::IAlgoService>;

// The DebugInfo the sample objects report: pid, `self` as the address, 64-bit.
::android::hidl::base::V1_0::DebugInfo sampleDebugInfo(const void* self);

// Writes `text` to the first descriptor of `fd`; false when there is none or
// the write fails (a reader that went away is not our failure to report).
bool writeToHandle(const ::android::hardware::hidl_handle& fd, const std::string& text);

}  // namespace camres::sample
