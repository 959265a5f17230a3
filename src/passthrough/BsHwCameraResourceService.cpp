/*
 * Stands between a caller and an implementation in the same process, running calls directly on the
 * caller's thread inside a trace section. Members pick their shape from PassthroughCall.h by
 * signature: plain values, result callbacks, client objects or sub-service handles. Two go another
 * way: notifySyspropsChanged is queued and does not wait for the implementation, and
 * setHALInstrumentation acts on the wrapper alone. The shared state is the implementation
 * reference and the queue, both set up by the constructor.
 */
#include <vendor/tavro/hardware/camera/camResource/1.6/BsHwCameraResourceService.h>

#include "PassthroughCall.h"

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService;
using ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService;
using ::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService;
using ::vendor::tavro::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::tavro::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::tavro::hardware::camera::camResource::V1_2::HwOffLineAlgoParam;

namespace {

// The most notifications that may wait at once. A client that fires
// notifications faster than the implementation handles them gets a refusal
// instead of growing the queue without bound.
constexpr size_t kOnewayQueueLimit = 3000;
constexpr const char kQueueFullMessage[] = "Passthrough oneway function queue exceeds maximum size.";

}  // namespace

// The implementation must not be null: the forwarding members dereference it without a check. The
// wrapper's strong reference keeps it alive for as long as the wrapper exists.
BsHwCameraResourceService::BsHwCameraResourceService(const sp<IHwCameraResourceService>& implementation)
    : HidlInstrumentor(detail::kPackage, detail::kInterfaceName), impl(implementation) {
    // Started here so that the queue and its bound exist before any member can push a task.
    onewayQueue.start(kOnewayQueueLimit);
}

BsHwCameraResourceService::~BsHwCameraResourceService() = default;

// ---- one-way queue ----

Return<void> BsHwCameraResourceService::addOnewayTask(std::function<void(void)> task) {
    // A full queue is reported at once through the Return; the caller is not made to wait for
    // room.
    if (!onewayQueue.push(task)) {
        return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, kQueueFullMessage);
    }
    // Ok says only that the task was queued, not that it has run or how it ended.
    return Status::ok();
}

// Opens the section on the caller's thread, then leaves the call itself to the queue. The section
// is closed in exactly one of two places: by the task after the implementation returns, or below
// when the task was refused.
Return<void> BsHwCameraResourceService::notifySyspropsChanged() {
    detail::halTraceBegin("HIDL::IHwCameraResourceService::notifySyspropsChanged::passthrough");
    // The task holds its own reference: the implementation outlives the task
    // even when the wrapper goes first. The call is one-way, so its outcome is
    // dropped unexamined; the end follows the implementation's return.
    Return<void> queued = addOnewayTask([service = impl] {
        (void)service->notifySyspropsChanged();
        detail::halTraceEnd();
    });
    // A refused task never runs, so its end would never come: close the section
    // here, on the thread that opened it.
    if (!queued.isOkUnchecked()) detail::halTraceEnd();
    // The test above used isOkUnchecked, so a refusal still counts as unread and is the caller's
    // to examine.
    return queued;
}

// ---- base methods ----

Return<void> BsHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) {
    // The list comes from the wrapped object, so a cast that consults the chain sees the
    // implementation's interfaces.
    return detail::forwardCallback("HIDL::IHwCameraResourceService::interfaceChain::passthrough", *impl,
                                   &IHwCameraResourceService::interfaceChain, _hidl_cb);
}

Return<void> BsHwCameraResourceService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    // The handle and the options go on by reference and the descriptor is not duplicated here, so
    // they are borrowed for the length of the call.
    return detail::forward("HIDL::IHwCameraResourceService::debug::passthrough", *impl,
                           &IHwCameraResourceService::debug, fd, options);
}

Return<void> BsHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return detail::forwardCallback("HIDL::IHwCameraResourceService::interfaceDescriptor::passthrough", *impl,
                                   &IHwCameraResourceService::interfaceDescriptor, _hidl_cb);
}

