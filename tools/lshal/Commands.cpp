#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <variant>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "ClientToken.h"
#include "DebugCapture.h"

namespace camres::lshal {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;
namespace V1_0 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace V1_2 = ::vendor::tavro::hardware::camera::camResource::V1_2;
namespace orb = ::vendor::tavro::hardware::camera::camResource::orbService::V1_0;
namespace matcher = ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0;
namespace algo = ::vendor::tavro::hardware::camera::camResource::algoService::V1_0;
namespace dce = ::vendor::tavro::hardware::camera::camResource::dceService::V1_0;

Outcome fail(int code, std::string error) {
    Outcome o;
    o.exitCode = code;
    o.error = std::move(error);
    return o;
}

// ============================================================================
// Instances

// "NAME" (an instance of the 1.6 interface) or "FQNAME/NAME".
struct InstanceName {
    std::string fqName;
    std::string instance;
    std::string full() const { return fqName + "/" + instance; }
};

bool parseInstance(const std::string& text, InstanceName* out, std::string* error) {
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        out->fqName = IHwCameraResourceService::descriptor;
        out->instance = text;
    } else {
        out->fqName = text.substr(0, slash);
        out->instance = text.substr(slash + 1);
        if (out->fqName.find('@') == std::string::npos || out->fqName.find("::") == std::string::npos) {
            *error = "not an interface name: \"" + out->fqName + "\" (want package@major.minor::IName)";
            return false;
        }
    }
    if (out->instance.empty()) {
        *error = "empty instance name in \"" + text + "\"";
        return false;
    }
    return true;
}

// Why a lookup found nothing: no manager at all, or no such instance.
Outcome notFound(const InstanceName& name) {
    if (::android::hardware::defaultServiceManager() == nullptr) {
        return fail(kExitNoServiceManager, "no service manager is running (is hwservicemanager started "
                                           "for this runtime directory?)");
    }
    return fail(kExitUnknownInstance, "unknown instance " + name.full());
}

int32_t pidOf(const sp<IBase>& object) {
    int32_t pid = -1;
    if (object == nullptr) return pid;
    Return<void> ret = object->getDebugInfo([&](const DebugInfo& info) { pid = info.pid; });
    return ret.isOk() ? pid : -1;
}

std::vector<std::string> chainOf(const sp<IBase>& object, std::string* error) {
    std::vector<std::string> chain;
    Return<void> ret = object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const hidl_string& d : c) chain.push_back(d.str());
    });
    if (!ret.isOk()) *error = ret.description();
    return chain;
}

// ============================================================================
// Argument parsing for `call`

bool parseSigned(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseUnsigned(const std::string& text, uint64_t hi, uint64_t* out) {
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > hi) return false;
    *out = v;
    return true;
}

