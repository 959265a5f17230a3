#pragma once

// The one shape of a call from a proxy, shared by every client static of the
// runtime and of the interface libraries:
//
//   request  interface token, then what `writeArgs` writes
//   reply    (two-way only) status record, then, only when it carries no
//            exception, what `readResults` reads
//
// Thread rule: no state and no lock; any number of calls may run at once.
// Lifetime rule: the parcels are local, and the strong reference to the
// binder lasts for the transaction only.

#include <cstdint>
#include <utility>

#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace android::hardware::details {

// Performs one call on IInterface::asBinder(self) with transaction `code`
// and `flags`. `writeArgs` is status_t(Parcel*), `readResults` is
// status_t(const Parcel&); a reader hands results to a result callback only
// after it has read all of them, so the callback runs once and only on
// success.
//
// Every outcome is folded into the Return: a failed write, transaction or
// read becomes Status::fromStatusT of its code, an exception in the reply's
// status record comes back as read, and a one-way call is ok once sent. An
// object without a binder has no one left to answer, as for a dead remote
// object: DEAD_OBJECT.
template <typename WriteArgs, typename ReadResults>
Return<void> clientCall(IInterface* self, const char* token, uint32_t code, uint32_t flags, WriteArgs&& writeArgs,
                        ReadResults&& readResults) {
    Parcel data;
    Parcel reply;
    status_t err = data.writeInterfaceToken(token);
    if (err == OK) err = writeArgs(&data);
    if (err != OK) return Status::fromStatusT(err);
    {
        sp<IBinder> binder = IInterface::asBinder(self);
        if (binder == nullptr) return Status::fromStatusT(DEAD_OBJECT);
        err = binder->transact(code, data, &reply, flags);
    }
    if (err != OK) return Status::fromStatusT(err);
    if ((flags & IBinder::FLAG_ONEWAY) != 0) return Status::ok();

    Status status;
    if (err = readFromParcel(&status, reply); err != OK) return Status::fromStatusT(err);
    if (!status.isOk()) return status;
    if (err = readResults(reply); err != OK) return Status::fromStatusT(err);
    return Status::ok();
}

// For calls without arguments or without results.
inline status_t noCallArgs(Parcel* /*data*/) { return OK; }
inline status_t noCallResults(const Parcel& /*reply*/) { return OK; }

}  // namespace android::hardware::details
