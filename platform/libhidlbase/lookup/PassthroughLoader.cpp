#include <hidl/PassthroughLoader.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace android::hardware::details {

using ::android::hidl::base::V1_0::IBase;

namespace {

// An impl library's entry point: extern "C" IBase* HIDL_FETCH_<Interface>(
// const char* instance). Libraries commonly declare their own interface as
// the result; every interface has IBase as its first base, so the pointer is
// the same, and the call through this type is deliberate.
using FetchFunction = IBase* (*)(const char*);

#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
IBase*
callFetch(FetchFunction fetch, const char* instance) {
    return fetch(instance);
}

std::string directoryOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

void addOnce(std::vector<std::string>* dirs, std::string dir) {
    if (!dir.empty() && std::find(dirs->begin(), dirs->end(), dir) == dirs->end()) dirs->push_back(std::move(dir));
}

std::string lastDlError() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

}  // namespace

std::vector<std::string> passthroughSearchPath() {
    std::vector<std::string> dirs;
    if (const char* p = std::getenv("CAMRES_PASSTHROUGH_PATH"); p != nullptr && *p != '\0') {
        const std::string all(p);
        size_t start = 0;
        for (;;) {
            const size_t colon = all.find(':', start);
            const size_t end = colon == std::string::npos ? all.size() : colon;
            addOnce(&dirs, all.substr(start, end - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return dirs;
    }
    // A program's own -impl.so next to it wins over anything installed with
    // the platform, as a project's build directory holds both.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) addOnce(&dirs, directoryOf(std::string(self, static_cast<size_t>(n))));
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&passthroughSearchPath), &info) != 0 && info.dli_fname != nullptr) {
        addOnce(&dirs, directoryOf(info.dli_fname));
    }
    return dirs;
}

sp<IBase> loadPassthroughImplementation(const std::string& descriptor, const std::string& instance,
                                        PassthroughLoadReport* report) {
    PassthroughLoadReport scratch;
    PassthroughLoadReport& r = report != nullptr ? *report : scratch;
    r = PassthroughLoadReport{};
    const size_t colons = descriptor.find("::");
    if (colons == std::string::npos || descriptor.find('@') > colons) {
        r.attempts.push_back("\"" + descriptor + "\" is not a package@version::IName name");
        return nullptr;
    }
    r.library = descriptor.substr(0, colons) + "-impl.so";
    r.symbol = "HIDL_FETCH_" + descriptor.substr(colons + 2);
    r.searched = passthroughSearchPath();
    for (const std::string& dir : r.searched) {
        // The device's name first, then the one a build system gives a
        // shared library ("lib" in front).
        for (const std::string& file : {dir + "/" + r.library, dir + "/lib" + r.library}) {
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                r.attempts.push_back(lastDlError());  // names the file itself
                continue;
            }
            auto fetch = reinterpret_cast<FetchFunction>(dlsym(handle, r.symbol.c_str()));
            if (fetch == nullptr) {
                r.attempts.push_back(file + ": has no function " + r.symbol +
                                     " (declare it extern \"C\" and export it)");
                dlclose(handle);
                continue;
            }
            sp<IBase> object(callFetch(fetch, instance.c_str()));
            if (object == nullptr) {
                r.attempts.push_back(file + ": " + r.symbol + "(\"" + instance + "\") returned null");
                dlclose(handle);
                continue;
            }
            r.loadedFrom = file;
            return object;
        }
    }
    if (r.searched.empty()) r.attempts.push_back("the search path is empty (CAMRES_PASSTHROUGH_PATH)");
    return nullptr;
}

}  // namespace android::hardware::details
