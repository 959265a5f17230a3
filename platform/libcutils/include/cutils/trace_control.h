#pragma once

// Control of the trace stand-in, for tests and tools; the library code never
// includes this header.

#include <cstdint>
#include <memory>
#include <string>

namespace android::trace {

// Receives every begin and end, on the thread that issued it. Must be
// thread-safe: sections are issued from any thread.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void begin(const char* name) = 0;
    virtual void end() = 0;
};

// Replaces the enabled-tag mask (takes effect for the next reading).
void setEnabledTags(uint64_t tags);

// Installs `sink` (null: events are dropped). The previous sink is returned; it
// may still receive events issued concurrently with this call, so its owner
// keeps it alive until those callers are done (tests install sinks while no
// traced call runs).
std::shared_ptr<TraceSink> setSink(std::shared_ptr<TraceSink> sink);

// Chrome trace-event export (trace_export.cpp). The exporter is one process-wide
// sink that writes every section as a "B"/"E" event with pid, tid and a
// CLOCK_MONOTONIC timestamp in microseconds, so files of several processes on
// one machine line up on a single time axis. The file is complete JSON after
// every event (the closing brackets are rewritten behind each one), so a
// process that is killed leaves a readable trace and nothing needs flushing.
// Thread rule: any thread. Lifetime rule: the exporter lives until
// stopChromeTraceExport() or process exit; a forked child that does not exec
// drops its events instead of writing into its parent's file.

// Opens `path` (created or truncated, mode 0600), installs the exporter as the
// sink and returns true. On failure (null or empty path, file cannot be
// opened) returns false and leaves the current sink and any running export
// untouched. A running export is stopped first. Does not change the tag mask.
bool startChromeTraceExport(const char* path);

// Reads the settings of the environment and starts the export they ask for;
// runs by itself when libcutils loads. CAMRES_TRACE_FILE names the file ("%p"
// in it becomes the pid); otherwise CAMRES_TRACE_DIR names a directory that
// receives "<program>-<pid>.trace.json". CAMRES_TRACE_TAGS (decimal or 0x hex)
// sets the tag mask; with an export and no mask, ATRACE_TAG_HAL is enabled.
// Returns true when an export was started.
bool startChromeTraceExportFromEnvironment();

// Removes the exporter's sink (if it is still the installed one) and closes
// the file. Does nothing when no export runs.
void stopChromeTraceExport();

// The file of the running export, or "" when none runs.
std::string chromeTraceExportPath();

}  // namespace android::trace
