/*
 * Reports two misuses of a result callback: a second call is just logged, while a missing call
 * also yields a failed Status.
 */
#include <hidl/ResultCallback.h>

#include <unistd.h>

#include <string>

#include <log/log.h>

namespace android::hardware::details {

namespace {
constexpr const char kTag[] = "HidlCall";
}  // namespace

void logResultCallbackCalledAgain(const char* method, const char* descriptor) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "%s of %s in pid %d called its result callback more than once: the later results are ignored",
                        method, descriptor, static_cast<int>(getpid()));
}

// The method name goes into the Status as well as the log, so the caller can tell which method
// failed; descriptor and pid appear in the log line alone.
Status resultCallbackNotCalled(const char* method, const char* descriptor) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "%s of %s in pid %d returned without calling its result callback: the call fails with "
                        "EX_ILLEGAL_STATE",
                        method, descriptor, static_cast<int>(getpid()));
    return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE,
                                     std::string(method) + " returned without calling its result callback");
}

}  // namespace android::hardware::details
