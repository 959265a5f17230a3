#include "ThreadState.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

namespace android::hardware::details {

namespace {

struct ThreadRegistry {
    std::mutex lock;
    std::unordered_map<uint64_t, ThreadState*> threads;
};

ThreadRegistry& threadRegistry() {
    static auto* registry = new ThreadRegistry();  // leaked: threads leave it at exit
    return *registry;
}

}  // namespace

ThreadState::ThreadState() : token(randomId()) {
    ThreadRegistry& r = threadRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.threads[token] = this;
}

ThreadState::~ThreadState() {
    ThreadRegistry& r = threadRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.threads.erase(token);
}

status_t ThreadState::prepareToWait() {
    if (wakeFd.isValid()) return OK;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno == ENOMEM ? NO_MEMORY : -errno;
    wakeFd.reset(fd);
    return OK;
}

uint64_t callSecret() {
    // One getrandom per batch keeps a call's cost at a few nanoseconds.
    constexpr size_t kBatch = 32;
    thread_local uint64_t batch[kBatch];
    thread_local size_t left = 0;
    for (;;) {
        if (left == 0) {
            if (getrandom(batch, sizeof(batch), 0) != static_cast<ssize_t>(sizeof(batch))) {
                for (uint64_t& v : batch) v = randomId();
            }
            left = kBatch;
        }
        const uint64_t v = batch[--left];
        if (v != 0) return v;
    }
}

bool handToWaitingThread(uint64_t token, uint64_t secret, Watch* w, Message& msg) {
    ThreadRegistry& registry = threadRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.threads.find(token);
    if (found == registry.threads.end()) return false;
    ThreadState* target = found->second;
    std::lock_guard<std::mutex> targetGuard(target->lock);
    if (target->waiting == 0 || !target->wakeFd.isValid() || secret == 0 ||
        std::find(target->secrets.begin(), target->secrets.end(), secret) == target->secrets.end()) {
        return false;
    }
    w->release();
    target->inbox.push_back(Handoff{w, std::move(msg)});
    const uint64_t one = 1;
    (void)!write(target->wakeFd.get(), &one, sizeof(one));
    if (target->shmWait != nullptr) target->shmWait->poke();
    return true;
}

}  // namespace android::hardware::details
