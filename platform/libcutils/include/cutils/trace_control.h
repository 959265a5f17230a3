#pragma once

// Control of the trace stand-in, for tests, tools and the platform's own
// threads; the library code never includes this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace android::trace {

// Receives every begin and end, on the thread that issued it. Must be
// thread-safe: sections are issued from any thread.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void begin(const char* name) = 0;
    virtual void end() = 0;
};

// Replaces the enabled-tag mask (takes effect for the next reading). Turning
// tracing off (a non-zero mask becomes zero) while an export runs writes the
// export's buffered events to its file before returning.
void setEnabledTags(uint64_t tags);

// Installs `sink` (null: events are dropped). The previous sink is returned; it
// may still receive events issued concurrently with this call, so its owner
// keeps it alive until those callers are done (tests install sinks while no
// traced call runs).
std::shared_ptr<TraceSink> setSink(std::shared_ptr<TraceSink> sink);

// Names the calling thread `name` in trace files: the thread-name record of
// every file this thread writes events to carries the full text. Also sets
// the kernel's name of the thread, which keeps only the first 15 bytes.
// Threads that never call this are named by their kernel name. Any thread;
// may be called again to rename.
void setTraceThreadName(const char* name);

// Records an instant event `name` of the calling thread with `argsJson` (the
// text of one JSON object) as its args, for the running Chrome trace export;
// other sinks do not take it, and it is dropped when no export runs. The
// platform notes what a section alone cannot show with it, such as the
// status of a failed call. A name and args longer than 1000 bytes together
// are dropped rather than cut.
void traceInstant(const char* name, std::string_view argsJson);

// ============================================================================
// Chrome trace-event export (trace_export.cpp).
//
// One process-wide sink that writes every section as a "B"/"E" event with pid,
// tid and a CLOCK_MONOTONIC timestamp in microseconds, so files of several
// processes on one machine line up on a single time axis. Every thread that
// writes events gets a "thread_name" record, the process a "process_name".
// The events of one thread stand in the file in the order they happened;
// those of different threads are not sorted by time among each other (the
// viewers sort by timestamp).
//
// No system call per event: each thread appends its events to buffers of its
// own (the thread id is read once per thread), and one background writer
// turns them into JSON and writes them with one pwrite per block. The writer
// takes a buffer as soon as it is full, and drains partly filled buffers
// within about 20 ms of the last event, so the file trails a running process
// by that much. Each block is written together with the closing brackets at
// the file's end, and the next block overwrites them: after every completed
// write the file is one complete JSON object.
//
// Nothing recorded is dropped silently. A thread whose buffer is full hands
// it to the writer and takes a fresh one; while the buffers in flight use the
// whole buffer limit (setTraceBufferLimit) it waits for the writer to return
// one, up to a bound. Only when that bound passes or memory cannot be had is
// an event dropped; the file then holds metadata records "dropped_events"
// with the number dropped so far (the last one holds the total).
//
// What reaches the file: everything recorded before a flush (a full buffer,
// the periodic drain, flushChromeTraceExport, turning tracing off, stopping,
// normal process exit). A process that ends without exit handlers running
// (SIGKILL, an unhandled SIGTERM, _exit) leaves the events up to its last
// flush, as whole events in a file that parses; the events buffered since are
// lost. The one exception is a kill that lands while a block is being
// written: the kernel may then keep only the block's first pages, and the
// file ends inside that block without its closing brackets
// (camres-trace-merge reads such a file up to its last whole event).
//
// Thread rule: any thread. Lifetime rule: the exporter lives until
// stopChromeTraceExport() or process exit; a forked child that does not exec
// drops its events instead of writing into its parent's file.

// Opens `path` (created or truncated, mode 0600), installs the exporter as the
// sink and returns true. On failure (null or empty path, file cannot be
// opened or written) returns false and leaves the current sink and any
// running export untouched. A running export is stopped first. Does not
// change the tag mask.
bool startChromeTraceExport(const char* path);

// Reads the settings of the environment and starts the export they ask for;
// runs by itself when libcutils loads. CAMRES_TRACE_FILE names the file: "%p"
// in it becomes the pid; a name without "%p" gets "-<pid>" inserted before
// its first dot (or appended), so that several processes given one name each
// write their own file, and one line starting with "camres-trace: " on stderr
// names the file written. Otherwise CAMRES_TRACE_DIR names a directory that
// receives "<program>-<pid>.trace.json". CAMRES_TRACE_TAGS (decimal or 0x
// hex) sets the tag mask; with an export and no mask, ATRACE_TAG_HAL is
// enabled. Returns true when an export was started.
bool startChromeTraceExportFromEnvironment();

// Writes every event recorded before the call (by any thread) to the file and
// returns true once it is written; false when no export runs or the write
// failed.
bool flushChromeTraceExport();

// Writes out what is buffered, removes the exporter's sink (if it is still
// the installed one) and closes the file. Events issued concurrently with the
// call may be missing. Does nothing when no export runs.
void stopChromeTraceExport();

// The file of the running export, or "" when none runs (also after a failed
// write, which ends the export).
std::string chromeTraceExportPath();

// The memory the export may hold in event buffers besides the one each
// thread fills (default 64 MiB; at least one 64 KiB buffer), and how long a
// thread whose buffer is full waits at that limit for the writer to return
// one before it drops its event (default 2 s). A smaller limit takes effect
// as buffers come back.
void setTraceBufferLimit(size_t bytes, std::chrono::milliseconds waitForBuffer);

}  // namespace android::trace
