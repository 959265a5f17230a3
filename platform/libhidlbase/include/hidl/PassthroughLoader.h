#pragma once

#include <string>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>

// Loading an implementation into this process: the passthrough road of the
// service lookup, also used by tools that must say why a load failed. Not
// part of the device's interface runtime: interface libraries never include
// this header.
namespace android::hardware::details {

// The directories searched for implementation libraries, in order: the
// setting CAMRES_PASSTHROUGH_PATH (colon-separated; an entry that is no
// directory is warned about and left out, and with none left the default
// applies), else the directory of the running program followed by the
// directory that holds libhidlbase. A directory appears once.
std::vector<std::string> passthroughSearchPath();

// What one load did, for messages.
struct PassthroughLoadReport {
    std::string library;                // the file name looked for, "<package>@<version>-impl.so"
    std::string symbol;                 // the fetch function, "HIDL_FETCH_<IName>"
    std::vector<std::string> searched;  // the directories, in order
    std::string loadedFrom;             // on success: the file that gave the object
    // Every file tried that did not give an object, with why: the loader's
    // error (dlerror), a missing fetch function, or a fetch that gave null.
    std::vector<std::string> attempts;
};

// Loads the implementation of (descriptor, instance): in each directory of
// passthroughSearchPath() opens "<package>@<version>-impl.so" (then the same
// name with "lib" in front), looks up the fetch function and calls it with
// the instance name. The first object wins; its library stays loaded, since
// the object's code lives in it. A library that gives no object is closed
// again.
//
// Returns the object, or null when no file gave one or `descriptor` is not a
// "package@version::IName" name. `report`, when given, is filled either way.
// Logs only debug lines (each file tried, and what it gave): the caller
// decides what to say.
sp<::android::hidl::base::V1_0::IBase> loadPassthroughImplementation(const std::string& descriptor,
                                                                     const std::string& instance,
                                                                     PassthroughLoadReport* report);

}  // namespace android::hardware::details