Return<void> BsHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) {
    return detail::forwardCallback("HIDL::IHwCameraResourceService::getHashChain::passthrough", *impl,
                                   &IHwCameraResourceService::getHashChain, _hidl_cb);
}

Return<void> BsHwCameraResourceService::setHALInstrumentation() {
    // The setting belongs to the HidlInstrumentor base that the constructor named. The
    // implementation is not told, and the caller gets ok whatever the configuration finds.
    configureInstrumentation(true);
    return Status::ok();
}

// Unlike the proxy, the wrapper keeps no list of recipients: the link, its cookie and the answer
// are all left to the implementation.
Return<bool> BsHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    return detail::forward("HIDL::IHwCameraResourceService::linkToDeath::passthrough", *impl,
                           &IHwCameraResourceService::linkToDeath, recipient, cookie);
}

// For a Return<void> the value check reads the status and nothing more, so a failed ping reaches
// the caller as a failed Return and does not end the process.
Return<void> BsHwCameraResourceService::ping() {
    return detail::forward("HIDL::IHwCameraResourceService::ping::passthrough", *impl, &IHwCameraResourceService::ping);
}

Return<void> BsHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return detail::forwardCallback("HIDL::IHwCameraResourceService::getDebugInfo::passthrough", *impl,
                                   &IHwCameraResourceService::getDebugInfo, _hidl_cb);
}

Return<bool> BsHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return detail::forward("HIDL::IHwCameraResourceService::unlinkToDeath::passthrough", *impl,
                           &IHwCameraResourceService::unlinkToDeath, recipient);
}

// ---- interface methods, codes 1 to 13 ----

Return<bool> BsHwCameraResourceService::isCopybitSupportedOutFormat(int32_t format) {
    // The argument is an lvalue, so Args is int32_t& and PassOn makes it a plain int32_t for the
    // traced branch. A failed Return comes back untouched, so the caller must test the status
    // before taking false as an answer.
    return detail::forward("HIDL::IHwCameraResourceService::isCopybitSupportedOutFormat::passthrough", *impl,
                           &IHwCameraResourceService::isCopybitSupportedOutFormat, format);
}

Return<int32_t> BsHwCameraResourceService::getCopybitDefaultOutFormat() {
    return detail::forward("HIDL::IHwCameraResourceService::getCopybitDefaultOutFormat::passthrough", *impl,
                           &IHwCameraResourceService::getCopybitDefaultOutFormat);
}

Return<int32_t> BsHwCameraResourceService::getCopybitOutUsage(uint32_t format) {
    return detail::forward("HIDL::IHwCameraResourceService::getCopybitOutUsage::passthrough", *impl,
                           &IHwCameraResourceService::getCopybitOutUsage, format);
}

Return<void> BsHwCameraResourceService::jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) {
    // The callback is last in the interface method but stands before config here, because the
    // remaining arguments form a trailing pack; forwardCallback puts it last again when it calls
    // the implementation.
    return detail::forwardCallback("HIDL::IHwCameraResourceService::jpegencode::passthrough", *impl,
                                   &IHwCameraResourceService::jpegencode, _hidl_cb, config);
}

// The parameter block is passed by reference in both the traced and the untraced branch, so the
// implementation works on the caller's own object.
Return<int32_t> BsHwCameraResourceService::copybit(const HwCopybitParam& param) {
    return detail::forward("HIDL::IHwCameraResourceService::copybit::passthrough", *impl,
                           &IHwCameraResourceService::copybit, param);
}

Return<int32_t> BsHwCameraResourceService::jpegOpenClient(uint32_t width, uint32_t height) {
    // Width and height have the same type, so the compiler would not notice if they were swapped;
    // keep them in interface order.
    return detail::forward("HIDL::IHwCameraResourceService::jpegOpenClient::passthrough", *impl,
                           &IHwCameraResourceService::jpegOpenClient, width, height);
}

