#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include <utils/misc.h>

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;

const char* IHwCameraResourceService::descriptor =
        "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService";

namespace {

using Digest = hidl_array<uint8_t, 32>;

constexpr size_t kChainLength = 8;

// SHA-256 of the frozen definitions, in interface-chain order: entry n is the
// digest of the interface that entry n of interfaceChain names. Entries 1 to 7
// are interfaces/camResource/1.6 ... 1.0/IHwCameraResourceService.hal; entry 8
// is the published digest of android.hidl.base@1.0::IBase. A test recomputes
// the first seven from the files, so code and definitions cannot drift apart.
constexpr uint8_t kHashChain[kChainLength][32] = {
        // vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService
        {0xfb, 0x20, 0xb0, 0xea, 0x5d, 0xdd, 0x48, 0x23, 0xc9, 0xa9, 0x43, 0xbe, 0x08, 0x84, 0xf4, 0x65,
         0x2b, 0xdf, 0x6a, 0x54, 0xe1, 0x22, 0x0f, 0x9b, 0x5f, 0x57, 0x7c, 0x1a, 0x98, 0x5d, 0xd5, 0xd8},
        // vendor.tavro.hardware.camera.camResource@1.5::IHwCameraResourceService
        {0xf8, 0x14, 0x40, 0x6b, 0xe4, 0xe8, 0x12, 0x45, 0xee, 0x4a, 0x79, 0x8f, 0x84, 0x7d, 0x95, 0xf5,
         0x8c, 0xac, 0x05, 0xb9, 0x0a, 0x5a, 0x0f, 0xce, 0xba, 0x36, 0xd9, 0x84, 0x87, 0x85, 0x7b, 0x26},
        // vendor.tavro.hardware.camera.camResource@1.4::IHwCameraResourceService
        {0x06, 0x8f, 0x6e, 0x0e, 0xcf, 0x8d, 0xbc, 0x80, 0xff, 0xc4, 0x8c, 0x77, 0xd4, 0x84, 0xb1, 0x38,
         0xb8, 0xa4, 0x55, 0x5a, 0xa0, 0x2f, 0x07, 0xe1, 0x62, 0x5b, 0xcc, 0xcd, 0x4d, 0x99, 0x13, 0x73},
        // vendor.tavro.hardware.camera.camResource@1.3::IHwCameraResourceService
        {0x56, 0xfb, 0x95, 0xa7, 0x5c, 0x2b, 0x5d, 0xfb, 0xd6, 0xef, 0xad, 0x51, 0x11, 0xa3, 0x19, 0xad,
         0x11, 0xbf, 0x21, 0xf7, 0x0d, 0x1d, 0x5e, 0x72, 0x80, 0xa9, 0x75, 0xeb, 0x4d, 0xb2, 0xff, 0x2a},
        // vendor.tavro.hardware.camera.camResource@1.2::IHwCameraResourceService
        {0x63, 0x36, 0xb6, 0x77, 0x2c, 0x75, 0x8c, 0x2f, 0x64, 0x18, 0x21, 0xc6, 0x1b, 0x7f, 0xf1, 0x77,
         0x65, 0x70, 0x36, 0xc1, 0xf4, 0x45, 0x83, 0x92, 0xf1, 0x51, 0x59, 0x21, 0x9f, 0x54, 0xa4, 0x97},
        // vendor.tavro.hardware.camera.camResource@1.1::IHwCameraResourceService
        {0x9e, 0x6f, 0x91, 0x85, 0x7b, 0xdc, 0x84, 0x92, 0x7b, 0x9b, 0xf3, 0xa2, 0x3d, 0x15, 0x15, 0xe1,
         0xb2, 0x4a, 0x5b, 0xee, 0xa4, 0x9f, 0xad, 0xc6, 0x62, 0x7d, 0xd9, 0xa2, 0x72, 0xb7, 0x42, 0xea},
        // vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService
        {0xf0, 0xa8, 0x4b, 0xa0, 0x12, 0x38, 0x43, 0x1d, 0xbb, 0xd1, 0x6d, 0x47, 0x3e, 0xd9, 0xf6, 0x6c,
         0xd4, 0xae, 0x3d, 0x28, 0x50, 0xe1, 0xb0, 0x07, 0x9e, 0x6f, 0x28, 0xdd, 0x54, 0xd6, 0x9b, 0x62},
        // android.hidl.base@1.0::IBase
        {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85, 0xbc, 0x49, 0x94, 0x26, 0xad, 0xae, 0x3e, 0xbe,
         0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd, 0x69, 0x57, 0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c},
};

// One list of all eight digests, built by the vector's list constructor.
template <size_t... I>
hidl_vec<Digest> makeHashChain(std::index_sequence<I...>) {
    return hidl_vec<Digest>{Digest(kHashChain[I])...};
}

}  // namespace

// The defaults never fail. In all four callback forms an empty result
// callback is skipped rather than called: calling it would throw out of the
// library, and there is nobody to tell.
//
// Entries 2 to 8 of the chain are read from the other libraries on every
// call, never copied here, so the chain always names what they define.
Return<void> IHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) {
    const hidl_vec<hidl_string> chain{
            hidl_string(IHwCameraResourceService::descriptor),
            hidl_string(::vendor::tavro::hardware::camera::camResource::V1_5::IHwCameraResourceService::descriptor),
            hidl_string(::vendor::tavro::hardware::camera::camResource::V1_4::IHwCameraResourceService::descriptor),
            hidl_string(::vendor::tavro::hardware::camera::camResource::V1_3::IHwCameraResourceService::descriptor),
            hidl_string(::vendor::tavro::hardware::camera::camResource::V1_2::IHwCameraResourceService::descriptor),
            hidl_string(::vendor::tavro::hardware::camera::camResource::V1_1::IHwCameraResourceService::descriptor),
            hidl_string(::vendor::tavro::hardware::camera::camResource::V1_0::IHwCameraResourceService::descriptor),
            hidl_string(IBase::descriptor),
    };
    if (_hidl_cb) _hidl_cb(chain);
    return Void();
}

Return<void> IHwCameraResourceService::debug(const hidl_handle& /* fd */, const hidl_vec<hidl_string>& /* options */) {
    return Void();
}

Return<void> IHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    const hidl_string text(IHwCameraResourceService::descriptor);
    if (_hidl_cb) _hidl_cb(text);
    return Void();
}

Return<void> IHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) {
    const hidl_vec<Digest> chain = makeHashChain(std::make_index_sequence<kChainLength>());
    if (_hidl_cb) _hidl_cb(chain);
    return Void();
}

Return<void> IHwCameraResourceService::setHALInstrumentation() { return Void(); }

// Nothing is registered and the recipient is never told: an in-process
// object does not die apart from its caller.
Return<bool> IHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t /* cookie */) {
    return recipient != nullptr;
}

Return<void> IHwCameraResourceService::ping() { return Void(); }

Return<void> IHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    DebugInfo info;
    info.pid = -1;
    info.ptr = 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    if (_hidl_cb) _hidl_cb(info);
    return Void();
}

Return<void> IHwCameraResourceService::notifySyspropsChanged() {
    ::android::report_sysprop_change();
    return Void();
}

Return<bool> IHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return recipient != nullptr;
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
