#pragma once

// What the trace entry points (trace.cpp) need from the Chrome trace
// exporter (trace_export.cpp). Private to libcutils.

#include <cutils/trace_control.h>

#include <memory>
#include <string_view>

// Hidden: calls between the two files stay inside the library.
#define CAMRES_TRACE_INTERNAL __attribute__((visibility("hidden")))

namespace android::trace::detail {

// The exporter's sink: one object for the life of the process, so the entry
// points may call it without holding a reference.
CAMRES_TRACE_INTERNAL const std::shared_ptr<TraceSink>& exporterSink();

// Record one event of the calling thread for the running export; dropped when
// none runs. Called directly while the exporter is the installed sink.
CAMRES_TRACE_INTERNAL void exportBegin(const char* name);
CAMRES_TRACE_INTERNAL void exportEnd();
CAMRES_TRACE_INTERNAL void exportInstant(const char* name, std::string_view args);

// The tag mask went from non-zero to zero: the export writes out what it holds.
CAMRES_TRACE_INTERNAL void onTracingTurnedOff();

}  // namespace android::trace::detail
