#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0 {

// Stub of an in-process IHwORBService. It has no methods of its own, so every code
// goes to BnHwBase. Leaves the stub cache when destroyed.
class BnHwHwORBService : public ::android::hidl::base::V1_0::BnHwBase {
  public:
    explicit BnHwHwORBService(const ::android::sp<IHwORBService>& _hidl_impl);
    ~BnHwHwORBService() override;

    ::android::sp<IHwORBService> getImpl() const { return _hidl_mImpl; }

  private:
    ::android::sp<IHwORBService> _hidl_mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::orbService::V1_0
