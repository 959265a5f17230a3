/*
 * Turns a status code into text for messages, trying the platform's own names first, then errno
 * names, then the bare number.
 */
#include <utils/Errors.h>

#include <cstring>

namespace android {

std::string statusToString(status_t s) {
    // Named codes win over errno: -32 gives "DEAD_OBJECT", not "EPIPE". NO_ERROR equals OK, so a
    // case for it would be a duplicate and not compile.
    switch (s) {
        case OK: return "OK";
        case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case BAD_TYPE: return "BAD_TYPE";
        case FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
        case UNEXPECTED_NULL: return "UNEXPECTED_NULL";
        case FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case NO_MEMORY: return "NO_MEMORY";
        case INVALID_OPERATION: return "INVALID_OPERATION";
        case BAD_VALUE: return "BAD_VALUE";
        case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case PERMISSION_DENIED: return "PERMISSION_DENIED";
        case NO_INIT: return "NO_INIT";
        case ALREADY_EXISTS: return "ALREADY_EXISTS";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case BAD_INDEX: return "BAD_INDEX";
        case NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case WOULD_BLOCK: return "WOULD_BLOCK";
        case TIMED_OUT: return "TIMED_OUT";
        case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
    }
    // The other codes are negated errno values (a failed system call handed
    // on): name those too, so a message never shows a bare number.
    if (s < 0 && s > -4096) {
        // The range check keeps INT32_MIN out, so -s cannot overflow. glibc returns null for
        // numbers it doesn't know, which then fall through.
        if (const char* name = strerrorname_np(-s); name != nullptr) {
            return std::string(name) + " (" + std::strerror(-s) + ")";
        }
    }
    // Reached by positive codes too: 5 gives "status 5".
    return "status " + std::to_string(s);
}

}  // namespace android