bool parseValue(const std::string& text, int32_t* out) {
    int64_t v;
    if (!parseSigned(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}
bool parseValue(const std::string& text, uint32_t* out) {
    uint64_t v;
    if (!parseUnsigned(text, std::numeric_limits<uint32_t>::max(), &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}
bool parseValue(const std::string& text, uint64_t* out) {
    return parseUnsigned(text, std::numeric_limits<uint64_t>::max(), out);
}
bool parseValue(const std::string& text, hidl_string* out) {
    *out = text;
    return true;
}
// A comma-separated list of int32, "" for none.
bool parseValue(const std::string& text, hidl_vec<int32_t>* out) {
    std::vector<int32_t> values;
    std::stringstream ss(text);
    std::string item;
    while (!text.empty() && std::getline(ss, item, ',')) {
        int32_t v;
        if (!parseValue(item, &v)) return false;
        values.push_back(v);
    }
    if (!text.empty() && text.back() == ',') return false;
    *out = values;
    return true;
}

using FieldPtr = std::variant<int32_t*, uint32_t*, uint64_t*, hidl_string*, hidl_vec<int32_t>*>;
using Fields = std::vector<std::pair<const char*, FieldPtr>>;

// KEY=VALUE arguments into the fields of a record; unnamed fields keep their
// defaults. False with `error` set on an unknown key, a repeated key or a
// value out of range for its field.
bool parseFields(const std::vector<std::string>& args, const Fields& fields, std::string* error) {
    std::map<std::string, bool> seen;
    for (const std::string& arg : args) {
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            *error = "expected KEY=VALUE, got \"" + arg + "\"";
            return false;
        }
        std::string key = arg.substr(0, eq);
        std::string value = arg.substr(eq + 1);
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return key == f.first; });
        if (it == fields.end()) {
            *error = "unknown field \"" + key + "\"";
            return false;
        }
        if (seen[key]) {
            *error = "field \"" + key + "\" given twice";
            return false;
        }
        seen[key] = true;
        bool ok = std::visit([&](auto* field) { return parseValue(value, field); }, it->second);
        if (!ok) {
            *error = "bad value for " + key + ": \"" + value + "\"";
            return false;
        }
    }
    return true;
}

// ============================================================================
// The method table of `call`

struct CallResult {
    bool badArgs = false;
    bool ok = false;
    Json value;
    std::string text;
    std::string error;
};

CallResult badArgs(std::string error) {
    CallResult r;
    r.badArgs = true;
    r.error = std::move(error);
    return r;
}

// Folds a Return into a result: the value (through `show`) on a good
// status, the status's description otherwise.
template <typename T, typename Show>
CallResult finish(const Return<T>& ret, Show show) {
    CallResult r;
    if (!ret.isOk()) {
        r.error = ret.description();
        return r;
    }
    r.ok = true;
    show(static_cast<T>(ret), &r);
    return r;
}
CallResult finishVoid(const Return<void>& ret, Json value, std::string text) {
    CallResult r;
    if (!ret.isOk()) {
        r.error = ret.description();
        return r;
    }
    r.ok = true;
    r.value = std::move(value);
    r.text = std::move(text);
    return r;
}

void showBool(bool v, CallResult* r) {
    r->value = v;
    r->text = v ? "true" : "false";
}
void showInt(int32_t v, CallResult* r) {
    r->value = v;
    r->text = std::to_string(v);
}
template <typename I>
void showSubService(const sp<I>& s, CallResult* r) {
    if (s == nullptr) {
        r->value = Json();
        r->text = "null";
        return;
    }
    std::string descriptor;
    Return<void> d = s->interfaceDescriptor([&](const hidl_string& text) { descriptor = text.str(); });
    if (!d.isOk()) descriptor = "";
    int32_t pid = pidOf(s);
    r->value = Json::object()
                       .set("descriptor", descriptor)
                       .set("remote", s->isRemote())
                       .set("pid", pid);
    r->text = descriptor + " (" + (s->isRemote() ? "remote" : "in-process") + ", pid " + std::to_string(pid) + ")";
}

sp<IBase> toolClient() {
    static sp<IBase> client = new camres::examples::ClientToken;
    return client;
}

using Args = std::vector<std::string>;
struct Method {
    const char* name;
    const char* usage;
    size_t minArgs;
    size_t maxArgs;
    std::function<CallResult(IHwCameraResourceService&, const Args&)> run;
};

constexpr size_t kAny = ~size_t{0};

template <typename T>
bool arg(const Args& args, size_t i, T* out) {
    return i < args.size() && parseValue(args[i], out);
}

const std::vector<Method>& methods() {
    static const std::vector<Method> table = {
        {"isCopybitSupportedOutFormat", "FORMAT", 1, 1,
         [](IHwCameraResourceService& s, const Args& a) {
             int32_t format;
             if (!arg(a, 0, &format)) return badArgs("FORMAT must be a 32-bit signed integer");
             return finish(s.isCopybitSupportedOutFormat(format), showBool);
         }},
        {"getCopybitDefaultOutFormat", "", 0, 0,
         [](IHwCameraResourceService& s, const Args&) { return finish(s.getCopybitDefaultOutFormat(), showInt); }},
        {"getCopybitOutUsage", "FORMAT", 1, 1,
         [](IHwCameraResourceService& s, const Args& a) {
             uint32_t format;
             if (!arg(a, 0, &format)) return badArgs("FORMAT must be a 32-bit unsigned integer");
             return finish(s.getCopybitOutUsage(format), showInt);
         }},
        {"jpegencode", "[width=N] [height=N] [format=N] [quality=N] [inputBufferId=N] [outputBufferId=N]", 0, kAny,
         [](IHwCameraResourceService& s, const Args& a) {
             V1_0::HwJpegEncoderConfig c;
             std::string error;
             if (!parseFields(a, {{"width", &c.width}, {"height", &c.height}, {"format", &c.format},
                                  {"quality", &c.quality}, {"inputBufferId", &c.inputBufferId},
                                  {"outputBufferId", &c.outputBufferId}},
                              &error)) {
                 return badArgs(error);
             }
             uint64_t outSize = 0;
             int32_t result = 0;
             Return<void> ret = s.jpegencode(c, [&](uint64_t size, int32_t res) {
                 outSize = size;
                 result = res;
             });
             return finishVoid(ret, Json::object().set("outSize", outSize).set("result", result),
                               "outSize=" + std::to_string(outSize) + " result=" + std::to_string(result));
         }},
        {"copybit", "[srcFormat=N] [dstFormat=N] [srcWidth=N] [srcHeight=N] [dstWidth=N] [dstHeight=N] [transform=N] [flags=N]",
         0, kAny,
         [](IHwCameraResourceService& s, const Args& a) {
             V1_0::HwCopybitParam p;
             std::string error;
             if (!parseFields(a, {{"srcFormat", &p.srcFormat}, {"dstFormat", &p.dstFormat},
                                  {"srcWidth", &p.srcWidth}, {"srcHeight", &p.srcHeight},
                                  {"dstWidth", &p.dstWidth}, {"dstHeight", &p.dstHeight},
                                  {"transform", &p.transform}, {"flags", &p.flags}},
                              &error)) {
                 return badArgs(error);
             }
             return finish(s.copybit(p), showInt);
         }},
        {"jpegOpenClient", "WIDTH HEIGHT", 2, 2,
         [](IHwCameraResourceService& s, const Args& a) {
             uint32_t w, h;
             if (!arg(a, 0, &w) || !arg(a, 1, &h)) return badArgs("WIDTH and HEIGHT must be 32-bit unsigned integers");
             return finish(s.jpegOpenClient(w, h), showInt);
         }},
        {"jpegCloseClient", "", 0, 0,
         [](IHwCameraResourceService& s, const Args&) { return finish(s.jpegCloseClient(), showInt); }},
        {"connect", "CLIENT_TYPE", 1, 1,
         [](IHwCameraResourceService& s, const Args& a) {
             int32_t type;
             if (!arg(a, 0, &type)) return badArgs("CLIENT_TYPE must be a 32-bit signed integer");
             return finish(s.connect(toolClient(), type), showInt);
         }},
        {"disconnect", "CLIENT_TYPE", 1, 1,
         [](IHwCameraResourceService& s, const Args& a) {
             int32_t type;
             if (!arg(a, 0, &type)) return badArgs("CLIENT_TYPE must be a 32-bit signed integer");
             return finish(s.disconnect(toolClient(), type), showInt);
         }},
        {"offLineAlgoQueryCap", "ALGO_NAME", 1, 1,
         [](IHwCameraResourceService& s, const Args& a) { return finish(s.offLineAlgoQueryCap(a[0]), showBool); }},
    };
    // The three offline-session methods share one record and one shape.
    static const std::vector<Method> all = [] {
        std::vector<Method> t = table;
        using AlgoCall = Return<int32_t> (IHwCameraResourceService::*)(const V1_2::HwOffLineAlgoParam&);
        const std::pair<const char*, AlgoCall> sessionCalls[] = {
            {"offLineAlgoInit", &IHwCameraResourceService::offLineAlgoInit},
            {"offLineAlgoProcess", &IHwCameraResourceService::offLineAlgoProcess},
            {"offLineAlgoDeinit", &IHwCameraResourceService::offLineAlgoDeinit},
        };
        for (const auto& [name, member] : sessionCalls) {
            t.push_back({name, "[algoType=N] [width=N] [height=N] [format=N] [flags=N] [algoName=S] [params=N,N,...]", 0,
                         kAny, [member = member](IHwCameraResourceService& s, const Args& a) {
                             V1_2::HwOffLineAlgoParam p;
                             std::string error;
                             if (!parseFields(a, {{"algoType", &p.algoType}, {"width", &p.width},
                                                  {"height", &p.height}, {"format", &p.format},
                                                  {"flags", &p.flags}, {"algoName", &p.algoName},
                                                  {"params", &p.params}},
                                              &error)) {
                                 return badArgs(error);
                             }
                             return finish((s.*member)(p), showInt);
                         }});
        }
        t.push_back({"getORBService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.getORBService(), showSubService<orb::IHwORBService>);
                     }});
        t.push_back({"getMatcherService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.getMatcherService(), showSubService<matcher::IHwMatcherService>);
                     }});
        t.push_back({"createAlgoService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.createAlgoService(), showSubService<algo::IAlgoService>);
                     }});
        t.push_back({"getDceService", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finish(s.getDceService(), showSubService<dce::IHwDceService>);
                     }});
        // Base methods.
        t.push_back({"interfaceChain", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         Json chain = Json::array();
                         std::string text;
                         Return<void> ret = s.interfaceChain([&](const hidl_vec<hidl_string>& c) {
                             for (const hidl_string& d : c) {
                                 chain.push(d.str());
                                 text += (text.empty() ? "" : "\n") + d.str();
                             }
                         });
                         return finishVoid(ret, std::move(chain), text);
                     }});
        t.push_back({"interfaceDescriptor", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         std::string d;
                         Return<void> ret = s.interfaceDescriptor([&](const hidl_string& v) { d = v.str(); });
                         return finishVoid(ret, d, d);
                     }});
        t.push_back({"getHashChain", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         Json chain = Json::array();
                         std::string text;
                         Return<void> ret = s.getHashChain([&](const auto& c) {
                             for (const auto& digest : c) {
                                 std::string hex;
                                 char b[3];
                                 for (size_t i = 0; i < digest.size(); ++i) {
                                     snprintf(b, sizeof(b), "%02x", digest[i]);
                                     hex += b;
                                 }
                                 chain.push(hex);
                                 text += (text.empty() ? "" : "\n") + hex;
                             }
                         });
                         return finishVoid(ret, std::move(chain), text);
                     }});
        t.push_back({"getDebugInfo", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         DebugInfo info;
                         Return<void> ret = s.getDebugInfo([&](const DebugInfo& i) { info = i; });
                         return finishVoid(ret,
                                           Json::object()
                                                   .set("pid", info.pid)
                                                   .set("ptr", info.ptr)
                                                   .set("arch", static_cast<int32_t>(info.arch)),
                                           ::android::hidl::base::V1_0::toString(info));
                     }});
        t.push_back({"ping", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finishVoid(s.ping(), Json(), "ok");
                     }});
        t.push_back({"notifySyspropsChanged", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finishVoid(s.notifySyspropsChanged(), Json(), "sent");
                     }});
        t.push_back({"setHALInstrumentation", "", 0, 0, [](IHwCameraResourceService& s, const Args&) {
                         return finishVoid(s.setHALInstrumentation(), Json(), "ok");
                     }});
        return t;
    }();
    return all;
}

