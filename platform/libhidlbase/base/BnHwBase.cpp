#include <android/hidl/base/1.0/BnHwBase.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <android/hidl/base/1.0/BpHwBase.h>  // the transaction codes
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ResultCallback.h>
#include <hidl/Static.h>
#include <hwbinder/Parcel.h>

#include "BaseWire.h"

namespace android::hidl::base::V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using TransactCallback = ::android::hardware::IBinder::TransactCallback;

// ==== Test seam ==============================================================

namespace {

// The hook sits behind a flag so that a stub without a hook pays one relaxed
// load per transaction. The hook itself is read under its mutex and called
// without it, so a hook may replace itself.
struct HookSlot {
    std::atomic<bool> set{false};
    std::mutex lock;
    testing::BaseTransactHook hook;
};

// Never destroyed: stubs may still transact while the process exits.
HookSlot& hookSlot() {
    static HookSlot* slot = new HookSlot;
    return *slot;
}

}  // namespace

namespace testing {
void setBaseTransactHook(BaseTransactHook hook) {
    HookSlot& slot = hookSlot();
    BaseTransactHook old;
    {
        std::lock_guard<std::mutex> lock(slot.lock);
        old = std::exchange(slot.hook, std::move(hook));
        slot.set.store(static_cast<bool>(slot.hook), std::memory_order_relaxed);
    }
}
}  // namespace testing

// ==== Server side of the base methods ========================================

namespace {

status_t writeOk(Parcel* reply) { return ::android::hardware::writeToParcel(Status::ok(), reply); }

// Finishes a call whose reply is not yet written: an implementation that
// failed gets its status record sent back (the caller's Return carries it),
// one that succeeded gets an ok record.
status_t replyStatus(const Return<void>& ret, Parcel* reply, const TransactCallback& cb) {
    status_t err = ret.isOk() ? writeOk(reply) : ::android::hardware::writeToParcel(ret.getStatus(), reply);
    if (err != OK) return err;
    if (cb) cb(*reply);
    return OK;
}

// A base method with no results: check the token, read the arguments with
// `readArgs` (a failure is returned at once, nothing written, the
// implementation not called), then `call` the implementation.
template <typename ReadArgs, typename Call>
status_t serveNoResult(BnHwBase* self, const Parcel& data, Parcel* reply, const TransactCallback& cb,
                       ReadArgs&& readArgs, Call&& call) {
    if (!data.enforceInterface(IBase::descriptor)) return BAD_TYPE;
    if (status_t err = readArgs(data); err != OK) return err;
    sp<IBase> impl = self->getImpl();
    if (impl == nullptr) return UNEXPECTED_NULL;
    return replyStatus(call(*impl), reply, cb);
}

// A base method (`name`, "IBase::<method>") that hands one result to a
// callback. The first result the implementation hands over is written after
// an ok status record; further ones are ignored (the reply is already
// complete). An implementation that returns without handing a result has its
// failure sent back, or, when it claims success, the status of a callback
// that never ran (hidl/ResultCallback.h), as the passthrough road reports it.
template <typename Result>
status_t serveResult(BnHwBase* self, const Parcel& data, Parcel* reply, const TransactCallback& cb, const char* name,
                     Return<void> (IBase::*method)(std::function<void(const Result&)>),
                     status_t (*write)(Parcel*, const Result&)) {
    if (!data.enforceInterface(IBase::descriptor)) return BAD_TYPE;
    sp<IBase> impl = self->getImpl();
    if (impl == nullptr) return UNEXPECTED_NULL;
    int calls = 0;
    status_t err = OK;
    Return<void> ret = ((*impl).*method)([&](const Result& result) {
        if (++calls > 1) {
            if (calls == 2) ::android::hardware::details::logResultCallbackCalledAgain(name, IBase::descriptor);
            return;
        }
        err = writeOk(reply);
        if (err == OK) err = write(reply, result);
    });
    if (calls == 0) {
        if (!ret.isOk()) return replyStatus(ret, reply, cb);
        return replyStatus(::android::hardware::details::resultCallbackNotCalled(name, IBase::descriptor), reply, cb);
    }
    ret.isOk();  // the result was delivered; a late failure changes nothing
    if (err != OK) return err;
    if (cb) cb(*reply);
    return OK;
}

status_t noArgs(const Parcel&) { return OK; }

status_t writeHidlString(Parcel* p, const hidl_string& s) { return p->writeString(s); }

}  // namespace

status_t BnHwBase::_hidl_interfaceChain(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                        TransactCallback _hidl_cb) {
    return serveResult<hidl_vec<hidl_string>>(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "IBase::interfaceChain",
                                              &IBase::interfaceChain, detail::writeStringList);
}

