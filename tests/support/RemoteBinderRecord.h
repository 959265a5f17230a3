#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <hwbinder/IBinder.h>

namespace camres::testing {

// The bookkeeping shared by the test binders that pose as remote ones
// (CopyingBinder, FakeRemoteBinder): the transaction count, code and flags
// of the last transaction, and the death links in place, each link a
// recipient (kept weakly) and a cookie. What a derived binder records, and
// when, is its own business; this keeps the records and answers for them.
//
// Thread rule: every record is under `mutex`, which a derived binder also takes
// for its own fields; the protected helpers expect the caller to hold it,
// except notifyDied, which must run without it. Lifetime rule: reference
// counted like any binder; recipients are never kept alive by a link.
class RemoteBinderRecord : public android::hardware::IBinder {
  public:
    size_t transactionCount() const;
    uint32_t lastCode() const;
    uint32_t lastFlags() const;
    // Number of death links in place.
    size_t linkCount() const;

  protected:
    struct Link {
        android::wp<DeathRecipient> recipient;
        void* cookie;
    };

    void countTransaction() { ++count; }
    void recordTransaction(uint32_t code, uint32_t flags) {
        lastTransactionCode = code;
        lastTransactionFlags = flags;
    }
    void addLink(const android::wp<DeathRecipient>& recipient, void* cookie) {
        deathLinks.push_back(Link{recipient, cookie});
    }
    // Removes the first link with this recipient and cookie and hands out its
    // recipient; false, with nothing changed, when there is none.
    bool removeLink(const android::wp<DeathRecipient>& recipient, void* cookie,
                    android::wp<DeathRecipient>* outRecipient);
    bool hasLinks() const { return !deathLinks.empty(); }
    // Empties the links and returns them, for notifyDied after the lock.
    std::vector<Link> takeLinks();
    // Tells each recipient in `links` that still lives binderDied(this), once.
    // Runs without `mutex`: recipients may call back into this binder.
    void notifyDied(const std::vector<Link>& links);

    mutable std::mutex mutex;

  private:
    size_t count = 0;
    uint32_t lastTransactionCode = 0;
    uint32_t lastTransactionFlags = 0;
    std::vector<Link> deathLinks;
};

}  // namespace camres::testing
