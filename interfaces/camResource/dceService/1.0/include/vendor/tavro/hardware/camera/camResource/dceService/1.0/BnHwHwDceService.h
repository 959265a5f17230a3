#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>

namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0 {

// Stub of an in-process IHwDceService. It has no methods of its own, so every code
// goes to BnHwBase. Leaves the stub cache when destroyed.
class BnHwHwDceService : public ::android::hidl::base::V1_0::BnHwBase {
  public:
    explicit BnHwHwDceService(const ::android::sp<IHwDceService>& _hidl_impl);
    ~BnHwHwDceService() override;

    ::android::sp<IHwDceService> getImpl() const { return _hidl_mImpl; }

  private:
    ::android::sp<IHwDceService> _hidl_mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::dceService::V1_0