// The concrete instances that the device manifest declares passthrough:
// lines "<fqName>/<instance> <transport>" ('#' starts a comment) in
// CAMRES_MANIFEST, else <runtime dir>/manifest. Wildcard instances name no
// instance to list. The first line for a name wins, as in the loader.
std::vector<std::pair<std::string, std::string>> passthroughInstances() {
    const char* setting = getenv("CAMRES_MANIFEST");
    const std::string path = setting != nullptr && setting[0] != '\0'
                                     ? std::string(setting)
                                     : ::android::hardware::details::runtimeDirectory() + "/manifest";
    std::ifstream in(path);
    std::vector<std::pair<std::string, std::string>> found;
    std::map<std::string, bool> seen;
    std::string line;
    while (std::getline(in, line)) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string name, transport;
        if (!(fields >> name >> transport)) continue;
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos || seen[name]) continue;
        seen[name] = true;
        const std::string instance = name.substr(slash + 1);
        if (transport == "passthrough" && instance != "*" && !instance.empty()) {
            found.emplace_back(name.substr(0, slash), instance);
        }
    }
    return found;
}

}  // namespace

// ============================================================================
// Commands

Outcome listInstances(const std::vector<std::string>& args) {
    if (!args.empty()) return fail(kExitUsage, "list takes no arguments");
    sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr) {
        return fail(kExitNoServiceManager, "no service manager is running (is hwservicemanager started for "
                                           "this runtime directory?)");
    }
    std::vector<IServiceManager::InstanceDebugInfo> entries;
    Return<void> dumped = manager->debugDump([&](const auto& all) { entries.assign(all.begin(), all.end()); });
    if (!dumped.isOk()) return fail(kExitCallFailed, "debugDump failed: " + dumped.description());

    // A service is registered under every descriptor of its chain; one row
    // per service, keyed by its most derived descriptor and instance.
    struct Row {
        std::string fqName, instance;
        int32_t pid = 0;
        uint32_t uid = 0;
        std::vector<std::string> chain;
        std::vector<std::string> registeredAs;
        std::string error;
        bool passthrough = false;
    };
    std::map<std::string, Row> rows;
    for (const auto& e : entries) {
        Return<sp<IBase>> got = manager->get(e.interfaceName, e.instanceName);
        sp<IBase> service = got.isOk() ? static_cast<sp<IBase>>(got) : nullptr;
        Row row;
        row.fqName = e.interfaceName.str();
        row.instance = e.instanceName.str();
        row.pid = e.pid;
        row.uid = e.uid;
        if (service == nullptr) {
            row.error = "gone";
        } else {
            row.chain = chainOf(service, &row.error);
            if (!row.chain.empty()) row.fqName = row.chain.front();
        }
        std::string key = row.fqName + "/" + row.instance + "#" + std::to_string(row.pid);
        auto [it, fresh] = rows.emplace(key, row);
        it->second.registeredAs.push_back(e.interfaceName.str());
    }

    // Instances the manifest declares passthrough are in no registration:
    // each client loads them. Their chain is asked of a copy loaded here.
    for (const auto& [fqName, instance] : passthroughInstances()) {
        Row row;
        row.fqName = fqName;
        row.instance = instance;
        row.passthrough = true;
        sp<IBase> loaded = ::android::hardware::details::getRawServiceInternal(fqName, instance, false, false);
        if (loaded == nullptr) {
            row.error = "implementation not found on the passthrough search path";
        } else {
            row.chain = chainOf(loaded, &row.error);
        }
        rows.emplace(fqName + "/" + instance + "#passthrough", row);
    }

    Outcome o;
    Json list = Json::array();
    std::ostringstream text;
    text << "INSTANCE  (TRANSPORT, PID, UID)\n    interface chain, most derived first\n";
    for (const auto& [key, row] : rows) {
        Json chain = Json::array();
        for (const std::string& d : row.chain) chain.push(d);
        Json registered = Json::array();
        for (const std::string& d : row.registeredAs) registered.push(d);
        Json item = Json::object()
                            .set("name", row.fqName + "/" + row.instance)
                            .set("fqName", row.fqName)
                            .set("instance", row.instance)
                            .set("transport", row.passthrough ? "passthrough" : "hwbinder")
                            .set("pid", row.passthrough ? Json() : Json(row.pid))
                            .set("uid", row.passthrough ? Json() : Json(row.uid))
                            .set("interfaceChain", std::move(chain))
                            .set("registeredAs", std::move(registered));
        if (!row.error.empty()) item.set("error", row.error);
        list.push(std::move(item));
        text << row.fqName << "/" << row.instance;
        if (row.passthrough) {
            text << "  (passthrough, loaded into each client)\n";
        } else {
            text << "  (hwbinder, pid " << row.pid << ", uid " << row.uid << ")\n";
        }
        for (const std::string& d : row.chain) text << "    " << d << "\n";
        if (!row.error.empty()) text << "    (chain not available: " << row.error << ")\n";
    }
    o.json.set("instances", std::move(list));
    o.text = text.str();
    return o;
}

