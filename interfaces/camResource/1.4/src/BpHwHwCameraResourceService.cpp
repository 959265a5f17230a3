/*
 * Turns calls on a local version 1.4 object into transactions on a remote service. Apart from the
 * death links, each override passes the proxy twice, once as IInterface to transact on and once as
 * HidlInstrumentor, to a static of the class that owns the method: BpHwBase for base calls, or the
 * proxy of the version that introduced it. Death links go through shared helpers instead, working
 * on this proxy's mutex and adapter list.
 */
#include <vendor/tavro/hardware/camera/camResource/1.4/BpHwHwCameraResourceService.h>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <camres/hidl/DeathLinks.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BpHwHwCameraResourceService.h>

#include "Methods.h"

namespace vendor::tavro::hardware::camera::camResource::V1_4 {

using ::android::sp;
using ::android::hardware::BpInterface;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;

// The instrumentor takes package and interface name as two strings, while the descriptor joins
// them with "::"; both have to name version 1.4.
BpHwHwCameraResourceService::BpHwHwCameraResourceService(const sp<IBinder>& _hidl_impl)
    : BpInterface<IHwCameraResourceService>(_hidl_impl),
      HidlInstrumentor("vendor.tavro.hardware.camera.camResource@1.4", "IHwCameraResourceService") {}

// ---- Client statics of the methods introduced by 1.4 ----

Return<sp<matcherService::V1_0::IHwMatcherService>> BpHwHwCameraResourceService::_hidl_getMatcherService(IInterface* _hidl_this, HidlInstrumentor*) {
    // The instrumentor parameter is unnamed because it is not used here. Being static and taking a
    // plain IInterface, the function can also serve a later proxy that does not derive from this
    // class. The returned handle is marshalled through the InterfaceTraits in Methods.h.
    return detail::GetMatcherService::client(_hidl_this);
}

// ---- Base methods: remote calls through the base proxy's statics ----

Return<void> BpHwHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) { return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb); }
Return<void> BpHwHwCameraResourceService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) { return BpHwBase::_hidl_debug(this, this, fd, options); }
// Asks the remote object, which may implement a later version than 1.4. Without this override the
// call would fall back to the inherited local answer, which describes 1.4 whatever the remote
// really is.
Return<void> BpHwHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) { return BpHwBase::_hidl_interfaceDescriptor(this, this, _hidl_cb); }
Return<void> BpHwHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) { return BpHwBase::_hidl_getHashChain(this, this, _hidl_cb); }
Return<void> BpHwHwCameraResourceService::setHALInstrumentation() { return BpHwBase::_hidl_setHALInstrumentation(this, this); }
// The result is the transaction's own status, so a dead remote shows up as a failed Return.
Return<void> BpHwHwCameraResourceService::ping() { return BpHwBase::_hidl_ping(this, this); }
Return<void> BpHwHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) { return BpHwBase::_hidl_getDebugInfo(this, this, _hidl_cb); }
Return<void> BpHwHwCameraResourceService::notifySyspropsChanged() { return BpHwBase::_hidl_notifySyspropsChanged(this, this); }

Return<bool> BpHwHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    // The helper gets the mutex along with the list because several threads may link at once.
    // Adapters kept in the list stay alive as long as this proxy unless they are unlinked.
    return ::camres::hidl::linkToDeath(remote(), this, _hidl_mMutex, _hidl_mDeathRecipients, recipient, cookie);
}

Return<bool> BpHwHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    // Must use the same mutex and list as linkToDeath, since the adapter to remove is found there.
    // No cookie is passed, so links of one recipient that differ just in cookie cannot be told
    // apart.
    return ::camres::hidl::unlinkToDeath(remote(), _hidl_mMutex, _hidl_mDeathRecipients, recipient);
}

// ---- Interface methods: each through the static of the version that introduced it ----

Return<bool> BpHwHwCameraResourceService::isCopybitSupportedOutFormat(int32_t format) { return V1_0::BpHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat(this, this, format); }
Return<int32_t> BpHwHwCameraResourceService::getCopybitDefaultOutFormat() { return V1_0::BpHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat(this, this); }
Return<int32_t> BpHwHwCameraResourceService::getCopybitOutUsage(uint32_t format) { return V1_0::BpHwHwCameraResourceService::_hidl_getCopybitOutUsage(this, this, format); }
// The encode results arrive through the callback; the Return tells whether the call itself went
// through, so callers need to look at both.
Return<void> BpHwHwCameraResourceService::jpegencode(const V1_0::HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) { return V1_0::BpHwHwCameraResourceService::_hidl_jpegencode(this, this, config, _hidl_cb); }
Return<int32_t> BpHwHwCameraResourceService::copybit(const V1_0::HwCopybitParam& param) { return V1_0::BpHwHwCameraResourceService::_hidl_copybit(this, this, param); }
Return<int32_t> BpHwHwCameraResourceService::jpegOpenClient(uint32_t width, uint32_t height) { return V1_0::BpHwHwCameraResourceService::_hidl_jpegOpenClient(this, this, width, height); }
Return<int32_t> BpHwHwCameraResourceService::jpegCloseClient() { return V1_0::BpHwHwCameraResourceService::_hidl_jpegCloseClient(this, this); }
// Goes out as code 8, and disconnect as code 9, both introduced by 1.1.
Return<int32_t> BpHwHwCameraResourceService::connect(const sp<IBase>& client, int32_t clientType) { return V1_1::BpHwHwCameraResourceService::_hidl_connect(this, this, client, clientType); }
Return<int32_t> BpHwHwCameraResourceService::disconnect(const sp<IBase>& client, int32_t clientType) { return V1_1::BpHwHwCameraResourceService::_hidl_disconnect(this, this, client, clientType); }
// The static writes the 1.2 token although this proxy is 1.4, because the receiving side checks
// the token of the version that introduced the method. Routing it through another version's static
// would get the request refused.
Return<bool> BpHwHwCameraResourceService::offLineAlgoQueryCap(const hidl_string& algoName) { return V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoQueryCap(this, this, algoName); }
Return<int32_t> BpHwHwCameraResourceService::offLineAlgoInit(const V1_2::HwOffLineAlgoParam& param) { return V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoInit(this, this, param); }
Return<int32_t> BpHwHwCameraResourceService::offLineAlgoProcess(const V1_2::HwOffLineAlgoParam& param) { return V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoProcess(this, this, param); }
Return<int32_t> BpHwHwCameraResourceService::offLineAlgoDeinit(const V1_2::HwOffLineAlgoParam& param) { return V1_2::BpHwHwCameraResourceService::_hidl_offLineAlgoDeinit(this, this, param); }
Return<sp<orbService::V1_0::IHwORBService>> BpHwHwCameraResourceService::getORBService() { return V1_3::BpHwHwCameraResourceService::_hidl_getORBService(this, this); }
// Unqualified, so it picks this class's own static: 1.4 introduced the method, with code 15
// between getORBService at 14 and createAlgoService at 16.
Return<sp<matcherService::V1_0::IHwMatcherService>> BpHwHwCameraResourceService::getMatcherService() { return _hidl_getMatcherService(this, this); }

}  // namespace vendor::tavro::hardware::camera::camResource::V1_4
