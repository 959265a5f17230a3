/*
 * Client half of the base interface: it turns method calls on a proxy into binder transactions and
 * their replies into a callback or a Return. A member method forwards to its static counterpart,
 * which picks the transaction code, the flags, an argument writer and a result reader and hands
 * them to callBase. A result is decoded whole before the caller's callback sees it. Death links
 * take another road: they go to the remote binder through a list of recipients and a mutex that
 * the proxy owns.
 */
#include <android/hidl/base/1.0/BpHwBase.h>

#include <algorithm>
#include <utility>

#include <hidl/ClientCall.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>

#include "BaseWire.h"  // the wire encoding of every base transaction

namespace android::hidl::base::V1_0 {

using ::android::hardware::BpInterface;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::hidl_binder_death_recipient;
using ::android::hardware::details::HidlInstrumentor;

namespace {

// One base call from the client side: the IBase token and the runtime's one
// call shape (hidl/ClientCall.h), which folds every failure into the Return.
template <typename WriteArgs, typename ReadResults>
Return<void> callBase(IInterface* self, uint32_t code, uint32_t flags, WriteArgs&& writeArgs,
                      ReadResults&& readResults) {
    // The token is that of IBase whatever interface `self` stands for, because the handlers in
    // BnHwBase.cpp check for exactly this descriptor and answer BAD_TYPE to another.
    return ::android::hardware::details::clientCall(self, IBase::descriptor, code, flags,
                                                    std::forward<WriteArgs>(writeArgs),
                                                    std::forward<ReadResults>(readResults));
}

using ::android::hardware::details::noCallArgs;
using ::android::hardware::details::noCallResults;

// A reader that decodes one T with `read` and hands it to `cb`.
template <typename T, typename Callback>
auto resultTo(status_t (*read)(const Parcel&, T*), Callback& cb) {
    // The callback is held by reference, so the reader must not be kept past the static function
    // whose by-value parameter it points to.
    return [read, &cb](const Parcel& reply) -> status_t {
        T value;
        // A reply that does not decode ends here with the callback not run. For example, a hash
        // entry of 20 bytes makes readHashes return BAD_VALUE, and the caller learns of it from
        // the Return alone.
        if (status_t err = read(reply, &value); err != OK) return err;
        // An empty callback is skipped only after decoding, so a malformed reply is still reported
        // when nobody takes the result.
        if (cb) cb(value);
        return OK;
    };
}

// Wraps the Parcel member in a free function, since resultTo takes a plain function pointer with
// the parcel as its first argument.
status_t readHidlString(const Parcel& p, hidl_string* out) { return p.readString(out); }

}  // namespace

// ==== Client statics =========================================================

Return<void> BpHwBase::_hidl_interfaceChain(IInterface* _hidl_this, HidlInstrumentor*, interfaceChain_cb _hidl_cb) {
    return callBase(_hidl_this, kInterfaceChainTransaction, 0, noCallArgs, resultTo(detail::readStringList, _hidl_cb));
}

Return<void> BpHwBase::_hidl_debug(IInterface* _hidl_this, HidlInstrumentor*, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
    // The handle goes first and the options second, the order in which readDebugRequest takes them
    // back. Capturing both by reference is enough because they outlive the call.
    return callBase(
            _hidl_this, kDebugTransaction, 0,
            [&](Parcel* data) { return detail::writeDebugRequest(data, fd, options); }, noCallResults);
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface* _hidl_this, HidlInstrumentor*,
                                                 interfaceDescriptor_cb _hidl_cb) {
    return callBase(_hidl_this, kInterfaceDescriptorTransaction, 0, noCallArgs, resultTo(readHidlString, _hidl_cb));
}

Return<void> BpHwBase::_hidl_getHashChain(IInterface* _hidl_this, HidlInstrumentor*, getHashChain_cb _hidl_cb) {
    return callBase(_hidl_this, kGetHashChainTransaction, 0, noCallArgs, resultTo(detail::readHashes, _hidl_cb));
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(IInterface* _hidl_this, HidlInstrumentor*) {
    return callBase(_hidl_this, kSetHALInstrumentationTransaction, 0, noCallArgs, noCallResults);
}

Return<void> BpHwBase::_hidl_ping(IInterface* _hidl_this, HidlInstrumentor*) {
    // Request and reply carry no values, but the server still calls the implementation's own
    // ping(), so a failure there comes back in the Return.
    return callBase(_hidl_this, kPingTransaction, 0, noCallArgs, noCallResults);
}

Return<void> BpHwBase::_hidl_getDebugInfo(IInterface* _hidl_this, HidlInstrumentor*, getDebugInfo_cb _hidl_cb) {
    return callBase(_hidl_this, kGetDebugInfoTransaction, 0, noCallArgs, resultTo(detail::readDebugInfo, _hidl_cb));
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(IInterface* _hidl_this, HidlInstrumentor*) {
    // With FLAG_ONEWAY the caller does not wait for the handler, so an ok Return says nothing
    // about whether the implementation ran or succeeded.
    return callBase(_hidl_this, kNotifySyspropsChangedTransaction, IBinder::FLAG_ONEWAY, noCallArgs, noCallResults);
}

// ==== BpHwBase ===============================================================

BpHwBase::BpHwBase(const sp<IBinder>& _hidl_impl)
    : BpInterface<IBase>(_hidl_impl), HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

Return<void> BpHwBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    // `this` is passed twice because it converts to two different bases, IInterface and
    // HidlInstrumentor. The callback is moved as this is its last use.
    return _hidl_interfaceChain(this, this, std::move(_hidl_cb));
}
Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return _hidl_debug(this, this, fd, options);
}
Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return _hidl_interfaceDescriptor(this, this, std::move(_hidl_cb));
}
Return<void> BpHwBase::getHashChain(getHashChain_cb _hidl_cb) {
    return _hidl_getHashChain(this, this, std::move(_hidl_cb));
}
Return<void> BpHwBase::setHALInstrumentation() { return _hidl_setHALInstrumentation(this, this); }
Return<void> BpHwBase::ping() { return _hidl_ping(this, this); }
Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return _hidl_getDebugInfo(this, this, std::move(_hidl_cb));
}
Return<void> BpHwBase::notifySyspropsChanged() { return _hidl_notifySyspropsChanged(this, this); }

// Death notices arrive on the binder thread pool, so linking starts it. The
// adapter stays in the list whether or not the binder accepted the link: the
// remote binder holds it only weakly, and the list is what keeps it alive.
Return<bool> BpHwBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    // Building an sp from `this` needs a proxy that is already strongly held; otherwise dropping
    // that temporary reference could destroy it.
    return ::android::hardware::details::linkToDeathThroughList(remote(), sp<IBase>(this), _hidl_mMutex,
                                                                _hidl_mDeathRecipients, recipient, cookie);
}

// Must be given the same list and mutex as linkToDeath. No cookie is taken, so the recipient alone
// names the link to remove.
Return<bool> BpHwBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return ::android::hardware::details::unlinkToDeathThroughList(remote(), _hidl_mMutex, _hidl_mDeathRecipients,
                                                                  recipient);
}

}  // namespace android::hidl::base::V1_0