Outcome callMethod(const std::vector<std::string>& args) {
    if (args.size() < 2) return fail(kExitUsage, "call needs INSTANCE and METHOD");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    if (name.fqName != IHwCameraResourceService::descriptor) {
        return fail(kExitUsage, std::string("call works on ") + IHwCameraResourceService::descriptor +
                                        " instances, not " + name.fqName);
    }
    const std::vector<Method>& table = methods();
    auto method = std::find_if(table.begin(), table.end(), [&](const Method& m) { return args[1] == m.name; });
    if (method == table.end()) return fail(kExitUsage, "unknown method \"" + args[1] + "\" (see --help)");
    const Args methodArgs(args.begin() + 2, args.end());
    if (methodArgs.size() < method->minArgs || methodArgs.size() > method->maxArgs) {
        return fail(kExitUsage, std::string("usage: call INSTANCE ") + method->name + " " + method->usage);
    }

    sp<IHwCameraResourceService> service = IHwCameraResourceService::tryGetService(name.instance);
    if (service == nullptr) return notFound(name);
    CallResult r = method->run(*service, methodArgs);
    if (r.badArgs) {
        return fail(kExitUsage, r.error + "\nusage: call INSTANCE " + method->name + " " + method->usage);
    }
    Outcome o;
    o.json.set("instance", name.full()).set("method", method->name);
    if (!r.ok) {
        o.exitCode = kExitCallFailed;
        o.error = std::string(method->name) + " failed: " + r.error;
        return o;
    }
    o.json.set("result", std::move(r.value)).set("pid", pidOf(service));
    o.text = r.text + "\n";
    return o;
}

