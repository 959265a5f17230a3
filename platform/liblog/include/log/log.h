#pragma once

#include <stdint.h>

// The platform's log. Every message becomes one line on stderr:
//
//   12-24 16:03:01.123  4711  4713 I hwservicemanager: serving /run/camres
//
// month-day and local time to the millisecond, pid, thread id, level letter,
// tag, text. A line is written with one write(2) of at most 4000 bytes, so
// lines of several threads and processes sharing one stderr never
// interleave; longer texts are cut, newlines inside the text become spaces.
//
// Level: messages below the minimum priority are dropped. The minimum comes
// from the setting CAMRES_LOG_LEVEL (one of android::logging::levelNames();
// default info), read at the first message; an unknown value keeps info and
// says so once (utils/Settings.h).
//
// Usage: define LOG_TAG before including this header, then
//   ALOGE("cannot open %s: %s", path, strerror(errno));
//
// Thread rule: every function may be called from any thread at any time,
// also before main and after exit has started. Lifetime rule: no state to
// set up or tear down.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

// Writes `text` under `tag` at `priority`. Returns the bytes written, 0 when
// the priority is filtered out, or a negative errno when the write failed.
int __android_log_write(int priority, const char* tag, const char* text);

// printf-style form of __android_log_write.
int __android_log_print(int priority, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Whether a message at `priority` would be written now. `tag` and `fallback`
// are accepted for the device's signature; the level is process-wide here.
int __android_log_is_loggable(int priority, const char* tag, int fallback);

// Sets the minimum priority for the whole process, overriding the setting;
// returns the previous one. ANDROID_LOG_DEFAULT goes back to the setting.
int32_t __android_log_set_minimum_priority(int32_t priority);

// The minimum priority in force.
int32_t __android_log_get_minimum_priority(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace android::logging {
// The words CAMRES_LOG_LEVEL takes, most verbose first, comma-separated:
// "verbose, debug, info, warn, error, silent". For usage texts.
const char* levelNames();
}  // namespace android::logging
#endif

#ifndef LOG_TAG
#define LOG_TAG NULL
#endif

#define ALOGV(...) ((void)__android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__))
#define ALOGD(...) ((void)__android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__))
#define ALOGI(...) ((void)__android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__))
#define ALOGW(...) ((void)__android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__))
#define ALOGE(...) ((void)__android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__))
