#pragma once

#include <map>
#include <mutex>

#include <hwbinder/IBinder.h>

namespace android::hardware {

namespace details {
struct IncomingCall;
// Hands a two-way call that came from another process to `target` as
// IBinder::transact does, with `from` set for the dispatch. `callback` sends
// at most one reply and drops calls made after the dispatch ended, and the
// caller sends the reply as it stands when the handler returned without
// replying (a transport's reply state does both): so an unobserved call to
// a local object reaches its handler with no reply gate of its own.
status_t transactIncoming(IBinder* target, const IncomingCall& from, uint32_t code, const Parcel& data, Parcel* reply,
                          IBinder::TransactCallback&& callback);
}  // namespace details

// Attachments of one binder object (attachObject/findObject/detachObject).
class BinderObjectTable {
  public:
    ~BinderObjectTable();
    void attach(const void* id, void* object, void* cookie, IBinder::object_cleanup_func func);
    void* find(const void* id) const;
    void detach(const void* id);

  private:
    struct Entry {
        void* object;
        void* cookie;
        IBinder::object_cleanup_func func;
    };
    mutable std::mutex mLock;
    std::map<const void*, Entry> mEntries;
};

// A local binder object. transact() runs onTransact() on the calling thread.
//
// Reply rule, which every layer above relies on: a two-way caller always gets
// exactly one reply. When onTransact returns OK without having called the
// reply callback, transact() hands the reply parcel as it stands to the
// callback itself; later calls of the callback are ignored. A failure status
// is returned to the caller (a transport turns it into a failure reply).
class BHwBinder : public IBinder {
  public:
    BHwBinder();

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                      TransactCallback callback = nullptr) override;
    // A local object never dies on its own: INVALID_OPERATION.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;
    void attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func) override;
    void* findObject(const void* objectID) const override;
    void detachObject(const void* objectID) override;
    BHwBinder* localBinder() override;

    int getMinSchedulingPolicy() const { return mSchedPolicy; }
    int getMinSchedulingPriority() const { return mSchedPriority; }
    bool isRequestingSid() const { return mRequestingSid; }
    void setRequestingSid(bool requestingSid) { mRequestingSid = requestingSid; }

  protected:
    ~BHwBinder() override;

    // Handles one transaction. Default: UNKNOWN_TRANSACTION.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                TransactCallback callback);

    // Minimum scheduling policy and priority for the threads that serve this
    // object; set by stubs from the settings on record.
    int mSchedPolicy = 0;
    int mSchedPriority = 0;

  private:
    friend status_t details::transactIncoming(IBinder* target, const details::IncomingCall& from, uint32_t code,
                                              const Parcel& data, Parcel* reply, TransactCallback&& callback);

    bool mRequestingSid = false;
    BinderObjectTable mObjects;
};

// Base of every proxy: keeps the remote binder for the life of the proxy.
class BpHwRefBase : public virtual RefBase {
  public:
    IBinder* remote() const { return mRemote.get(); }

  protected:
    explicit BpHwRefBase(const sp<IBinder>& o);
    ~BpHwRefBase() override;
    void onFirstRef() override;
    void onLastStrongRef(const void* id) override;
    bool onIncStrongAttempted(uint32_t flags, const void* id) override;

  private:
    const sp<IBinder> mRemote;
};

}  // namespace android::hardware
