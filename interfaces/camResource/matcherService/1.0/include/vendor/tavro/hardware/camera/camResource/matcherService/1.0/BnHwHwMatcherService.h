#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>

namespace vendor::tavro::hardware::camera::camResource::matcherService::V1_0 {

// Stub of an in-process IHwMatcherService. It has no methods of its own, so every code
// goes to BnHwBase. Leaves the stub cache when destroyed.
class BnHwHwMatcherService : public ::android::hidl::base::V1_0::BnHwBase {
  public:
    explicit BnHwHwMatcherService(const ::android::sp<IHwMatcherService>& _hidl_impl);
    ~BnHwHwMatcherService() override;

    ::android::sp<IHwMatcherService> getImpl() const { return _hidl_mImpl; }

  private:
    ::android::sp<IHwMatcherService> _hidl_mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::matcherService::V1_0
