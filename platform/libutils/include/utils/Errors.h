#pragma once

#include <cstdint>
#include <string>

namespace android {

// Platform status codes. Zero is success; every failure is negative.
// OK, UNKNOWN_ERROR, BAD_TYPE and UNEXPECTED_NULL have fixed values that peers
// rely on. The others follow the Linux errno numbering, negated, as the device
// does, so that a code read from a log can be looked up in errno.h.
typedef int32_t status_t;

enum : status_t {
    OK = 0,
    NO_ERROR = OK,
    UNKNOWN_ERROR = INT32_MIN,            // -2147483648
    BAD_TYPE = UNKNOWN_ERROR + 1,         // -2147483647
    FDS_NOT_ALLOWED = UNKNOWN_ERROR + 7,  // -2147483641
    UNEXPECTED_NULL = UNKNOWN_ERROR + 8,  // -2147483640

    NO_MEMORY = -12,                         // -ENOMEM
    INVALID_OPERATION = -38,                 // -ENOSYS
    BAD_VALUE = -22,                         // -EINVAL
    NAME_NOT_FOUND = -2,                     // -ENOENT
    PERMISSION_DENIED = -1,                  // -EPERM
    NO_INIT = -19,                           // -ENODEV
    ALREADY_EXISTS = -17,                    // -EEXIST
    DEAD_OBJECT = -32,                       // -EPIPE
    BAD_INDEX = -75,                         // -EOVERFLOW
    NOT_ENOUGH_DATA = -61,                   // -ENODATA
    WOULD_BLOCK = -11,                       // -EWOULDBLOCK
    TIMED_OUT = -110,                        // -ETIMEDOUT
    UNKNOWN_TRANSACTION = -74,               // -EBADMSG
    FAILED_TRANSACTION = UNKNOWN_ERROR + 2,  // -2147483646
};

// Human-readable name of a status code: "DEAD_OBJECT", "OK", for another
// negated errno value its name and text ("EMFILE (Too many open files)"),
// else "status <number>".
std::string statusToString(status_t status);

}  // namespace android
