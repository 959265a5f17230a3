#pragma once

// The base methods of every proxy, written once. Eight go to the BpHwBase
// statics with the proxy as object and instrumentor; linkToDeath and
// unlinkToDeath keep the proxy's list of death adapters (the platform's linkToDeathThroughList) and
// link them to its remote binder.
//
//   CAMRES_BASE_METHODS(BpHwFoo, (ProxyBaseCalls(this, this, this, _hidl_mMutex, _hidl_mDeathRecipients)))
//
// Thread rule: a view made per call over the proxy's own fields: any thread,
// the list only under the proxy's mutex, which is held across the remote
// binder's link and unlink so that list and links change together. Lifetime
// rule: borrows the proxy's fields for the call; holds nothing itself.

#include <cstdint>
#include <mutex>
#include <utility>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IInterface.h>

namespace camres::hidl {

using DeathRecipientList = ::android::hardware::details::DeathRecipientList;

class ProxyBaseCalls {
    using Bp = ::android::hidl::base::V1_0::BpHwBase;
    using IBase = ::android::hidl::base::V1_0::IBase;

  public:
    ProxyBaseCalls(::android::hidl::base::V1_0::IBase* self, ::android::hardware::IInterface* selfInterface,
                   ::android::hardware::details::HidlInstrumentor* instrumentor, std::mutex& lock,
                   DeathRecipientList& adapters)
        : self(self), interface(selfInterface), instrumentor(instrumentor), lock(lock), adapters(adapters) {}

    ::android::hardware::Return<void> interfaceChain(IBase::interfaceChain_cb cb) const {
        return Bp::_hidl_interfaceChain(interface, instrumentor, std::move(cb));
    }
    ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) const {
        return Bp::_hidl_debug(interface, instrumentor, fd, options);
    }
    ::android::hardware::Return<void> interfaceDescriptor(IBase::interfaceDescriptor_cb cb) const {
        return Bp::_hidl_interfaceDescriptor(interface, instrumentor, std::move(cb));
    }
    ::android::hardware::Return<void> getHashChain(IBase::getHashChain_cb cb) const {
        return Bp::_hidl_getHashChain(interface, instrumentor, std::move(cb));
    }
    ::android::hardware::Return<void> setHALInstrumentation() const {
        return Bp::_hidl_setHALInstrumentation(interface, instrumentor);
    }
    ::android::hardware::Return<void> ping() const { return Bp::_hidl_ping(interface, instrumentor); }
    ::android::hardware::Return<void> getDebugInfo(IBase::getDebugInfo_cb cb) const {
        return Bp::_hidl_getDebugInfo(interface, instrumentor, std::move(cb));
    }
    ::android::hardware::Return<void> notifySyspropsChanged() const {
        return Bp::_hidl_notifySyspropsChanged(interface, instrumentor);
    }

    // True when the remote binder accepted the link. The client's cookie
    // stays with the adapter; the binder gets none.
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) const {
        return ::android::hardware::details::linkToDeathThroughList(remote().get(), self, lock, adapters, recipient,
                                                                    cookie);
    }

    // Undoes the newest link of `recipient` (null matches a link made with
    // null); false, with nothing sent, when there is none.
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) const {
        return ::android::hardware::details::unlinkToDeathThroughList(remote().get(), lock, adapters, recipient);
    }

  private:
    ::android::sp<::android::hardware::IBinder> remote() const {
        return ::android::hardware::IInterface::asBinder(interface);
    }

    IBase* const self;
    ::android::hardware::IInterface* const interface;
    ::android::hardware::details::HidlInstrumentor* const instrumentor;
    std::mutex& lock;
    DeathRecipientList& adapters;
};

}  // namespace camres::hidl
