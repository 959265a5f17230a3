#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "RemoteBinderRecord.h"

namespace camres::testing {

// A binder that looks remote (localBinder() is null) and whose behaviour the
// test sets.
//
// transact(code, data, reply, flags, cb) counts the call, remembers code and
// flags, and runs the handler the test set: handler(code, data, reply, flags).
// When the handler returns OK, the call is two-way and `cb` is set, cb(*reply)
// is called once. The handler's status is returned. Without a handler every
// transaction returns UNKNOWN_TRANSACTION.
//
// linkToDeath / unlinkToDeath record each call (recipient kept weakly, cookie,
// flags) and return the status the test set (OK by default). A link that
// returned OK stays in place until an OK unlink with the same recipient and
// cookie removes it; sendObituary() tells every recipient still linked and
// alive binderDied(this), once, and empties the links.
//
// Thread rule: any thread; the handler runs without the binder's lock, so it
// may call back into the binder. Lifetime rule: reference counted; keeps the
// handler (and whatever it captures) until destroyed or replaced.
class FakeRemoteBinder : public RemoteBinderRecord {
  public:
    using Handler = std::function<android::status_t(uint32_t code, const android::hardware::Parcel& data,
                                                    android::hardware::Parcel* reply, uint32_t flags)>;

    struct DeathCall {
        android::wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    FakeRemoteBinder() = default;
    explicit FakeRemoteBinder(Handler handler) : currentHandler(std::move(handler)) {}

    void setHandler(Handler handler);
    void setLinkResult(android::status_t status);
    void setUnlinkResult(android::status_t status);

    android::status_t transact(uint32_t code, const android::hardware::Parcel& data, android::hardware::Parcel* reply,
                               uint32_t flags = 0, TransactCallback callback = nullptr) override;
    android::status_t linkToDeath(const android::sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                  uint32_t flags = 0) override;
    android::status_t unlinkToDeath(const android::wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                    uint32_t flags = 0, android::wp<DeathRecipient>* outRecipient = nullptr) override;

    // Notifies and drops every link in place.
    void sendObituary();

    // transactionCount(), lastCode(), lastFlags() and linkCount() (links made
    // with OK and not removed since) come from RemoteBinderRecord.
    std::vector<DeathCall> linkCalls() const;
    std::vector<DeathCall> unlinkCalls() const;

  private:
    // Under `mutex`.
    Handler currentHandler;
    android::status_t linkResult = android::OK;
    android::status_t unlinkResult = android::OK;
    std::vector<DeathCall> recordedLinkCalls;
    std::vector<DeathCall> recordedUnlinkCalls;
};

}  // namespace camres::testing
