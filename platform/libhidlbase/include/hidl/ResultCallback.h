#pragma once

// A result callback runs exactly once before its method returns. Where an
// implementation breaks that, whoever called it says so in one log line,
// in the implementation's process: it returned without calling the callback
// (the call then fails with resultCallbackNotCalled(), the same status on
// every road: binder across processes, binder in-process, passthrough), or
// it called it again (that call is ignored).
//
// Thread rule: any thread. Lifetime rule: nothing kept.

#include <hidl/Status.h>

namespace android::hardware::details {

// `method` is "<interface>::<method>", `descriptor` the full name of the
// interface that declares it.
void logResultCallbackCalledAgain(const char* method, const char* descriptor);

// Logs the fault and gives EX_ILLEGAL_STATE, "<method> returned without
// calling its result callback".
Status resultCallbackNotCalled(const char* method, const char* descriptor);

}  // namespace android::hardware::details
