#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>

#include <iterator>
#include <utility>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BnHwHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>

#include "../interface/Identity.h"

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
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
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BnHwHwDceService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BpHwHwDceService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService;
using ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService;
using ::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService;
using ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam;

namespace {

constexpr uint32_t kGetDceServiceCode = 17;
constexpr const char* kGetDceServiceClientTrace = "HIDL::IHwCameraResourceService::getDceService::client";

// Every forwarded member has this one shape: the static gets the proxy as its
// IInterface and as its HidlInstrumentor, then the member's own arguments
// unchanged and in order (a callback as its own copy), and its Return comes
// back untouched.
template <auto kStatic, typename... Args>
auto forward(BpHwHwCameraResourceService* self, Args&&... args) {
    return kStatic(static_cast<IInterface*>(self), static_cast<HidlInstrumentor*>(self), std::forward<Args>(args)...);
}

// Releases the adapters newest first, the reverse of the order they came in.
void releaseNewestFirst(std::vector<sp<hidl_binder_death_recipient>>* adapters) {
    while (!adapters->empty()) adapters->pop_back();
}

// The body of the code-17 call between the two trace checks. Locals are
// declared so that they go in the order the call is torn down: the handle,
// the status, the reply, then the request.
Return<sp<IHwDceService>> callGetDceService(IInterface* self) {
    Parcel request;
    Parcel reply;
    Status status;
    sp<IHwDceService> service;
    auto fail = [&status](status_t err) {
        status.setFromStatusT(err);
        return Return<sp<IHwDceService>>(status);
    };

    if (status_t err = request.writeInterfaceToken(IHwCameraResourceService::descriptor); err != OK) {
        return fail(err);
    }
    // The binder reference lives for the transact call only.
    if (status_t err =
                IInterface::asBinder(self)->transact(kGetDceServiceCode, request, &reply, 0 /* flags */, nullptr);
        err != OK) {
        return fail(err);
    }
    if (status_t err = ::android::hardware::readFromParcel(&status, reply); err != OK) {
        return fail(err);
    }
    // A server exception is the whole answer: whatever follows it in the reply
    // is not ours to read.
    if (status.exceptionCode() != Status::EX_NONE) return Return<sp<IHwDceService>>(status);

    sp<IBinder> binder;
    if (status_t err = reply.readNullableStrongBinder(&binder); err != OK) {
        binder.clear();
        return fail(err);
    }
    service = ::android::hardware::fromBinder<IHwDceService, BpHwHwDceService, BnHwHwDceService>(binder);
    binder.clear();
    return Return<sp<IHwDceService>>(service);
}

}  // namespace

// ==== Object and lifetime ====================================================

BpHwHwCameraResourceService::BpHwHwCameraResourceService(const sp<IBinder>& _hidl_impl)
    : BpInterface<IHwCameraResourceService>(_hidl_impl), HidlInstrumentor(detail::kPackage, detail::kInterfaceName) {}

BpHwHwCameraResourceService::~BpHwHwCameraResourceService() { releaseNewestFirst(&deathRecipients); }

// The adapters only stop being kept alive: unlinking them would be a call to
// a remote binder from inside a reference-count hook.
void BpHwHwCameraResourceService::onLastStrongRef(const void* id) {
    {
        std::lock_guard<std::mutex> lock(deathRecipientsLock);
        releaseNewestFirst(&deathRecipients);
    }
    BpHwRefBase::onLastStrongRef(id);
}

// ==== getDceService (code 17) ================================================

Return<sp<IHwDceService>> BpHwHwCameraResourceService::_hidl_getDceService(
        IInterface* _hidl_this, HidlInstrumentor* /* _hidl_this_instrumentor */) {
    detail::halTraceBegin(kGetDceServiceClientTrace);
    Return<sp<IHwDceService>> result = callGetDceService(_hidl_this);
    detail::halTraceEnd();
    return result;
}

Return<sp<IHwDceService>> BpHwHwCameraResourceService::getDceService() { return _hidl_getDceService(this, this); }

// ==== Forwarded base methods =================================================

Return<void> BpHwHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) {
    return forward<&BpHwBase::_hidl_interfaceChain>(this, _hidl_cb);
}
Return<void> BpHwHwCameraResourceService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return forward<&BpHwBase::_hidl_debug>(this, fd, options);
}
Return<void> BpHwHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return forward<&BpHwBase::_hidl_interfaceDescriptor>(this, _hidl_cb);
}
Return<void> BpHwHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) {
    return forward<&BpHwBase::_hidl_getHashChain>(this, _hidl_cb);
}
Return<void> BpHwHwCameraResourceService::setHALInstrumentation() {
    return forward<&BpHwBase::_hidl_setHALInstrumentation>(this);
}
Return<void> BpHwHwCameraResourceService::ping() { return forward<&BpHwBase::_hidl_ping>(this); }
Return<void> BpHwHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return forward<&BpHwBase::_hidl_getDebugInfo>(this, _hidl_cb);
}
Return<void> BpHwHwCameraResourceService::notifySyspropsChanged() {
    return forward<&BpHwBase::_hidl_notifySyspropsChanged>(this);
}

