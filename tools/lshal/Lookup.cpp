/*
 * Turns an instance name typed by the user into a live object, or into an Outcome that says why
 * there is none. parseInstance splits the text; findInstance then reads the device manifest first
 * and loads a passthrough instance into this process, and for other names goes through
 * reachManager to ask the service manager. When the manager has no such name, unknownInstance
 * reuses dumpRegistrations to suggest similar ones. Work that may hang here runs inside
 * boundedCall, whose empty result becomes kExitNotResponding with the text of notResponding.
 */
#include "Lookup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hidl/Manifest.h>
#include <hidl/NearNames.h>
#include <hidl/PassthroughLoader.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransportDebug.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "BoundedCall.h"

namespace camres::lshal {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;
namespace details = ::android::hardware::details;

namespace {

std::string msText(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// What the user types for a full name: the instance alone for the 1.6
// interface, the whole name otherwise.
std::string shortName(const std::string& full) {
    // The slash is part of the prefix, so only the exact 1.6 interface is shortened: its
    // "/default" becomes "default", while a name of another interface stays whole. parseInstance
    // accepts both forms, so a suggestion can be typed back as printed.
    const std::string prefix = std::string(IHwCameraResourceService::descriptor) + "/";
    return full.compare(0, prefix.size(), prefix) == 0 ? full.substr(prefix.size()) : full;
}

// Why `name` is not known, with the names it might have meant.
Outcome unknownInstance(const InstanceName& name, const sp<IServiceManager>& manager) {
    std::vector<std::string> known;
    std::vector<IServiceManager::InstanceDebugInfo> entries;
    Outcome ignored;
    // Suggestions are a courtesy: when the dump fails, its Outcome is dropped and the answer
    // remains "unknown instance", with candidates from the manifest alone.
    if (manager != nullptr && dumpRegistrations(manager, &entries, &ignored)) {
        for (const auto& e : entries) known.push_back(e.interfaceName.str() + "/" + e.instanceName.str());
    }
    for (const auto& e : details::readManifest().entries) {
        // An entry with the instance "*" names no single instance, so it cannot be offered as a
        // suggestion.
        if (e.transport == details::ManifestTransport::kPassthrough && e.instance != "*") {
            known.push_back(e.fqName + "/" + e.instance);
        }
    }
    // std::unique removes only adjacent duplicates, hence the sort first. Without both, a name
    // that is registered and also declared would be a candidate twice.
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    const std::vector<std::string> near = details::nearestNames(name.full(), known);
    std::string text =
            "unknown instance " + name.full() + ": nothing is registered or declared passthrough under " + "that name";
    Json suggestions = Json::array();
    if (!near.empty()) {
        text += "; did you mean ";
        for (size_t i = 0; i < near.size(); ++i) {
            // The separator goes before each name and depends on its position: three names read
            // "a, b or c", two read "a or b", and one has no separator.
            text += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + shortName(near[i]);
            suggestions.push_back(shortName(near[i]));
        }
        text += "?";
    }
    text += " (`camres-lshal list` shows every instance)";
    Outcome o = fail(kExitUnknownInstance, text);
    o.json["instance"] = name.full();
    o.json["suggestions"] = std::move(suggestions);
    return o;
}

// An instance the manifest declares passthrough, loaded here as a client
// would get it.
bool loadDeclared(const InstanceName& name, const details::ManifestEntry& entry, const std::string& manifest,
                  sp<IBase>* out, Outcome* failure) {
    // The report travels with the object because both are made inside the bounded call, and the
    // failure text below needs the report when the object is null.
    struct Loaded {
        sp<IBase> object;
        details::PassthroughLoadReport report;
    };
    // The lambda captures these copies and returns its result by value, so it uses nothing of this
    // stack frame even if it is still running when the wait is given up.
    const std::string fqName = name.fqName;
    const std::string instance = name.instance;
    std::optional<Loaded> loaded = boundedCall<Loaded>([fqName, instance] {
        Loaded l;
        sp<IBase> impl = details::loadPassthroughImplementation(fqName, instance, &l.report);
        if (impl != nullptr) l.object = details::wrapPassthroughInternal(impl);
        return l;
    });
    if (!loaded) {
        *failure = fail(kExitNotResponding, notResponding("loading the implementation of " + name.full()));
        return false;
    }
    // Null has two causes, told apart by loadedFrom: a library gave an object that wrapping turned
    // into null, or no library gave an object at all. The list of attempts follows in both cases.
    if (loaded->object == nullptr) {
        std::string text = name.full() + " is declared passthrough (" + manifest + ":" + std::to_string(entry.line) +
                           "), but its implementation could not be loaded";
        if (!loaded->report.loadedFrom.empty()) {
            text += ": " + loaded->report.loadedFrom + " gave an object its interface library cannot wrap";
        }
        for (const std::string& attempt : loaded->report.attempts) text += "\n  tried " + attempt;
        text += "\nbuild it as " + loaded->report.library + " exporting " + loaded->report.symbol +
                " (camres_add_impl_library) into one of those directories, or set CAMRES_PASSTHROUGH_PATH to its "
                "directory";
        *failure = fail(kExitCannotLoad, text);
        return false;
    }
    *out = loaded->object;
    return true;
}

}  // namespace

bool parseInstance(const std::string& text, InstanceName* out, std::string* error) {
    // The last slash divides the text, so the instance part can never contain one. Without a slash
    // the whole text is an instance of the 1.6 interface.
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        out->fqName = IHwCameraResourceService::descriptor;
        out->instance = text;
    } else {
        out->fqName = text.substr(0, slash);
        out->instance = text.substr(slash + 1);
        // A shape check only: "foo/default" is refused because "foo" has neither "@" nor "::", but
        // the version and package are not examined. *out has already been written when this
        // returns false.
        if (out->fqName.find('@') == std::string::npos || out->fqName.find("::") == std::string::npos) {
            *error = "not an interface name: \"" + out->fqName + "\" (want package@major.minor::IName)";
            return false;
        }
    }
    // Catches both an empty argument and a text that ends in a slash.
    if (out->instance.empty()) {
        *error = "empty instance name in \"" + text + "\"";
        return false;
    }
    return true;
}

bool reachManager(sp<IServiceManager>* out, Outcome* failure) {
    struct Reached {
        status_t status = OK;
        std::string message;
        sp<IServiceManager> manager;
    };
    std::optional<Reached> reached = boundedCall<Reached>([] {
        Reached r;
        r.status = details::checkServiceManager(&r.message);
        // The manager is fetched only after the check gave OK, since the check supplies the status
        // and message for the failures below. OK with a null manager is therefore a case of its
        // own.
        if (r.status == OK) r.manager = ::android::hardware::defaultServiceManager();
        return r;
    });
    if (!reached) {
        *failure = fail(kExitNotResponding, notResponding("the service manager of " + details::runtimeDirectory()));
        return false;
    }
    if (reached->status == OK && reached->manager != nullptr) {
        *out = reached->manager;
        return true;
    }
    switch (reached->status) {
        // Reached only when the check passed but no manager came back; message is not used here,
        // so the text is composed on the spot.
        case OK:
            *failure = fail(kExitNoServiceManager, "the service manager of " + details::runtimeDirectory() +
                                                           " accepts connections but could not be reached");
            break;
        case ::android::NAME_NOT_FOUND: *failure = fail(kExitNoServiceManager, reached->message); break;
        case ::android::NO_INIT:
        case ::android::PERMISSION_DENIED:
        case ::android::INVALID_OPERATION: *failure = fail(kExitRuntimeDir, reached->message); break;
        default:
            *failure =
                    fail(kExitCallFailed, reached->message + " (" + ::android::statusToString(reached->status) + ")");
    }
    return false;
}

bool dumpRegistrations(const sp<IServiceManager>& manager, std::vector<IServiceManager::InstanceDebugInfo>* out,
                       Outcome* failure) {
    using Entries = std::vector<IServiceManager::InstanceDebugInfo>;
    struct Dump {
        std::string error;
        Entries entries;
    };
    std::optional<Dump> dump = boundedCall<Dump>([manager] {
        Dump d;
        // The callback runs before debugDump returns, and the vector it receives is valid only
        // during the callback, so the entries are copied into d.
        Return<void> ret = manager->debugDump([&](const auto& all) { d.entries.assign(all.begin(), all.end()); });
        if (!ret.isOk()) d.error = ret.description();
        return d;
    });
    if (!dump) {
        *failure = fail(kExitNotResponding, notResponding("the service manager of " + details::runtimeDirectory()));
        return false;
    }
    // An empty error stands for success. The caller's *out is touched only past this test, and its
    // former contents are then replaced, not extended.
    if (!dump->error.empty()) {
        *failure = fail(kExitCallFailed, "the service manager's debugDump failed: " + dump->error);
        return false;
    }
    *out = std::move(dump->entries);
    return true;
}

bool findInstance(const InstanceName& name, sp<IBase>* out, Outcome* failure) {
    const details::Manifest manifest = details::readManifest();
    // The manifest is consulted before the manager, so a passthrough instance can be found even
    // when no service manager runs. An entry with another transport is looked up like an
    // undeclared name.
    if (const details::ManifestEntry* entry = manifest.find(name.fqName, name.instance);
        entry != nullptr && entry->transport == details::ManifestTransport::kPassthrough) {
        return loadDeclared(name, *entry, manifest.path, out, failure);
    }
    sp<IServiceManager> manager;
    if (!reachManager(&manager, failure)) return false;
    const std::string fqName = name.fqName;
    const std::string instance = name.instance;
    // The result has two levels: an empty optional means no answer in time, a null pointer inside
    // it means no object was obtained. Converting a failed Return to its value aborts the process,
    // so isOk is tested first.
    std::optional<sp<IBase>> found = boundedCall<sp<IBase>>([manager, fqName, instance] {
        Return<sp<IBase>> got = manager->get(fqName, instance);
        return got.isOk() ? static_cast<sp<IBase>>(got) : sp<IBase>();
    });
    if (!found) {
        // The manager answers only after the service's process has counted
        // the reference it hands out, so a stopped service stops this too.
        *failure = fail(kExitNotResponding, notResponding("the service manager, asked for " + name.full() + ","));
        return false;
    }
    if (*found == nullptr) {
        *failure = unknownInstance(name, manager);
        return false;
    }
    *out = *found;
    return true;
}

pid_t registrantPid(const InstanceName& name) {
    sp<IServiceManager> manager;
    std::vector<IServiceManager::InstanceDebugInfo> entries;
    Outcome ignored;
    // Every failure collapses into 0, the value for which notResponding leaves out its pid hint.
    // The manager is asked twice at most, each time under the call timeout.
    if (!reachManager(&manager, &ignored) || !dumpRegistrations(manager, &entries, &ignored)) return 0;
    for (const auto& e : entries) {
        if (e.interfaceName == name.fqName && e.instanceName == name.instance) return e.pid;
    }
    return 0;
}

std::string commandLine(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments with NUL bytes: "a\0b\0" loses its trailing NUL and
    // becomes "a b". A file that cannot be opened reads as empty and ends in the "(pid N)" form.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!all.empty() && all.back() == '\0') all.pop_back();
    std::replace(all.begin(), all.end(), '\0', ' ');
    return all.empty() ? "(pid " + std::to_string(pid) + ")" : all;
}

int32_t servingPid(const sp<IBase>& object) {
    if (object == nullptr) return -1;
    // An in-process object has no transport to ask for an owner, so this test must come before the
    // binder lookup.
    if (!object->isRemote()) return static_cast<int32_t>(getpid());
    details::BinderReport report;
    if (details::reportBinder(::android::hardware::getOrCreateCachedBinder(object.get()), &report) != OK) return -1;
    return static_cast<int32_t>(report.ownerPid);
}

std::string notResponding(const std::string& what, pid_t pid) {
    std::string text = what + " does not respond within " + msText(callTimeout());
    // With pid 42 and a 5000 ms timeout, the text reads "... within 5000 ms (pid 42: ...)"; the
    // default 0 skips the parenthesis.
    if (pid > 0) {
        text += " (pid " + std::to_string(pid) + ": stopped or stuck? `kill -CONT " + std::to_string(pid) +
                "` resumes a stopped one)";
    }
    return text + "; --timeout MS allows longer";
}

}  // namespace camres::lshal
