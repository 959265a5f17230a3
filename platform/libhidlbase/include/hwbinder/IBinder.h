#pragma once

#include <cstdint>
#include <functional>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android::hardware {

class BHwBinder;
class BpHwBinder;
class Parcel;

// A binder object: local (BHwBinder, lives in this process) or remote
// (BpHwBinder, stands for an object of another process). Tests make fake
// remote binders by subclassing IBinder and overriding transact(); every other
// operation has a harmless default.
class IBinder : public virtual RefBase {
  public:
    enum : uint32_t {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x0effffff,
        // Codes of the base interface live above the interface methods.
        FIRST_RESERVED_TRANSACTION = 0x0f000000,
        LAST_RESERVED_TRANSACTION = 0x0fffffff,
    };
    enum : uint32_t {
        FLAG_ONEWAY = 0x00000001,
    };

    // Receives the reply of a two-way transaction, once.
    using TransactCallback = std::function<void(Parcel&)>;

    // Runs a transaction. For a two-way call (flags without FLAG_ONEWAY) the
    // calling thread waits until the reply is in *reply (and has been handed
    // to `callback`, when one is given). Returns OK, or the status that the
    // transport or the handler failed with (DEAD_OBJECT once the peer died).
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                              TransactCallback callback = nullptr) = 0;

    class DeathRecipient : public virtual RefBase {
      public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Asks to be told once when this binder's process dies. The binder keeps
    // only a weak reference to `recipient`: whoever links it keeps it alive,
    // and dropping the last strong reference silently ends the link.
    // Default: INVALID_OPERATION.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0);
    // Removes the link made with the same recipient and cookie. Default:
    // INVALID_OPERATION.
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                                   wp<DeathRecipient>* outRecipient = nullptr);

    // True when this object is of the subclass named by `subclassID` (an
    // interface descriptor). Default: false.
    virtual bool checkSubclass(const void* subclassID) const;

    typedef void (*object_cleanup_func)(const void* id, void* obj, void* cleanupCookie);
    // Per-object attachments, cleaned up when the binder is destroyed.
    // Defaults keep nothing.
    virtual void attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func);
    virtual void* findObject(const void* objectID) const;
    virtual void detachObject(const void* objectID);

    virtual BHwBinder* localBinder();
    virtual BpHwBinder* remoteBinder();

  protected:
    IBinder();
    ~IBinder() override;
};

}  // namespace android::hardware
