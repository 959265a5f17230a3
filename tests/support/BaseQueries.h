#pragma once

// The base queries the suites ask of an object, each as one value a test can
// compare: failures show up in the text instead of being lost.
//
// Thread rule: stateless; a query is a call on the object, from the calling
// thread. Lifetime rule: the texts are copies; nothing of the object is kept.

#include <string>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

namespace camres::testing {

// The descriptor `object` reports: "<null>" for no object, and
// "<" + the status description + ">" when the query fails.
inline std::string descriptorOf(const android::sp<android::hidl::base::V1_0::IBase>& object) {
    if (object == nullptr) return "<null>";
    std::string out;
    android::hardware::Return<void> ret =
            object->interfaceDescriptor([&](const android::hardware::hidl_string& d) { out = d.str(); });
    return ret.isOk() ? out : "<" + ret.description() + ">";
}

// The interface chain `object` reports, with "<" + the status description +
// ">" appended when the query fails.
inline std::vector<std::string> chainOf(const android::sp<android::hidl::base::V1_0::IBase>& object) {
    std::vector<std::string> out;
    android::hardware::Return<void> ret =
            object->interfaceChain([&](const android::hardware::hidl_vec<android::hardware::hidl_string>& chain) {
                for (const android::hardware::hidl_string& s : chain) out.push_back(s.str());
            });
    if (!ret.isOk()) out.push_back("<" + ret.description() + ">");
    return out;
}

}  // namespace camres::testing
