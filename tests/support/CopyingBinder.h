#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "RemoteBinderRecord.h"

namespace camres::testing {

// A binder that looks remote (localBinder() is null) and stands in front of a
// target binder, normally a stub. Every transaction really goes through the
// parcel encoding: the request is copied into a fresh parcel for the target,
// and the target's reply is copied back into the caller's reply, so a test
// over a CopyingBinder sees what a cross-process call would see.
//
// Binder objects inside a copied parcel are translated like a transport does:
// a local binder becomes a CopyingBinder on it (so the other side sees a
// remote object), a CopyingBinder is unwrapped to its target (so an object
// that comes back home is local again), any other binder passes unchanged.
// File descriptors are dup()ed.
//
// transact(code, data, reply, flags, cb):
//   - setDead(true): returns DEAD_OBJECT, the target is not reached, nothing
//     is recorded except the transaction count;
//   - otherwise records code, flags and the request bytes, runs
//     target->transact(code, copy, &serverReply, flags, nullptr), copies
//     serverReply into *reply and, when the target returned OK, the call is
//     two-way and `cb` is set, calls cb(*reply) once. The target's status is
//     returned unchanged; a failing copy returns the copy's status.
//
// Death links behave like a remote binder's: linkToDeath keeps the recipient
// weakly (OK, or DEAD_OBJECT once dead), unlinkToDeath removes the link with
// the same recipient and cookie (OK, NAME_NOT_FOUND when there is none),
// sendObituary() marks the binder dead and tells every linked recipient that
// still lives binderDied(this), once.
//
// Thread rule: any thread; transactions may run concurrently (the records are
// under a mutex, the target is called without it). Lifetime rule: holds its
// target strongly for its whole life; reference counted like any binder.
class CopyingBinder : public RemoteBinderRecord {
  public:
    explicit CopyingBinder(const android::sp<android::hardware::IBinder>& target);

    android::status_t transact(uint32_t code, const android::hardware::Parcel& data, android::hardware::Parcel* reply,
                               uint32_t flags = 0, TransactCallback callback = nullptr) override;
    android::status_t linkToDeath(const android::sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                  uint32_t flags = 0) override;
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                    uint32_t flags = 0, android::wp<DeathRecipient>* outRecipient = nullptr) override;

    const android::sp<android::hardware::IBinder>& target() const { return targetBinder; }

    // While dead, transact returns DEAD_OBJECT without reaching the target.
    void setDead(bool dead);
    bool isDead() const;
    // Marks the binder dead and notifies the linked recipients that still live.
    void sendObituary();

    // The byte stream of the last request that reached the target (whose
    // code and flags are lastCode() and lastFlags()).
    std::vector<uint8_t> lastRequest() const;

    // Copies `from` into `to` with the binder and fd translation above. Returns
    // OK or the first failure (`to` is then emptied).
    static android::status_t copyParcel(const android::hardware::Parcel& from, android::hardware::Parcel* to);

  private:
    const android::sp<android::hardware::IBinder> targetBinder;
    // Under `mutex`.
    bool markedDead = false;
    std::vector<uint8_t> lastRequestBytes;
};

}  // namespace camres::testing
