#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <utils/Errors.h>

// Faults injected into this process's calls on purpose, for tests and for
// people trying how clients live with a failing service: rules that fail,
// delay, drop or hold matching calls, or end the process. Rules come from
// CAMRES_FAULTS at load, from `camres-lshal fault add` at run time (the
// "fault" control topic, hidl/ProcessControl.h) or from here; their grammar
// is in docs/faults.md. Not part of the device's interface runtime:
// interface libraries never include this header.
namespace android::hardware::details {

// Installs the rules of `text` (one rule, or several separated by ';') in
// this process: OK with their ids, in order, appended to *ids (when given).
// A rule that does not parse refuses the whole text: BAD_VALUE, nothing
// installed, and *error names the rule, the column and what was expected.
status_t addFaultRules(std::string_view text, std::vector<uint32_t>* ids, std::string* error);

// Removes rule `id`, releasing the calls it holds: OK, or NAME_NOT_FOUND.
status_t clearFaultRule(uint32_t id);

// Removes every rule, releasing the calls they hold; returns how many.
size_t clearFaultRules();

// Waits until hang rule `id` holds at least `calls` calls, for a test that
// must know its call is held before it goes on: OK, TIMED_OUT after
// `timeout`, or NAME_NOT_FOUND (no such rule, or it was cleared meanwhile).
status_t waitForHeldCalls(uint32_t id, uint32_t calls, std::chrono::milliseconds timeout);

}  // namespace android::hardware::details
