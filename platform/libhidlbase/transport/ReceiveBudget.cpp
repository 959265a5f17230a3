#include "ReceiveBudget.h"

#include <cstdint>
#include <utility>

#include <utils/Settings.h>

namespace android::hardware::details {

namespace {

// A byte count or a count from `name`: a positive number, a byte count
// optionally with a k, m or g suffix (powers of 1024); else the default,
// with a warning.
size_t setting(const char* name, size_t fallback, bool bytes) {
    const android::IntegerSetting s{name, static_cast<int64_t>(fallback), 1, INT64_MAX, bytes ? "bytes" : "", {},
                                    bytes};
    return static_cast<size_t>(android::readSetting(s));
}

}  // namespace

ReceiveLimits ReceiveLimits::fromEnvironment() {
    ReceiveLimits l;
    l.peerPartialBytes = setting("CAMRES_RECV_PEER_BYTES", l.peerPartialBytes, true);
    l.processPartialBytes = setting("CAMRES_RECV_PROCESS_BYTES", l.processPartialBytes, true);
    l.peerOnewayBytes = setting("CAMRES_ONEWAY_PEER_BYTES", l.peerOnewayBytes, true);
    l.peerConnections = setting("CAMRES_PEER_CONNECTIONS", l.peerConnections, false);
    return l;
}

ReceiveBudget::ReceiveBudget(ReceiveLimits limits) : configured(limits) {}

std::shared_ptr<ReceiveQuota> ReceiveBudget::admitConnection(pid_t pid) {
    {
        std::lock_guard<std::mutex> guard(lock);
        Account& a = accounts[pid];
        if (a.connections >= configured.peerConnections) return nullptr;
        ++a.connections;
    }
    return std::make_shared<ReceiveQuota>(shared_from_this(), pid);
}

bool ReceiveBudget::reservePartial(pid_t pid, size_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    Account& a = accounts[pid];
    if (a.partialBytes + bytes > configured.peerPartialBytes || totalPartial + bytes > configured.processPartialBytes) {
        return false;
    }
    a.partialBytes += bytes;
    totalPartial += bytes;
    return true;
}

void ReceiveBudget::chargePartial(pid_t pid, size_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    accounts[pid].partialBytes += bytes;
    totalPartial += bytes;
}

void ReceiveBudget::releasePartial(pid_t pid, size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(lock);
        Account& a = accounts[pid];
        a.partialBytes -= std::min(a.partialBytes, bytes);
        totalPartial -= std::min(totalPartial, bytes);
    }
    gaveBack();
}

bool ReceiveBudget::admitOneway(pid_t pid, size_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    Account& a = accounts[pid];
    if (a.onewayBytes + bytes > configured.peerOnewayBytes) return false;
    a.onewayBytes += bytes;
    return true;
}

void ReceiveBudget::releaseOneway(pid_t pid, size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(lock);
        Account& a = accounts[pid];
        a.onewayBytes -= std::min(a.onewayBytes, bytes);
    }
    gaveBack();
}

void ReceiveBudget::dropConnection(pid_t pid) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = accounts.find(pid);
    if (it == accounts.end()) return;
    Account& a = it->second;
    if (a.connections > 0) --a.connections;
    // A sender with nothing here any more leaves no trace.
    if (a.connections == 0 && a.partialBytes == 0 && a.onewayBytes == 0) accounts.erase(it);
}

void ReceiveBudget::gaveBack() {
    releases.fetch_add(1);
    if (waiting.load() == 0) return;
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> guard(lock);
        ready.swap(resumes);
        waiting.store(0);
    }
    for (std::function<void()>& resume : ready) resume();
}

void ReceiveBudget::whenRoom(uint64_t generation, std::function<void()> resume) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Counted as waiting before `releases` is looked at, as a give-back
        // counts itself before it looks at `waiting`: one of the two sees
        // the other. Given back since the refusal: the reader tries again now.
        resumes.push_back(std::move(resume));
        waiting.store(resumes.size());
        if (releases.load() == generation) return;
        resume = std::move(resumes.back());
        resumes.pop_back();
        waiting.store(resumes.size());
    }
    resume();
}

}  // namespace android::hardware::details
