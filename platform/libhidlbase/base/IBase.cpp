/*
 * Supplies the IBase descriptor and hash, the behaviour of an object that overrides nothing, and a
 * text form of DebugInfo. Methods with a result hand it to the callback before they return, which
 * lets the server stub write its reply during the call.
 */
#include <android/hidl/base/1.0/IBase.h>

#include <utils/misc.h>

namespace android::hidl::base::V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

// Proxy and stub both use this text as the interface token, and BnHwBase::checkSubclass compares
// against it, so the two sides must agree on it.
const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

// The length is part of the wire format: readHashes refuses an entry that is not 32 bytes long.
const uint8_t kIBaseHash[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85, 0xbc, 0x49, 0x94,
                                0x26, 0xad, 0xae, 0x3e, 0xbe, 0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd,
                                0x69, 0x57, 0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};

// The defaults below are those of a plain IBase. An empty result callback is
// skipped rather than called: there is nobody to tell.

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    // One name here and one hash in getHashChain, so entry 0 of both lists describes the same
    // interface.
    if (_hidl_cb) _hidl_cb(hidl_vec<hidl_string>{descriptor});
    return Void();
}

Return<void> IBase::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Void(); }

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb(hidl_string(descriptor));
    return Void();
}

Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>{hidl_array<uint8_t, 32>(kIBaseHash)});
    return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

// Records nothing and ignores the cookie; the answer only tells whether a recipient was given.
Return<bool> IBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t) { return recipient != nullptr; }

Return<void> IBase::ping() { return Void(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    DebugInfo info;
    // Constants that describe no real process or object.
    info.pid = -1;
    info.ptr = 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    if (_hidl_cb) _hidl_cb(info);
    return Void();
}

Return<void> IBase::notifySyspropsChanged() {
    ::android::report_sysprop_change();
    return Void();
}

Return<bool> IBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) { return recipient != nullptr; }

// Every object is an IBase: the cast is the identity, null included.
Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool) { return parent; }

std::string toString(const DebugInfo& info) {
    const char* arch = "UNKNOWN";
    switch (info.arch) {
        case DebugInfo::Architecture::UNKNOWN: arch = "UNKNOWN"; break;
        case DebugInfo::Architecture::IS_64BIT: arch = "IS_64BIT"; break;
        case DebugInfo::Architecture::IS_32BIT: arch = "IS_32BIT"; break;
        // The enum may hold a number without a name, as readDebugInfo casts the int32 it reads.
        // Null selects the numeric form below, so 99 prints as 99.
        default: arch = nullptr; break;
    }
    // The pointer is printed in decimal. The defaults of getDebugInfo give {.pid = -1, .ptr = 0,
    // .arch = IS_64BIT}.
    std::string out = "{.pid = " + std::to_string(info.pid) + ", .ptr = " + std::to_string(info.ptr) + ", .arch = ";
    out += arch != nullptr ? arch : std::to_string(static_cast<int32_t>(info.arch));
    return out + "}";
}

}  // namespace android::hidl::base::V1_0
