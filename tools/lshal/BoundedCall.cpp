#include "BoundedCall.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <hidl/ServiceManagement.h>

namespace camres::lshal {
namespace {

std::atomic<long long> timeoutMs{1000};
std::atomic<int> abandoned{0};

}  // namespace

void setCallTimeout(std::chrono::milliseconds timeout) { timeoutMs.store(timeout.count()); }

std::chrono::milliseconds callTimeout() { return std::chrono::milliseconds(timeoutMs.load()); }

void noteAbandonedCall() { abandoned.fetch_add(1); }

void endProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (abandoned.load() == 0) std::exit(code);
    // _exit skips the transport's exit handler, which removes this
    // process's socket ("p<pid>-..." in the runtime directory): remove it
    // here, so that every timed-out run does not leave one behind.
    const std::string dir = ::android::hardware::details::runtimeDirectory();
    std::string mine = "p";
    mine += std::to_string(getpid());
    mine += '-';
    if (DIR* d = opendir(dir.c_str()); d != nullptr) {
        while (dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind(mine, 0) == 0) unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    _exit(code);
}

}  // namespace camres::lshal