// ==== Forwarded methods of versions 1.0 to 1.5 ===============================

Return<bool> BpHwHwCameraResourceService::isCopybitSupportedOutFormat(int32_t format) {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat>(this, format);
}
Return<int32_t> BpHwHwCameraResourceService::getCopybitDefaultOutFormat() {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat>(this);
}
Return<int32_t> BpHwHwCameraResourceService::getCopybitOutUsage(uint32_t format) {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_getCopybitOutUsage>(this, format);
}
Return<void> BpHwHwCameraResourceService::jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_jpegencode>(this, config, _hidl_cb);
}
Return<int32_t> BpHwHwCameraResourceService::copybit(const HwCopybitParam& param) {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_copybit>(this, param);
}
Return<int32_t> BpHwHwCameraResourceService::jpegOpenClient(uint32_t width, uint32_t height) {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_jpegOpenClient>(this, width, height);
}
Return<int32_t> BpHwHwCameraResourceService::jpegCloseClient() {
    return forward<&V1_0::BpHwHwCameraResourceService::_hidl_jpegCloseClient>(this);
}
Return<int32_t> BpHwHwCameraResourceService::connect(const sp<IBase>& client, int32_t clientType) {
    return forward<&V1_1::BpHwHwCameraResourceService::_hidl_connect>(this, client, clientType);
}
Return<int32_t> BpHwHwCameraResourceService::disconnect(const sp<IBase>& client, int32_t clientType) {
    return forward<&V1_1::BpHwHwCameraResourceService::_hidl_disconnect>(this, client, clientType);
}
Return<bool> BpHwHwCameraResourceService::offLineAlgoQueryCap(const hidl_string& algoName) {
    return forward<&V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoQueryCap>(this, algoName);
}
Return<int32_t> BpHwHwCameraResourceService::offLineAlgoInit(const HwOffLineAlgoParam& param) {
    return forward<&V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoInit>(this, param);
}
Return<int32_t> BpHwHwCameraResourceService::offLineAlgoProcess(const HwOffLineAlgoParam& param) {
    return forward<&V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoProcess>(this, param);
}
Return<int32_t> BpHwHwCameraResourceService::offLineAlgoDeinit(const HwOffLineAlgoParam& param) {
    return forward<&V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoDeinit>(this, param);
}
Return<sp<IHwORBService>> BpHwHwCameraResourceService::getORBService() {
    return forward<&V1_3::BpHwHwCameraResourceService::_hidl_getORBService>(this);
}
Return<sp<IHwMatcherService>> BpHwHwCameraResourceService::getMatcherService() {
    return forward<&V1_4::BpHwHwCameraResourceService::_hidl_getMatcherService>(this);
}
Return<sp<IAlgoService>> BpHwHwCameraResourceService::createAlgoService() {
    return forward<&V1_5::BpHwHwCameraResourceService::_hidl_createAlgoService>(this);
}

// ==== Death links ============================================================

Return<bool> BpHwHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    // Death notices arrive on the pool threads, so the pool must run first.
    ProcessState::self()->startThreadPool();
    // Made before the lock is taken, so that the lock covers only the list
    // and the binder's own call.
    sp<hidl_binder_death_recipient> adapter = new hidl_binder_death_recipient(recipient, cookie, sp<IBase>(this));

    std::lock_guard<std::mutex> lock(deathRecipientsLock);
    // Kept whether or not the link succeeds, so that unlinkToDeath finds it.
    deathRecipients.push_back(adapter);
    // The client's cookie stays with the adapter; the binder sees none.
    const bool linked = remote()->linkToDeath(adapter, nullptr, 0) == OK;
    return linked;
}

Return<bool> BpHwHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    // Identity is the count block: a null argument matches an adapter made
    // for null, whose weak reference has none.
    const auto* wanted = recipient != nullptr ? recipient->getWeakRefs() : nullptr;

    std::lock_guard<std::mutex> lock(deathRecipientsLock);
    for (auto it = deathRecipients.rbegin(); it != deathRecipients.rend(); ++it) {
        if ((*it)->getRecipient().get_refs() != wanted) continue;
        const status_t err = remote()->unlinkToDeath(*it, nullptr, 0, nullptr);
        // Removed whatever the binder said: a link the binder no longer knows
        // is of no use to keep.
        deathRecipients.erase(std::next(it).base());
        return err == OK;
    }
    return false;
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
