#pragma once

#include <cstdint>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

// Server-side binder object of one version-1.6 implementation. onTransact
// hands codes 1 to 16 to the statics of the version that introduced each
// method, code 17 to _hidl_getDceService, and every other code to BnHwBase;
// it decodes no arguments itself.
//
// Thread rule: transactions may arrive on several binder threads at once;
// the stub keeps no dispatch state and takes no lock, so any serialisation is
// the implementation's business.
// Lifetime rule: made by the registered stub constructor on a non-null
// implementation, which it keeps alive (through `impl` and through BnHwBase)
// for its whole life. The stub cache holds it only weakly; on destruction the
// stub removes the cache entry of its implementation if that entry still
// denotes this very stub, then releases the implementation.
class BnHwHwCameraResourceService : public ::android::hidl::base::V1_0::BnHwBase {
  public:
    // Takes the scheduling policy, priority and requesting-SID setting that
    // the platform has on record for `_hidl_impl`.
    explicit BnHwHwCameraResourceService(const ::android::sp<IHwCameraResourceService>& _hidl_impl);
    ~BnHwHwCameraResourceService() override;

    // Returns the handler's (or the base's) status unchanged, except that
    // UNEXPECTED_NULL from a handler of codes 1 to 17 becomes an
    // EX_NULL_POINTER status record appended to the reply, and the result of
    // writing that record is returned. The flags reach only the base.
    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    // Does nothing; a good empty result.
    ::android::hardware::Return<void> ping();
    // The stub's own debug record: the pid if sharable, this stub's address
    // when the build is debuggable (else 0), a 64-bit architecture. The
    // callback runs once (an empty one is skipped); the result is good.
    ::android::hardware::Return<void> getDebugInfo(::android::hidl::base::V1_0::IBase::getDebugInfo_cb _hidl_cb);

    // Server side of code 17 for any stub whose implementation is a 1.6
    // object. A token other than the 1.6 descriptor gives BAD_TYPE with
    // nothing written, no trace and no callback. Otherwise, inside the
    // "::server" trace section: the implementation's getDceService, an ok
    // status record, then the handle's binder (null for no handle). Returns 0
    // and calls the callback once after the section closed; UNKNOWN_ERROR
    // when the handle has no binder object (the reply then holds the status
    // record alone), or the failure of writing the binder; no callback then.
    // An implementation whose Return failed gets that status record as the
    // whole reply (then 0 and the callback), so that the client sees the
    // failure instead of this process ending.
    static ::android::status_t _hidl_getDceService(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                   const ::android::hardware::Parcel& _hidl_data,
                                                   ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);

  private:
    // Keeps the implementation alive and is the stub cache key on destruction.
    ::android::sp<IHwCameraResourceService> impl;
};

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
