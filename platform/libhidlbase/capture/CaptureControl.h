#pragma once

#include <string>
#include <vector>

#include <utils/Errors.h>

namespace android::hardware::details {

// The "capture" control topic of this process:
//   start DIR [MAX_BYTES]   record into a new file in DIR, an absolute path
//                           (MAX_BYTES: a number, optionally with K, M or G)
//   stop                    write out, close; answers the final counts
//   status                  on/off, file, records, dropped, bytes
// With `json` the answer is one JSON object (an error: {"error": "..."}).
status_t handleCaptureControl(const std::vector<std::string>& args, bool json, std::string* out);

}  // namespace android::hardware::details
