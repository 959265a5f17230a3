#pragma once

namespace android {

typedef void (*sysprop_change_callback)(void);

// Registers `cb` to run on every report_sysprop_change(). Callbacks run in
// order of decreasing priority; equal priorities run in registration order.
// Registering the same callback twice keeps one entry. Thread-safe.
void add_sysprop_change_callback(sysprop_change_callback cb, int priority);

// Removes a callback registered above; unknown callbacks are ignored.
void remove_sysprop_change_callback(sysprop_change_callback cb);

// Runs every registered callback synchronously on the calling thread. The
// callbacks run without the registry lock held, so a callback may register or
// remove callbacks (the change takes effect from the next report).
void report_sysprop_change();

}  // namespace android
