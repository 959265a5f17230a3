#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <hwbinder/Binder.h>

namespace android::hardware {

// The channel to the process that owns a remote object; supplied by the
// transport. Thread-safe: many threads transact at once.
class BinderConnection : public virtual RefBase {
  public:
    // Runs one transaction on the remote object `handle`. For a two-way call
    // blocks until the reply is in *reply; DEAD_OBJECT once the peer is gone.
    virtual status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;
    // The last local proxy of `handle` is gone: the peer may let the object go.
    virtual void releaseHandle(uint64_t handle) = 0;
};

// A binder object of another process, reached through a BinderConnection.
// There is one per remote object per process while it lives, so death links
// and attached objects are shared by every user of that object.
//
// Death: sendObituary() (called by the transport once the peer is gone) marks
// the binder dead; every later transact and linkToDeath gives DEAD_OBJECT, and
// each recipient still linked and alive is told exactly once.
class BpHwBinder : public IBinder {
  public:
    BpHwBinder(const sp<BinderConnection>& connection, uint64_t handle);

    uint64_t handle() const { return mHandle; }
    const sp<BinderConnection>& connection() const { return mConnection; }
    bool isDead() const;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                      TransactCallback callback = nullptr) override;
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
    // NAME_NOT_FOUND when no link with that recipient and cookie exists;
    // DEAD_OBJECT after death.
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;
    void attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func) override;
    void* findObject(const void* objectID) const override;
    void detachObject(const void* objectID) override;
    BpHwBinder* remoteBinder() override;

    // Marks the binder dead and notifies its recipients, on the calling
    // thread. Only the first call has an effect.
    void sendObituary();

  protected:
    ~BpHwBinder() override;
    void onLastStrongRef(const void* id) override;

  private:
    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    const sp<BinderConnection> mConnection;
    const uint64_t mHandle;
    mutable std::mutex mLock;
    // Written under mLock; read without it on every transaction, which must
    // not contend on a lock shared by all threads that use this binder.
    std::atomic<bool> mDead{false};
    std::vector<Obituary> mObituaries;
    BinderObjectTable mObjects;
};

}  // namespace android::hardware
