#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_5 {

// Stub of an in-process version-1.5 service. onTransact serves codes 1 to
// 16 (through the statics of the version that introduced each method) and
// hands every other code to BnHwBase.
//
// The statics are the server side of the methods that 1.5 introduced. Each
// refuses a token other than the 1.5 descriptor with BAD_TYPE, a truncated or
// malformed request with its read error, calling no implementation method
// then; reaches the implementation through BnHwBase (so a stub of any later
// version is accepted), writes an ok status record and the results, and calls
// the callback once on success. A failed implementation call is answered
// with its own status record, so the client sees that failure.
//
// Thread rule: transactions may arrive on several threads at once; the stub
// takes no lock. Lifetime rule: holds its implementation strongly; leaves
// the stub cache (if the entry still names it) when destroyed.
class BnHwHwCameraResourceService : public ::android::hidl::base::V1_0::BnHwBase {
  public:
    explicit BnHwHwCameraResourceService(const ::android::sp<IHwCameraResourceService>& _hidl_impl);
    ~BnHwHwCameraResourceService() override;

    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    static ::android::status_t _hidl_createAlgoService(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                       const ::android::hardware::Parcel& _hidl_data,
                                                       ::android::hardware::Parcel* _hidl_reply,
                                                       TransactCallback _hidl_cb);

    ::android::sp<IHwCameraResourceService> getImpl() const { return _hidl_mImpl; }

  private:
    ::android::sp<IHwCameraResourceService> _hidl_mImpl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_5
