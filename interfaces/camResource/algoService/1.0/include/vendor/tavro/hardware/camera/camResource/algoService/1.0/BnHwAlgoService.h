#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>

namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0 {

// Stub of an in-process IAlgoService. It has no methods of its own, so every code
// goes to BnHwBase. Leaves the stub cache when destroyed.
class BnHwAlgoService : public ::android::hidl::base::V1_0::BnHwBase {
  public:
    explicit BnHwAlgoService(const ::android::sp<IAlgoService>& _hidl_impl);
    ~BnHwAlgoService() override;

    ::android::sp<IAlgoService> getImpl() const { return _hidl_mImpl; }

  private:
    ::android::sp<IAlgoService> _hidl_mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::algoService::V1_0