// Opens and closes are not counted here; a close without an open goes on to the implementation
// like any other.
Return<int32_t> BsHwCameraResourceService::jpegCloseClient() {
    return detail::forward("HIDL::IHwCameraResourceService::jpegCloseClient::passthrough", *impl,
                           &IHwCameraResourceService::jpegCloseClient);
}

Return<int32_t> BsHwCameraResourceService::connect(const sp<IBase>& client, int32_t clientType) {
    // If an in-process client cannot be wrapped, the caller gets EX_TRANSACTION_FAILED with a
    // value of 0, so the status has to be read before the number.
    return detail::forwardWithClient("HIDL::IHwCameraResourceService::connect::passthrough", *impl,
                                     &IHwCameraResourceService::connect, client, clientType);
}

Return<int32_t> BsHwCameraResourceService::disconnect(const sp<IBase>& client, int32_t clientType) {
    // The client is wrapped afresh, so the implementation may see a different object here than
    // connect gave it for the same in-process client; the address alone does not identify a
    // client.
    return detail::forwardWithClient("HIDL::IHwCameraResourceService::disconnect::passthrough", *impl,
                                     &IHwCameraResourceService::disconnect, client, clientType);
}

Return<bool> BsHwCameraResourceService::offLineAlgoQueryCap(const hidl_string& algoName) {
    return detail::forward("HIDL::IHwCameraResourceService::offLineAlgoQueryCap::passthrough", *impl,
                           &IHwCameraResourceService::offLineAlgoQueryCap, algoName);
}

// Init, process and deinit are forwarded independently. The wrapper remembers nothing between
// them, so their order is the implementation's to enforce.
Return<int32_t> BsHwCameraResourceService::offLineAlgoInit(const HwOffLineAlgoParam& param) {
    return detail::forward("HIDL::IHwCameraResourceService::offLineAlgoInit::passthrough", *impl,
                           &IHwCameraResourceService::offLineAlgoInit, param);
}

Return<int32_t> BsHwCameraResourceService::offLineAlgoProcess(const HwOffLineAlgoParam& param) {
    return detail::forward("HIDL::IHwCameraResourceService::offLineAlgoProcess::passthrough", *impl,
                           &IHwCameraResourceService::offLineAlgoProcess, param);
}

Return<int32_t> BsHwCameraResourceService::offLineAlgoDeinit(const HwOffLineAlgoParam& param) {
    return detail::forward("HIDL::IHwCameraResourceService::offLineAlgoDeinit::passthrough", *impl,
                           &IHwCameraResourceService::offLineAlgoDeinit, param);
}

// ---- sub-service getters, codes 14 to 17 ----

Return<sp<IHwORBService>> BsHwCameraResourceService::getORBService() {
    // An ok null from the implementation stays ok with a null handle, so a caller has to test both
    // the status and the handle.
    return detail::forwardGetter("HIDL::IHwCameraResourceService::getORBService::passthrough", *impl,
                                 &IHwCameraResourceService::getORBService);
}

Return<sp<IHwMatcherService>> BsHwCameraResourceService::getMatcherService() {
    // Wrapping an in-process handle needs a passthrough constructor registered for the
    // sub-service's own descriptor; without one the call fails even though the implementation
    // succeeded.
    return detail::forwardGetter("HIDL::IHwCameraResourceService::getMatcherService::passthrough", *impl,
                                 &IHwCameraResourceService::getMatcherService);
}

Return<sp<IAlgoService>> BsHwCameraResourceService::createAlgoService() {
    // Whether this yields a new object or an existing one is up to the implementation; the wrapper
    // handles it as it does the other getters.
    return detail::forwardGetter("HIDL::IHwCameraResourceService::createAlgoService::passthrough", *impl,
                                 &IHwCameraResourceService::createAlgoService);
}

Return<sp<IHwDceService>> BsHwCameraResourceService::getDceService() {
    // The wrapper handed back refers to the sub-service and not to this object, so the caller may
    // keep it after this wrapper is gone.
    return detail::forwardGetter("HIDL::IHwCameraResourceService::getDceService::passthrough", *impl,
                                 &IHwCameraResourceService::getDceService);
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
