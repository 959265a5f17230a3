/*
 * Carries each transaction over freshly built parcels, one for the request and one for the reply,
 * so the target never works on the caller's own parcels. transact drives that path and copyParcel
 * does the work in both directions, with translate choosing what each binder turns into. The dead
 * flag, the links and the records share one mutex, which is released before the target or a
 * recipient is called, so either may call back into this object.
 */
#include "CopyingBinder.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

using android::DEAD_OBJECT;
using android::NAME_NOT_FOUND;
using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::IBinder;
using android::hardware::Parcel;

namespace camres::testing {
namespace {

// What the other side of a process boundary would see for `b`.
sp<IBinder> translate(const sp<IBinder>& b) {
    if (b == nullptr) return b;
    // A CopyingBinder has no local binder, so without this case it would reach the last return and
    // come home still wrapped.
    if (auto* copying = dynamic_cast<CopyingBinder*>(b.get())) return copying->target();
    // Each pass makes a new wrapper: a local binder sent twice arrives as two objects, each with
    // its own dead flag and links.
    if (b->localBinder() != nullptr) return sp<IBinder>(new CopyingBinder(b));
    return b;
}

}  // namespace

CopyingBinder::CopyingBinder(const sp<IBinder>& target) : targetBinder(target) {}

status_t CopyingBinder::copyParcel(const Parcel& from, Parcel* to) {
    std::vector<uint8_t> bytes(from.data(), from.data() + from.dataSize());
    std::vector<sp<IBinder>> binders;
    binders.reserve(from.binders().size());
    for (const sp<IBinder>& b : from.binders()) binders.push_back(translate(b));
    std::vector<int> fds;
    fds.reserve(from.fds().size());
    for (int fd : from.fds()) {
        int copy = ::dup(fd);
        if (copy < 0) {
            // errno is saved first because close() may overwrite it. If the third of three dups
            // fails, the two copies already made are closed here.
            status_t err = -errno;
            for (int f : fds) ::close(f);
            to->freeData();
            return err;
        }
        fds.push_back(copy);
    }
    status_t err = to->setIpcData(std::move(bytes), std::move(binders), std::move(fds));
    if (err != OK) to->freeData();
    return err;
}

status_t CopyingBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 TransactCallback callback) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        countTransaction();
        if (markedDead) return DEAD_OBJECT;
        recordTransaction(code, flags);
        lastRequestBytes.assign(data.data(), data.data() + data.dataSize());
    }
    Parcel request;
    if (status_t err = copyParcel(data, &request); err != OK) return err;
    Parcel serverReply;
    // The target gets no callback, since the caller's must see the copied reply, not serverReply.
    status_t status = targetBinder->transact(code, request, &serverReply, flags, nullptr);
    if (status != OK) return status;
    if ((flags & FLAG_ONEWAY) != 0 || reply == nullptr) return OK;
    if (status_t err = copyParcel(serverReply, reply); err != OK) return err;
    if (callback) callback(*reply);
    return OK;
}

status_t CopyingBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t /*flags*/) {
    std::lock_guard<std::mutex> lock(mutex);
    if (markedDead) return DEAD_OBJECT;
    addLink(recipient, cookie);
    return OK;
}

status_t CopyingBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t /*flags*/,
                                      wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> lock(mutex);
    if (markedDead) return DEAD_OBJECT;
    return removeLink(recipient, cookie, outRecipient) ? OK : NAME_NOT_FOUND;
}

void CopyingBinder::setDead(bool dead) {
    std::lock_guard<std::mutex> lock(mutex);
    markedDead = dead;
}

bool CopyingBinder::isDead() const {
    std::lock_guard<std::mutex> lock(mutex);
    return markedDead;
}

void CopyingBinder::sendObituary() {
    std::vector<Link> links;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // After setDead(true) links may remain, and they are still notified; only a dead binder
        // without links stops here.
        if (markedDead && !hasLinks()) return;
        markedDead = true;
        links = takeLinks();
    }
    notifyDied(links);
}

std::vector<uint8_t> CopyingBinder::lastRequest() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastRequestBytes;
}

}  // namespace camres::testing