status_t BnHwBase::_hidl_debug(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                               TransactCallback _hidl_cb) {
    hidl_handle fd;
    hidl_vec<hidl_string> options;
    return serveNoResult(
            _hidl_this, _hidl_data, _hidl_reply, _hidl_cb,
            [&](const Parcel& data) { return detail::readDebugRequest(data, &fd, &options); },
            [&](IBase& impl) { return impl.debug(fd, options); });
}

status_t BnHwBase::_hidl_interfaceDescriptor(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                             TransactCallback _hidl_cb) {
    return serveResult<hidl_string>(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "IBase::interfaceDescriptor",
                                    &IBase::interfaceDescriptor, writeHidlString);
}

status_t BnHwBase::_hidl_getHashChain(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                      TransactCallback _hidl_cb) {
    return serveResult<hidl_vec<hidl_array<uint8_t, 32>>>(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb,
                                                          "IBase::getHashChain", &IBase::getHashChain,
                                                          detail::writeHashes);
}

status_t BnHwBase::_hidl_setHALInstrumentation(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               TransactCallback _hidl_cb) {
    return serveNoResult(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, noArgs,
                         [](IBase& impl) { return impl.setHALInstrumentation(); });
}

status_t BnHwBase::_hidl_ping(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                              TransactCallback _hidl_cb) {
    return serveNoResult(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, noArgs,
                         [](IBase& impl) { return impl.ping(); });
}

status_t BnHwBase::_hidl_getDebugInfo(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                      TransactCallback _hidl_cb) {
    return serveResult<DebugInfo>(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "IBase::getDebugInfo",
                                  &IBase::getDebugInfo, detail::writeDebugInfo);
}

// One-way: the caller waits for nothing, but the reply is written all the
// same so that every handler leaves the same shape behind.
status_t BnHwBase::_hidl_notifySyspropsChanged(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               TransactCallback _hidl_cb) {
    return serveNoResult(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, noArgs,
                         [](IBase& impl) { return impl.notifySyspropsChanged(); });
}

// ==== BnHwBase ===============================================================

BnHwBase::BnHwBase(const sp<IBase>& _hidl_impl) : BnHwBase(_hidl_impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const sp<IBase>& _hidl_impl, const std::string& package, const std::string& interfaceName)
    : HidlInstrumentor(package, interfaceName), _hidl_mImpl(_hidl_impl) {}

BnHwBase::~BnHwBase() = default;

void BnHwBase::adoptSettingsOnRecord() {
    const ::android::hardware::details::SchedPrio prio =
            ::android::hardware::details::getMinSchedulerPolicy(_hidl_mImpl);
    mSchedPolicy = prio.first;
    mSchedPriority = prio.second;
    setRequestingSid(::android::hardware::details::getRequestingSid(_hidl_mImpl));
}

void BnHwBase::leaveStubCache() {
    (void)::android::hardware::details::gBnMap.eraseIfEqual(_hidl_mImpl.get(),
                                                            wp<::android::hardware::BHwBinder>(this));
}

status_t BnHwBase::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                              TransactCallback _hidl_cb) {
    HookSlot& slot = hookSlot();
    if (slot.set.load(std::memory_order_relaxed)) {
        testing::BaseTransactHook hook;
        {
            std::lock_guard<std::mutex> lock(slot.lock);
            hook = slot.hook;
        }
        if (hook) {
            if (std::optional<status_t> answer = hook(_hidl_code, _hidl_flags)) return *answer;
        }
    }

    using Handler = status_t (*)(BnHwBase*, const Parcel&, Parcel*, TransactCallback);
    Handler handler = nullptr;
    switch (_hidl_code) {
        case kInterfaceChainTransaction: handler = &_hidl_interfaceChain; break;
        case kDebugTransaction: handler = &_hidl_debug; break;
        case kInterfaceDescriptorTransaction: handler = &_hidl_interfaceDescriptor; break;
        case kGetHashChainTransaction: handler = &_hidl_getHashChain; break;
        case kSetHALInstrumentationTransaction: handler = &_hidl_setHALInstrumentation; break;
        case kPingTransaction: handler = &_hidl_ping; break;
        case kGetDebugInfoTransaction: handler = &_hidl_getDebugInfo; break;
        case kNotifySyspropsChangedTransaction: handler = &_hidl_notifySyspropsChanged; break;
        default: return UNKNOWN_TRANSACTION;
    }
    return handler(this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
}

bool BnHwBase::checkSubclass(const void* subclassID) const {
    return subclassID != nullptr && std::strcmp(static_cast<const char*>(subclassID), IBase::descriptor) == 0;
}

}  // namespace android::hidl::base::V1_0
