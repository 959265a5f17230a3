#pragma once

#include <functional>
#include <optional>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/Binder.h>

namespace android::hidl::base::V1_0 {

// Base stub: the local binder object of an implementation. Keeps the
// implementation as sp<IBase> and answers every base-method transaction;
// every interface's stub derives from it and hands it the codes it does not
// know. Transactions may arrive on several threads at once; it takes no lock.
class BnHwBase : public ::android::hardware::BHwBinder, public ::android::hardware::details::HidlInstrumentor {
  public:
    explicit BnHwBase(const ::android::sp<IBase>& _hidl_impl);
    BnHwBase(const ::android::sp<IBase>& _hidl_impl, const std::string& package, const std::string& interfaceName);
    ~BnHwBase() override;

    // Base codes go to the statics below; any other code gets
    // UNKNOWN_TRANSACTION and an untouched reply.
    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    // True for IBase::descriptor (compared as text): this is a base stub.
    bool checkSubclass(const void* subclassID) const override;

    ::android::sp<IBase> getImpl() const { return _hidl_mImpl; }

    // Server side of the base methods. Each checks the IBase token (BAD_TYPE
    // when wrong, reply untouched), calls the implementation, writes the
    // reply and calls the callback once on success.
    static ::android::status_t _hidl_interfaceChain(BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data,
                                                    ::android::hardware::Parcel* _hidl_reply,
                                                    TransactCallback _hidl_cb);
    static ::android::status_t _hidl_debug(BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data,
                                           ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);
    static ::android::status_t _hidl_interfaceDescriptor(BnHwBase* _hidl_this,
                                                         const ::android::hardware::Parcel& _hidl_data,
                                                         ::android::hardware::Parcel* _hidl_reply,
                                                         TransactCallback _hidl_cb);
    static ::android::status_t _hidl_getHashChain(BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data,
                                                  ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);
    static ::android::status_t _hidl_setHALInstrumentation(BnHwBase* _hidl_this,
                                                           const ::android::hardware::Parcel& _hidl_data,
                                                           ::android::hardware::Parcel* _hidl_reply,
                                                           TransactCallback _hidl_cb);
    static ::android::status_t _hidl_ping(BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data,
                                          ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);
    static ::android::status_t _hidl_getDebugInfo(BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data,
                                                  ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);
    static ::android::status_t _hidl_notifySyspropsChanged(BnHwBase* _hidl_this,
                                                           const ::android::hardware::Parcel& _hidl_data,
                                                           ::android::hardware::Parcel* _hidl_reply,
                                                           TransactCallback _hidl_cb);

  protected:
    // The two steps every interface stub takes around its own members, in
    // its constructor and destructor:
    //  - adoptSettingsOnRecord: copies what the runtime has on record for the
    //    implementation (getMinSchedulerPolicy: policy, then priority;
    //    getRequestingSid) into this binder;
    //  - leaveStubCache: removes the stub-cache entry of the implementation
    //    if it still denotes this stub; an entry that meanwhile names a newer
    //    stub of the same object stays.
    void adoptSettingsOnRecord();
    void leaveStubCache();

  private:
    ::android::sp<IBase> _hidl_mImpl;
};

namespace testing {
// Test seam of the stand-in: when a hook is set, BnHwBase::onTransact first
// reports (code, flags) to it; a hook that returns a value makes onTransact
// return that value without dispatching. Null removes the hook.
using BaseTransactHook = std::function<std::optional<::android::status_t>(uint32_t code, uint32_t flags)>;
void setBaseTransactHook(BaseTransactHook hook);
}  // namespace testing

}  // namespace android::hidl::base::V1_0