namespace {
// The object behind an instance of any interface: the manager's registration,
// or for an instance the manifest declares passthrough, a loaded one.
sp<IBase> lookUp(const InstanceName& name) {
    return ::android::hardware::details::getRawServiceInternal(name.fqName, name.instance, /*retry=*/false,
                                                               /*getStub=*/false);
}
}  // namespace

Outcome pingInstance(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail(kExitUsage, "usage: ping INSTANCE");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    sp<IBase> service = lookUp(name);
    if (service == nullptr) return notFound(name);
    auto start = std::chrono::steady_clock::now();
    Return<void> ret = service->ping();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    Outcome o;
    o.json.set("instance", name.full());
    if (!ret.isOk()) {
        o.exitCode = kExitCallFailed;
        o.error = "ping of " + name.full() + " failed: " + ret.description();
        o.json.set("alive", false);
        return o;
    }
    int32_t pid = pidOf(service);
    o.json.set("alive", true).set("pid", pid).set("remote", service->isRemote()).set("latencyUs", static_cast<int64_t>(micros));
    o.text = name.full() + ": alive (pid " + std::to_string(pid) + ", " + (service->isRemote() ? "remote" : "in-process") +
             ", " + std::to_string(micros) + " us)\n";
    return o;
}

Outcome debugInstance(const std::vector<std::string>& args) {
    if (args.empty()) return fail(kExitUsage, "usage: debug INSTANCE [OPTIONS...]");
    InstanceName name;
    std::string error;
    if (!parseInstance(args[0], &name, &error)) return fail(kExitUsage, error);
    sp<IBase> service = lookUp(name);
    if (service == nullptr) return notFound(name);
    const std::vector<std::string> options(args.begin() + 1, args.end());
    camres::examples::DebugCapture capture = camres::examples::captureDebug(service, options);
    Outcome o;
    o.json.set("instance", name.full()).set("pid", pidOf(service));
    if (!capture.ok) {
        o.exitCode = kExitCallFailed;
        o.error = "debug of " + name.full() + " failed: " + capture.error;
        return o;
    }
    o.json.set("output", capture.text);
    o.text = capture.text;
    return o;
}

