// Requests of tools to a running process (hidl/ProcessControl.h): the
// handlers of this process, and asking another process by its pid through
// its transport.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <hidl/ProcessControl.h>
#include <hwbinder/Parcel.h>

#include "ProcessTransport.h"
#include "Transport.h"
#include "RuntimeDirectory.h"
#include "Wire.h"

namespace android::hardware::details {
namespace {

// `lock` guards the map. The handlers are shared so that one being run outlives its replacement or
// removal.
struct Handlers {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const ControlHandler>> byTopic;
};

// Never destroyed: handlers are installed from static initializers of other
// files and asked until the process ends.
Handlers& handlers() {
    static Handlers* const h = new Handlers;
    return *h;
}

// Takes the handlers' lock itself, and a std::mutex is not recursive: a caller must not hold it.
// Topics "a" and "b" give "a, b", in the map's sorted order.
std::string knownTopics() {
    Handlers& h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    std::string topics;
    for (const auto& [topic, handler] : h.byTopic) topics += (topics.empty() ? "" : ", ") + topic;
    return topics.empty() ? "none" : topics;
}

// The names in `dir` of process sockets ("p<pid>-…") whose process lives.
std::vector<std::pair<pid_t, std::string>> processSockets(const std::string& dir) {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const dirent* e = readdir(d)) {
        const pid_t pid = pidOfName(e->d_name);
        // Must come before the kill below, which takes 0 or a negative number for a process group.
        if (pid <= 0) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // A socket left by a process that is gone names nobody.
        if (kill(pid, 0) != 0 && errno != EPERM) continue;
        found.emplace_back(pid, e->d_name);
    }
    closedir(d);
    // Sorted by pid, then name: transportProcesses needs the entries of one process side by side,
    // and controlProcess takes the first of them.
    std::sort(found.begin(), found.end());
    return found;
}

// The layout decodeControlRequest reads back, in the same order: topic "t" with words "a" and "b"
// and json set is 1, "t", 2, "a", "b". The first write that fails stops the rest.
status_t encodeRequest(const std::string& topic, const std::vector<std::string>& args, bool json, Parcel* p) {
    status_t err = p->writeUint32(json ? 1 : 0);
    if (err == OK) err = p->writeString(topic);
    if (err == OK) err = p->writeUint32(static_cast<uint32_t>(args.size()));
    for (size_t i = 0; err == OK && i < args.size(); ++i) err = p->writeString(args[i]);
    return err;
}

}  // namespace

// An empty handler removes the topic; any other replaces what was there.
void setControlHandler(const std::string& topic, ControlHandler handler) {
    std::shared_ptr<const ControlHandler> next =
            handler ? std::make_shared<const ControlHandler>(std::move(handler)) : nullptr;
    Handlers& h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    if (next == nullptr) {
        h.byTopic.erase(topic);
    } else {
        h.byTopic[topic] = std::move(next);
    }
}

// Checks the caller first, then finds the handler, then runs it on this thread. When it refuses,
// `out` holds the reason as text, beside the status.
status_t answerControlRequest(uid_t callerUid, const std::string& topic, const std::vector<std::string>& args,
                              bool json, std::string* out) {
    out->clear();
    // Only the process's own user (and root) may change what it records or
    // how its calls fail.
    if (callerUid != 0 && callerUid != getuid()) {
        *out = "process " + std::to_string(getpid()) + " runs as uid " + std::to_string(getuid()) +
               " and takes control requests only from that user or root, not from uid " + std::to_string(callerUid);
        return PERMISSION_DENIED;
    }
    // The handler is copied out under the lock and run without it. It may thus call
    // setControlHandler itself, and knownTopics below can take the lock.
    std::shared_ptr<const ControlHandler> handler;
    {
        Handlers& h = handlers();
        std::lock_guard<std::mutex> guard(h.lock);
        auto it = h.byTopic.find(topic);
        if (it != h.byTopic.end()) handler = it->second;
    }
    if (handler == nullptr) {
        *out = "process " + std::to_string(getpid()) + " has no control topic \"" + topic +
               "\" (it has: " + knownTopics() + ")";
        return NAME_NOT_FOUND;
    }
    return (*handler)(args, json, out);
}

