// Finds and loads the shared library that implements a HIDL interface inside the calling process.
// The search path is built first, from CAMRES_PASSTHROUGH_PATH or else from the directories of the
// program and of this code. The loader then derives a file name and a symbol from the descriptor
// and tries each directory in order until one fetch function returns an object. Failed tries are
// collected as text in the report, so a caller that gets null can say why.
#define LOG_TAG "PassthroughLoader"

#include <hidl/PassthroughLoader.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <log/log.h>
#include <utils/Settings.h>

namespace android::hardware::details {

using ::android::hidl::base::V1_0::IBase;

namespace {

// An impl library's entry point: extern "C" IBase* HIDL_FETCH_<Interface>(
// const char* instance). Libraries commonly declare their own interface as
// the result; every interface has IBase as its first base, so the pointer is
// the same, and the call through this type is deliberate.
using FetchFunction = IBase* (*)(const char*);

#if defined(__clang__)
// Clang's function sanitizer compares the pointer's type with the callee's at an indirect call and
// would report a library that declares its own interface as the result. Keeping the call in this
// small wrapper limits the exemption to it.
__attribute__((no_sanitize("function")))
#endif
IBase*
callFetch(FetchFunction fetch, const char* instance) {
    return fetch(instance);
}

// "/system/lib/a.so" gives "/system/lib", "/a.so" gives "/", and a bare "a.so" gives ".".
std::string directoryOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

// The first occurrence keeps its place, because the order of the list is the order of the search.
void addOnce(std::vector<std::string>* dirs, std::string dir) {
    if (!dir.empty() && std::find(dirs->begin(), dirs->end(), dir) == dirs->end()) dirs->push_back(std::move(dir));
}

// dlerror() clears the error it returns, so call this once, right after the failing call and
// before another dl function.
std::string lastDlError() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

}  // namespace

std::vector<std::string> passthroughSearchPath() {
    std::vector<std::string> dirs;
    if (const std::optional<std::string_view> setting = settingText("CAMRES_PASSTHROUGH_PATH")) {
        const std::string all(*setting);
        std::string missing;  // "dir (why)" of each entry that is no directory
        size_t start = 0;
        for (;;) {
            // "/a::/b" yields "/a", "" and "/b": start moves from 0 to 3 to 4, and the entry
            // without a following colon ends the loop.
            const size_t colon = all.find(':', start);
            const size_t end = colon == std::string::npos ? all.size() : colon;
            std::string dir = all.substr(start, end - start);
            struct stat st {};
            const int statErr = dir.empty() || stat(dir.c_str(), &st) == 0 ? 0 : errno;
            if (dir.empty()) {
                // "a::b" or a trailing colon: nothing to search
            } else if (statErr != 0 || !S_ISDIR(st.st_mode)) {
                const char* why = statErr != 0 ? std::strerror(statErr) : "not a directory";
                missing += (missing.empty() ? "" : ", ") + dir + " (" + why + ")";
            } else {
                addOnce(&dirs, std::move(dir));
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        // A setting of only colons names nothing missing and returns an empty list here, without
        // the default directories.
        if (missing.empty()) return dirs;
        if (!dirs.empty()) {
            std::string used;
            for (const std::string& d : dirs) used += (used.empty() ? "" : ":") + d;
            warnSetting(
                    settingRefusal("CAMRES_PASSTHROUGH_PATH", all, "a list of existing directories: " + missing, used));
            return dirs;
        }
        // Not one entry was usable, so control goes on to the default directories below.
        warnSetting(settingRefusal("CAMRES_PASSTHROUGH_PATH", all, "a list of existing directories: " + missing,
                                   "the program's directory and libhidlbase's"));
    }
    // A program's own -impl.so next to it wins over anything installed with
    // the platform, as a project's build directory holds both.
    char self[PATH_MAX];
    // readlink() adds no terminating null, hence the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) addOnce(&dirs, directoryOf(std::string(self, static_cast<size_t>(n))));
    Dl_info info{};
    // Looking up the address of a function defined here gives the path of the binary that contains
    // this code.
    if (dladdr(reinterpret_cast<void*>(&passthroughSearchPath), &info) != 0 && info.dli_fname != nullptr) {
        addOnce(&dirs, directoryOf(info.dli_fname));
    }
    return dirs;
}

sp<IBase> loadPassthroughImplementation(const std::string& descriptor, const std::string& instance,
                                        PassthroughLoadReport* report) {
    PassthroughLoadReport scratch;
    PassthroughLoadReport& r = report != nullptr ? *report : scratch;
    // A report used for an earlier load must not keep its old attempts.
    r = PassthroughLoadReport{};
    const size_t colons = descriptor.find("::");
    if (colons == std::string::npos || descriptor.find('@') > colons) {
        r.attempts.push_back("\"" + descriptor + "\" is not a package@version::IName name");
        return nullptr;
    }
    r.library = descriptor.substr(0, colons) + "-impl.so";
    r.symbol = "HIDL_FETCH_" + descriptor.substr(colons + 2);
    r.searched = passthroughSearchPath();
    std::string dirs;
    for (const std::string& d : r.searched) dirs += (dirs.empty() ? "" : ":") + d;
    ALOGD("loading %s for %s/%s from %s", r.library.c_str(), descriptor.c_str(), instance.c_str(),
          dirs.empty() ? "(no directory)" : dirs.c_str());
    for (const std::string& dir : r.searched) {
        // The device's name first, then the one a build system gives a
        // shared library ("lib" in front).
        for (const std::string& file : {dir + "/" + r.library, dir + "/lib" + r.library}) {
            // RTLD_NOW makes unresolved symbols fail here, where the next file can still be tried,
            // instead of at a later call.
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                r.attempts.push_back(lastDlError());  // names the file itself
                ALOGD("%s: %s", r.library.c_str(), r.attempts.back().c_str());
                continue;
            }
            auto fetch = reinterpret_cast<FetchFunction>(dlsym(handle, r.symbol.c_str()));
            if (fetch == nullptr) {
                r.attempts.push_back(file + ": has no function " + r.symbol +
                                     " (declare it extern \"C\" and export it)");
                ALOGD("%s", r.attempts.back().c_str());
                dlclose(handle);
                continue;
            }
            sp<IBase> object(callFetch(fetch, instance.c_str()));
            if (object == nullptr) {
                r.attempts.push_back(file + ": " + r.symbol + "(\"" + instance + "\") returned null");
                ALOGD("%s", r.attempts.back().c_str());
                dlclose(handle);
                continue;
            }
            // The handle stays open on success: the object's code lives in the library, and
            // closing it could unmap that code while the caller uses it.
            r.loadedFrom = file;
            ALOGD("%s: %s(\"%s\") gave an object", file.c_str(), r.symbol.c_str(), instance.c_str());
            return object;
        }
    }
    if (r.searched.empty()) r.attempts.push_back("the search path is empty (CAMRES_PASSTHROUGH_PATH)");
    return nullptr;
}

}  // namespace android::hardware::details
