// Sorts a looked-up object into one this process can serve (OK), none at all (NAME_NOT_FOUND) or
// one living in another process (INVALID_OPERATION), and logs either refusal.
#define LOG_TAG "LegacySupport"

#include <hidl/LegacySupport.h>

#include <log/log.h>

namespace android::hardware::details {

status_t checkPassthroughImplementation(const char* descriptor, const std::string& name,
                                        const sp<::android::hidl::base::V1_0::IBase>& service) {
    if (service == nullptr) {
        ALOGE("cannot serve %s/%s: its implementation could not be loaded (the lines above say what was tried)",
              descriptor, name.c_str());
        return NAME_NOT_FOUND;
    }
    // Comes after the null test, since it calls through the pointer.
    if (service->isRemote()) {
        ALOGE("cannot serve %s/%s: the lookup gave another process's object, not an implementation loaded here",
              descriptor, name.c_str());
        return INVALID_OPERATION;
    }
    return OK;
}

}  // namespace android::hardware::details