// The handler's status travels inside the reply, apart from any error of the transport. The return
// value only tells whether the reply could be written.
status_t encodeControlAnswer(status_t status, const std::string& answer, Parcel* reply) {
    status_t err = reply->writeInt32(status);
    return err == OK ? reply->writeString(answer) : err;
}

// The outputs hold a request only when this returns OK; after a failed read they may be partly
// filled. The word count comes from the sender, so it is held against the bytes left before the
// loop: 40 bytes allow 5 words at most.
status_t decodeControlRequest(const Parcel& p, std::string* topic, std::vector<std::string>* args, bool* json) {
    uint32_t flag = 0;
    uint32_t count = 0;
    status_t err = p.readUint32(&flag);
    if (err == OK) err = p.readString(topic);
    if (err == OK) err = p.readUint32(&count);
    // Each word takes at least 8 bytes: a count beyond what is left is a lie.
    if (err == OK && count > p.dataAvail() / 8) err = BAD_VALUE;
    args->clear();
    for (uint32_t i = 0; err == OK && i < count; ++i) {
        std::string word;
        err = p.readString(&word);
        args->push_back(std::move(word));
    }
    *json = flag != 0;
    return err;
}

status_t controlProcess(pid_t pid, const std::string& topic, const std::vector<std::string>& args, bool json,
                        std::string* out) {
    out->clear();
    // Our own process is asked directly, without a transport, and with our own uid, which passes
    // the caller check.
    if (pid == getpid()) return answerControlRequest(getuid(), topic, args, json, out);
    Transport* t = transportOrNull();
    if (t == nullptr) {
        std::string dir, why;
        bool isManager = false;
        (void)transportStatus(&dir, &isManager, &why);
        *out = why.empty() ? "the transport cannot start in this process" : why;
        return NO_INIT;
    }
    std::vector<std::pair<pid_t, std::string>> sockets = processSockets(t->runtime.path);
    // A process may have several sockets here; the first by name is used.
    auto it = std::find_if(sockets.begin(), sockets.end(), [&](const auto& s) { return s.first == pid; });
    if (it == sockets.end()) {
        *out = "no process " + std::to_string(pid) + " with a transport in runtime directory " + t->runtime.path;
        return NAME_NOT_FOUND;
    }
    sp<Peer> peer = t->reachPeer(it->second);
    if (peer == nullptr) {
        *out = "process " + std::to_string(pid) + " is gone";
        return DEAD_OBJECT;
    }
    Parcel request;
    Parcel reply;
    if (status_t err = encodeRequest(topic, args, json, &request); err != OK) return err;
    // An error here means that the call itself failed. A failure of the handler comes back as a
    // successful call, with its status in the reply.
    if (status_t err = t->transact(peer.get(), kControlTarget, kControlTransaction, request, &reply, 0); err != OK) {
        *out = "process " + std::to_string(pid) + " did not answer: " + statusToString(err);
        return err;
    }
    int32_t status = OK;
    if (reply.readInt32(&status) != OK || reply.readString(out) != OK) {
        *out = "process " + std::to_string(pid) + " answered with bytes that are not a control answer";
        return BAD_VALUE;
    }
    // The other process's status, with its text already in `out`, also when the status is an
    // error.
    return status;
}

// Lists each process once, by rising pid; empty when there is no transport.
std::vector<pid_t> transportProcesses() {
    std::vector<pid_t> pids;
    Transport* t = transportOrNull();
    if (t == nullptr) return pids;
    for (const auto& [pid, name] : processSockets(t->runtime.path)) {
        // Comparing with the last pid is enough as the list is sorted: 12, 12, 40 gives 12, 40.
        if (pids.empty() || pids.back() != pid) pids.push_back(pid);
    }
    return pids;
}

}  // namespace android::hardware::details
