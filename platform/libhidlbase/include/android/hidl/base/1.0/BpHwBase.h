#pragma once

#include <mutex>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlInternal.h>
#include <hwbinder/IInterface.h>

namespace android::hardware::details {
class hidl_binder_death_recipient;
}

namespace android::hidl::base::V1_0 {

// Transaction codes of the base methods, in the reserved range above every
// interface method (IBinder::FIRST_RESERVED_TRANSACTION). Each is 0x0f
// followed by three letters.
enum : uint32_t {
    kInterfaceChainTransaction = 0x0f43484e,         // "\x0fCHN"
    kDebugTransaction = 0x0f444d50,                  // "\x0fDMP"
    kInterfaceDescriptorTransaction = 0x0f445343,    // "\x0fDSC"
    kGetHashChainTransaction = 0x0f485348,           // "\x0fHSH"
    kSetHALInstrumentationTransaction = 0x0f494e54,  // "\x0fINT"
    kPingTransaction = 0x0f504e47,                   // "\x0fPNG"
    kGetDebugInfoTransaction = 0x0f444247,           // "\x0fDBG"
    kNotifySyspropsChangedTransaction = 0x0f535953,  // "\x0fSYS", one-way
};

// Proxy of a plain IBase, and the client side of the base methods: every
// interface's proxy forwards its base methods to these statics. Each static
// writes the request (the IBase token), runs the transaction on
// IInterface::asBinder(_hidl_this), reads the reply, calls the callback
// where the method has one and folds every failure into the Return.
class BpHwBase : public ::android::hardware::BpInterface<IBase>, public ::android::hardware::details::HidlInstrumentor {
  public:
    explicit BpHwBase(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    using Pure = IBase;

    bool isRemote() const override { return true; }

    static ::android::hardware::Return<void> _hidl_interfaceChain(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, interfaceChain_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_debug(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);
    static ::android::hardware::Return<void> _hidl_interfaceDescriptor(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, interfaceDescriptor_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_getHashChain(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, getHashChain_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_setHALInstrumentation(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    static ::android::hardware::Return<void> _hidl_ping(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    static ::android::hardware::Return<void> _hidl_getDebugInfo(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, getDebugInfo_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_notifySyspropsChanged(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

  private:
    std::mutex _hidl_mMutex;
    std::vector<::android::sp<::android::hardware::details::hidl_binder_death_recipient>> _hidl_mDeathRecipients;
};

}  // namespace android::hidl::base::V1_0
