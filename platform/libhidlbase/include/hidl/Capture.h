#pragma once

#include <cstdint>
#include <string>

#include <utils/Errors.h>

// Call recording of this process (hidl/CaptureFile.h has the format): the
// C++ side of CAMRES_CAPTURE_DIR and of the "capture" control topic. Not
// part of the device's interface runtime: interface libraries never include
// this header.
namespace android::hardware::details {

struct CaptureStatus {
    bool recording = false;
    // The file being written, or the last one written (empty when none was).
    std::string file;
    uint64_t records = 0;  // records in the file so far
    uint64_t dropped = 0;  // records not written: the size bound, or the writer behind
    uint64_t bytes = 0;    // the file's size so far
    uint64_t maxBytes = 0;
    // Why recording ended on its own (a failed write); empty otherwise.
    std::string failure;
};

// Starts recording every transaction of this process into a new file in
// `dir` (made 0700 when missing), bound to `maxBytes` (0: the setting
// CAMRES_CAPTURE_MAX_BYTES, else 256 MiB). *file gets the file's path.
// INVALID_OPERATION when already recording; another failure when the
// directory or the file cannot be made. *error says why.
status_t startCapture(const std::string& dir, uint64_t maxBytes, std::string* file, std::string* error);

// Writes what is buffered and the closing record, and closes the file.
// *last (may be null) gets the final counts. OK also when not recording.
status_t stopCapture(CaptureStatus* last);

// The state of recording, with what is buffered written out first.
CaptureStatus captureStatus();

}  // namespace android::hardware::details