std::string usageText() {
    std::ostringstream out;
    out << "usage: camres-lshal [--json] COMMAND [ARGS]\n"
           "\n"
           "  list                              registered instances (pid, uid) and the manifest's passthrough\n"
           "                                    instances, with transport and interface chain\n"
           "  call INSTANCE METHOD [ARGS...]    call one method of " << IHwCameraResourceService::descriptor << "\n"
           "  ping INSTANCE                     ping an instance of any interface\n"
           "  debug INSTANCE [OPTIONS...]       the instance's debug dump (written to a pipe we read)\n"
           "  help                              this text\n"
           "\n"
           "INSTANCE is NAME (an instance of the 1.6 interface, e.g. default) or FQNAME/NAME.\n"
           "--json prints one JSON object on stdout, also for errors: {\"error\":{\"code\":N,\"message\":...}}.\n"
           "Numbers may be decimal or 0x hex. Options for the service after `--` are passed as they are.\n"
           "\n"
           "exit codes: 0 ok, 1 the call failed, 2 usage error, 3 no service manager, 4 unknown instance\n"
           "\n"
           "methods of call:\n";
    for (const Method& m : methods()) out << "  " << m.name << (m.usage[0] ? " " : "") << m.usage << "\n";
    return out.str();
}

}  // namespace camres::lshal
