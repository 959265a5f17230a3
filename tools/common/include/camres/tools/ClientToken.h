#pragma once

#include <unistd.h>

#include <cstdint>

#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>

namespace camres::tools {

// The object a client hands to connect()/disconnect(): the service keeps it
// only as the client's identity.
//
// Any interface whose library registers a stub and a passthrough constructor
// can cross both roads (another process, or a passthrough wrapper); a bare
// IBase has neither on this platform, so the token is a methodless
// DCE-service object. It reports its pid and address in getDebugInfo: a
// passthrough wrapper, made afresh for every call, forwards that query to
// the token, so the address stays the client's identity on that road too.
//
// Thread rule: immutable, any thread. Lifetime rule: reference counted; the
// service holds it between connect and disconnect.
struct ClientToken : public ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService {
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        ::android::hidl::base::V1_0::DebugInfo info;
        info.pid = getpid();
        info.ptr = reinterpret_cast<uint64_t>(this);
        info.arch = ::android::hidl::base::V1_0::DebugInfo::Architecture::IS_64BIT;
        if (cb) cb(info);
        return ::android::hardware::Return<void>();
    }
};

}  // namespace camres::tools
