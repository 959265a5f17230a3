// hwservicemanager: the hardware service manager of this system.
//
//   hwservicemanager [--policy FILE] [--ready-fd N] [--threads N]
//
// Serves android.hidl.manager@1.0::IServiceManager at
// <runtime dir>/hwservicemanager (runtime dir: CAMRES_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/camres, else /tmp/camres-<uid>). --policy (or the setting
// CAMRES_SM_POLICY) names the registration policy file; without one only the
// runtime directory's owner may register. --ready-fd gets one line, "ready",
// once the manager answers, and is then closed.
//
// Exit codes: 1 the manager could not start (another one runs, or the
// runtime directory is unusable), 2 bad arguments or policy.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <utils/Errors.h>

#include "AccessPolicy.h"
#include "ServiceManager.h"

namespace {

using ::android::hidl::manager::implementation::AccessPolicy;
using ::android::hidl::manager::implementation::ServiceManager;

int usage() {
    std::fprintf(stderr, "usage: hwservicemanager [--policy FILE] [--ready-fd N] [--threads N]\n");
    return 2;
}

bool parseNumber(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// Socket files of processes that were killed stay behind; one that nobody
// answers any more is removed. Only process sockets ("p<pid>-...") are
// touched.
void sweepStaleSockets(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != 'p' || std::strchr(e->d_name, '-') == nullptr) continue;
        const std::string path = dir + "/" + e->d_name;
        sockaddr_un addr{};
        if (path.size() >= sizeof(addr.sun_path)) continue;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED) {
            unlink(path.c_str());
        }
        close(fd);
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    std::string policyPath;
    if (const char* p = std::getenv("CAMRES_SM_POLICY"); p != nullptr) policyPath = p;
    long readyFd = -1;
    long threads = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--policy") {
            policyPath = argv[++i];
        } else if (arg == "--ready-fd") {
            if (!parseNumber(argv[++i], &readyFd)) return usage();
        } else if (arg == "--threads") {
            if (!parseNumber(argv[++i], &threads) || threads == 0) return usage();
        } else {
            return usage();
        }
    }

    // The transport serves only from a runtime directory owned by our own
    // effective uid, so that uid is the directory's owner.
    AccessPolicy policy(geteuid());
    if (!policyPath.empty()) {
        std::string error;
        if (policy.load(policyPath, &error) != ::android::OK) {
            std::fprintf(stderr, "hwservicemanager: policy %s: %s\n", policyPath.c_str(), error.c_str());
            return 2;
        }
    }

    ::android::hardware::configureRpcThreadpool(static_cast<size_t>(threads), true);
    ::android::sp<ServiceManager> manager = new ServiceManager(std::move(policy));
    if (::android::status_t err = ::android::hardware::details::becomeServiceManager(manager); err != ::android::OK) {
        std::fprintf(stderr, "hwservicemanager: cannot serve in %s: %s\n",
                     ::android::hardware::details::runtimeDirectory().c_str(),
                     ::android::statusToString(err).c_str());
        return 1;
    }
    sweepStaleSockets(::android::hardware::details::runtimeDirectory());
    if (readyFd >= 0) {
        const char line[] = "ready\n";
        (void)!write(static_cast<int>(readyFd), line, sizeof(line) - 1);
        close(static_cast<int>(readyFd));
    }
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
