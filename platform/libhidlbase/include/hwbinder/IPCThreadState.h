#pragma once

#include <sys/types.h>

namespace android::hardware {

// Per-thread view of the transaction being served. Outside a transaction the
// caller is this process itself.
class IPCThreadState {
  public:
    static IPCThreadState* self();

    pid_t getCallingPid() const { return mCallingPid; }
    uid_t getCallingUid() const { return mCallingUid; }

    // Set by the transport around each incoming transaction; returns the
    // previous identity packed for restoreCallingIdentity().
    long long setCallingIdentity(pid_t pid, uid_t uid);
    void restoreCallingIdentity(long long token);

  private:
    IPCThreadState();
    pid_t mCallingPid;
    uid_t mCallingUid;
};

}  // namespace android::hardware
