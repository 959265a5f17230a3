/*
 * Runs a fixed series of checks against one camera resource service object and gives a pass, fail
 * or skip result for each. runChecks() first asks the object for its interface chain, settles
 * which version to hold it to and converts it to a handle of that version; the shared Context
 * carries both to the checks. Each check gets a Check of its own and makes its calls to the
 * service through ask(), askVoid() or once(), which run them on a worker with a time limit and
 * turn a hang or a transport failure into a failed check. Queries about identity come first, then
 * the methods, then the conversions. The check that kills the service has to be last, because the
 * object is dead afterwards.
 */
#include "Checks.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <camres/tools/ClientToken.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "BoundedCall.h"

namespace camres::check {
namespace {

namespace cr = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using Clock = std::chrono::steady_clock;

// Bounds the loops and the index into kCasts and kBackTo16. Raising it needs a further
// CAMRES_CHECK_VERSION line, a further entry in both arrays and a further row in expectedChain(),
// or those are read past their end.
constexpr int kNewestMinor = 6;

// ============================================================================
// The versions this library knows, one line each.

template <int N>
struct Version;
// Maps a version number to its interface and proxy types, so that templates such as as<K> and
// castTo<K> can name them. The primary template has no definition, so a number without a line
// below fails to compile.
#define CAMRES_CHECK_VERSION(n)                             \
    template <>                                             \
    struct Version<n> {                                     \
        using I = cr::V1_##n::IHwCameraResourceService;     \
        using Bp = cr::V1_##n::BpHwHwCameraResourceService; \
    };
CAMRES_CHECK_VERSION(0)
CAMRES_CHECK_VERSION(1)
CAMRES_CHECK_VERSION(2)
CAMRES_CHECK_VERSION(3)
CAMRES_CHECK_VERSION(4)
CAMRES_CHECK_VERSION(5)
CAMRES_CHECK_VERSION(6)
#undef CAMRES_CHECK_VERSION

// A 1.6 object that answers nothing of its own: what the 1.6 library says
// about itself (chain and digests) comes from its base queries.
struct Reference16 : cr::V1_6::IHwCameraResourceService {
    // These overrides only make the class complete enough to create. Their return values are not
    // looked at: expectedChain() calls nothing but getHashChain() on the object.
    Return<bool> isCopybitSupportedOutFormat(int32_t) override { return false; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 0; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
    Return<void> jpegencode(const cr::V1_0::HwJpegEncoderConfig&, jpegencode_cb) override { return Void(); }
    Return<int32_t> copybit(const cr::V1_0::HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
    Return<int32_t> connect(const sp<IBase>&, int32_t) override { return 0; }
    Return<int32_t> disconnect(const sp<IBase>&, int32_t) override { return 0; }
    Return<bool> offLineAlgoQueryCap(const hidl_string&) override { return false; }
    Return<int32_t> offLineAlgoInit(const cr::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoProcess(const cr::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<int32_t> offLineAlgoDeinit(const cr::V1_2::HwOffLineAlgoParam&) override { return 0; }
    Return<sp<cr::orbService::V1_0::IHwORBService>> getORBService() override { return nullptr; }
    Return<sp<cr::matcherService::V1_0::IHwMatcherService>> getMatcherService() override { return nullptr; }
    Return<sp<cr::algoService::V1_0::IAlgoService>> createAlgoService() override { return nullptr; }
    Return<sp<cr::dceService::V1_0::IHwDceService>> getDceService() override { return nullptr; }
};

using Digest = std::array<uint8_t, 32>;

// Taking the array by reference fixes its length in the type: a digest of another size does not
// compile instead of being copied short or too far.
Digest digestOf(const uint8_t (&bytes)[32]) {
    Digest d;
    std::memcpy(d.data(), bytes, d.size());
    return d;
}

// The chain of version 1.`minor` and the digest of each entry, newest first,
// IBase last: the descriptors of the interface libraries, their published
// digests and, for 1.6, what this library's own base queries answer.
struct Expected {
    // The two lists run in parallel: digests[i] belongs to chain[i], which checkHashChain() uses
    // to name the entry that is wrong.
    std::vector<std::string> chain;
    std::vector<Digest> digests;
};

// minor has to be from 0 to kNewestMinor, since it indexes the rows directly. runChecks() replaces
// a -1 before any check gets here.
Expected expectedChain(int minor) {
    // Worked out on the first call and kept. The reference object lives in this process, so the
    // query is a plain virtual call and needs no time limit.
    static const Digest kDigest16 = [] {
        Digest d{};
        sp<Reference16> reference = new Reference16();
        Return<void> ret = reference->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
            // Entry 0 is the most derived interface, here 1.6 itself. It is copied inside the
            // callback because the vector belongs to the caller of the callback.
            if (chain.size() > 0) std::memcpy(d.data(), &chain[0][0], d.size());
        });
        (void)ret.isOk();  // a local default: it cannot fail
        return d;
    }();
    const std::pair<const char*, Digest> rows[] = {
            {cr::V1_0::IHwCameraResourceService::descriptor, digestOf(cr::V1_0::kHashV1_0)},
            {cr::V1_1::IHwCameraResourceService::descriptor, digestOf(cr::V1_1::kHashV1_1)},
            {cr::V1_2::IHwCameraResourceService::descriptor, digestOf(cr::V1_2::kHashV1_2)},
            {cr::V1_3::IHwCameraResourceService::descriptor, digestOf(cr::V1_3::kHashV1_3)},
            {cr::V1_4::IHwCameraResourceService::descriptor, digestOf(cr::V1_4::kHashV1_4)},
            {cr::V1_5::IHwCameraResourceService::descriptor, digestOf(cr::V1_5::kHashV1_5)},
            {cr::V1_6::IHwCameraResourceService::descriptor, kDigest16},
    };
    Expected e;
    // Row n is version 1.n, so counting down gives the newest first: for minor 2 the chain is 1.2,
    // 1.1, 1.0 and then IBase, four entries; for 6 it is eight.
    for (int n = minor; n >= 0; --n) {
        e.chain.push_back(rows[n].first);
        e.digests.push_back(rows[n].second);
    }
    e.chain.push_back(IBase::descriptor);
    e.digests.push_back(digestOf(::android::hidl::base::V1_0::kIBaseHash));
    return e;
}

// High half of each byte first: 0xa3 becomes "a3". A digest gives 64 characters.
std::string hexOf(const Digest& d) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Two items give "[a, b]", an empty list gives "[]", so an empty chain is still visible in a
// message.
std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
    return out + "]";
}

std::string msText(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// ============================================================================
// One check and its bounded calls

std::string notReturned(const std::string& what) {
    return what + " did not return within " + msText(lshal::callTimeout());
}

// Collects the outcome of one check. The check functions return nothing; they report by calling
// fail(), skip() or note() here, and ask() and once() do so for failed calls on their behalf.
class Check {
  public:
    explicit Check(std::string name) { result.name = std::move(name); }

    void fail(const std::string& why) {
        // The first failure replaces whatever notes were gathered so far, later ones are appended.
        // A check may therefore report several wrong things, but never a failure mixed with what
        // went well before it.
        if (result.verdict != Verdict::kFail) {
            result.verdict = Verdict::kFail;
            result.message = why;
        } else {
            result.message += "; " + why;
        }
    }
    void skip(const std::string& why) {
        // Replaces verdict and message outright, so it belongs at the start of a check, before
        // anything could have failed.
        result.verdict = Verdict::kSkip;
        result.message = why;
    }
    // What a passing check saw, for the reader.
    void note(const std::string& what) {
        // Ignored after a failure or a skip, which lets checks add a closing note without asking
        // first how they went.
        if (result.verdict != Verdict::kPass) return;
        result.message += (result.message.empty() ? "" : "; ") + what;
    }
    bool failed() const { return result.verdict == Verdict::kFail; }
    const std::string& name() const { return result.name; }

    // After a call that did not return the check makes no more calls: each
    // would hold another of the service's threads.
    void hangs(const std::string& what) {
        fail(notReturned(what) + "; the rest of this check was not run");
        hung = true;
    }
    // Read by ask() and once() before they start a worker. It belongs to one check, so the next
    // check begins with calls allowed again.
    bool hung = false;

    CheckResult result;
};


// Calls `f` (which returns Return<R>) on a bounded worker. The value, or
// nullopt with the check failed: the call did not return in time or failed
// in transport. `f` and what it captures belong to the worker.
template <typename R, typename F>
std::optional<R> ask(Check& check, const std::string& what, F f) {
    // After a hang every further call in the same check comes back empty at once, without adding
    // to the message, so a check can run on to its end at no cost.
    if (check.hung) return std::nullopt;
    struct Answer {
        std::string error;
        R value{};
    };
    // f is copied into the worker. A call that timed out may still be running when this function
    // and its caller have returned, so callers must capture by value; a reference to a local would
    // dangle.
    std::optional<Answer> a = lshal::boundedCall<Answer>([f]() {
        Answer out;
        Return<R> ret = f();
        // The value may be read only from a successful result: libhidl aborts the process when a
        // failed Return is converted to its value. A failure travels back as text instead.
        if (ret.isOk()) {
            out.value = static_cast<R>(ret);
        } else {
            out.error = ret.description();
        }
        return out;
    });
    // No answer at all means that the time ran out; a call that failed in transport does return,
    // with its error text set.
    if (!a) {
        check.hangs(what);
        return std::nullopt;
    }
    if (!a->error.empty()) {
        check.fail(what + " failed: " + a->error);
        return std::nullopt;
    }
    return std::move(a->value);
}

// The same for a method without results: true when it returned.
template <typename F>
bool askVoid(Check& check, const std::string& what, F f) {
    return ask<bool>(check, what,
                     [f]() -> Return<bool> {
                         // Carries the call through ask() as a Return<bool>. The value is just a
                         // placeholder; a failed status is passed on so that ask() reports it like
                         // any other.
                         Return<void> ret = f();
                         if (ret.isOk()) return true;
                         return ret.getStatus();
                     })
            .has_value();
}

// Calls a method with a result callback: `invoke(record)` makes the call and
// hands every callback's results to `record`. The first results when the
// callback ran exactly once; otherwise nullopt with the check failed, saying
// whether it never ran, ran more than once, or the call failed.
template <typename Result, typename Invoke>
std::optional<Result> once(Check& check, const std::string& what, Invoke invoke) {
    // Works like ask(), but the values come through a callback, so how often it ran has to be
    // judged along with the status.
    if (check.hung) return std::nullopt;
    struct Answer {
        std::string error;
        bool noResults = false;  // the transport's answer for a service that gave none
        int calls = 0;
        Result first{};
    };
    std::optional<Answer> a = lshal::boundedCall<Answer>([invoke]() {
        Answer out;
        // Counts every callback but keeps the first results: after 7 and then 9, first is 7 and
        // calls is 2. It refers to the worker's own answer, so invoke may use it only until it
        // returns.
        const std::function<void(Result)> record = [&out](Result r) {
            if (out.calls++ == 0) out.first = std::move(r);
        };
        Return<void> ret = invoke(record);
        if (!ret.isOk()) {
            out.error = ret.description();
            // The platform fails a call whose implementation returned
            // without calling back (older stubs answered UNKNOWN_ERROR).
            const auto& status = ret.getStatus();
            // Recognises the two ways in which a missing callback shows up as a failed call. The
            // second depends on the wording of the status text, so a change of that wording turns
            // this message into the plain failure below.
            out.noResults = status.transactionError() == ::android::UNKNOWN_ERROR ||
                            (status.exceptionCode() == ::android::hardware::Status::EX_ILLEGAL_STATE &&
                             out.error.find("without calling its result callback") != std::string::npos);
        }
        return out;
    });
    if (!a) {
        check.hangs(what);
        return std::nullopt;
    }
    if (!a->error.empty()) {
        // Both conditions are needed: if the callback did run here, the error has some other cause
        // and is reported as it is.
        if (a->noResults && a->calls == 0) {
            check.fail(what + ": the result callback was never called (the call answered " + a->error +
                       ", as it does for an implementation that returns without calling it)");
        } else {
            check.fail(what + " failed: " + a->error);
        }
        return std::nullopt;
    }
    // Reached when the call itself succeeded. An implementation called directly in this process
    // can return success without ever calling back.
    if (a->calls == 0) {
        check.fail(what + ": the result callback was never called");
        return std::nullopt;
    }
    if (a->calls > 1) {
        check.fail(what + ": the result callback was called " + std::to_string(a->calls) + " times");
        return std::nullopt;
    }
    return std::move(a->first);
}

// ============================================================================
// What the checks share

struct Context {
    Target* target = nullptr;
    // From 0 to kNewestMinor once the checks run. It selects the expected chain, the methods that
    // apply and the conversions that must succeed.
    int minor = kNewestMinor;  // the version the object claims (its chain's first entry), else the name's
    sp<IBase> handle;          // the object as a 1.`minor` interface (a proxy of that version when remote)
    std::string castError;     // why `handle` is null
};

// The handle as the interface of 1.K, for K up to the claimed version: the
// handle's interface derives from it.
template <int K>
sp<typename Version<K>::I> as(const Context& c) {
    // An unchecked downcast. It holds only because handle came out of the cast to 1.minor and
    // runChecks() does not run a method check whose version is above that; with a larger K the
    // pointer would have the wrong type.
    return sp<typename Version<K>::I>(static_cast<typename Version<K>::I*>(c.handle.get()));
}

// Gives every version's cast the same signature, so that a version known only at run time can pick
// one from kCasts.
template <int K>
Return<sp<IBase>> castTo(const sp<IBase>& object) {
    using I = typename Version<K>::I;
    // With emitError set, a transport failure comes back as a failed status. Without it the result
    // would be null, the same as for an object that is simply not of this version, and the checks
    // must tell the two apart.
    Return<sp<I>> cast = ::android::hardware::details::castInterface<I, IBase, typename Version<K>::Bp>(
            object, I::descriptor, /*emitError=*/true);
    if (!cast.isOk()) return cast.getStatus();
    return sp<IBase>(static_cast<sp<I>>(cast));
}

using CastFunction = Return<sp<IBase>> (*)(const sp<IBase>&);
// The position is the version: kCasts[3] converts to 1.3. The order must stay that of the minor
// numbers.
constexpr CastFunction kCasts[] = {castTo<0>, castTo<1>, castTo<2>, castTo<3>, castTo<4>, castTo<5>, castTo<6>};

// From the object as 1.K back to 1.6, as a client holding 1.K does it.
template <int K>
Return<sp<IBase>> backTo16(const sp<IBase>& asK) {
    // asK must be what castTo<K> gave for the same K, since the inner downcast is unchecked.
    // checkCast() takes both functions from the same index.
    Return<sp<cr::V1_6::IHwCameraResourceService>> cast = cr::V1_6::IHwCameraResourceService::castFrom(
            sp<typename Version<K>::I>(static_cast<typename Version<K>::I*>(asK.get())), /*emitError=*/true);
    if (!cast.isOk()) return cast.getStatus();
    return sp<IBase>(static_cast<sp<cr::V1_6::IHwCameraResourceService>>(cast));
}
constexpr CastFunction kBackTo16[] = {backTo16<0>, backTo16<1>, backTo16<2>, backTo16<3>,
                                      backTo16<4>, backTo16<5>, backTo16<6>};

// Built from the number, and cameraResourceMinor() compares against the same text, so the two stay
// inverse to each other.
std::string descriptorOf(int minor) {
    return "vendor.tavro.hardware.camera.camResource@1." + std::to_string(minor) + "::IHwCameraResourceService";
}

// The object is captured as a strong pointer, which keeps it alive for a worker that outlasts the
// time limit. The same holds for the queries below.
std::optional<std::vector<std::string>> chainOf(Check& check, const std::string& what, const sp<IBase>& object) {
    return once<std::vector<std::string>>(check, what,
                                          [object](const std::function<void(std::vector<std::string>)>& r) {
                                              return object->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                                                  // Copied into strings because the data handed to a
                                                  // HIDL result callback is valid only while the
                                                  // callback runs.
                                                  std::vector<std::string> out;
                                                  for (const hidl_string& d : chain) out.push_back(d.str());
                                                  r(std::move(out));
                                              });
                                          });
}

std::optional<std::string> descriptorAnswer(Check& check, const std::string& what, const sp<IBase>& object) {
    return once<std::string>(check, what, [object](const std::function<void(std::string)>& r) {
        return object->interfaceDescriptor([&](const hidl_string& d) { r(d.str()); });
    });
}

// ============================================================================
// Identity and base queries

void checkDescriptor(const Context& c, Check& check) {
    // Asks the object as it was reached, not the converted handle, so the answer is that of the
    // object the client would get.
    const std::optional<std::string> d = descriptorAnswer(check, "interfaceDescriptor", c.target->object);
    if (!d) return;
    const std::string want = descriptorOf(c.minor);
    if (*d != want) {
        // The platform picks an object's stub and its passthrough wrapper by
        // this answer: say what that costs.
        std::string cost = c.target->passthrough
                                   ? (c.target->unwrapped ? "; no passthrough wrapper is registered for it, so a "
                                                            "client's lookup gets null"
                                                          : "")
                                   : "; the service is served through the stub of what it says, which knows only "
                                     "that interface's methods";
        check.fail("interfaceDescriptor says \"" + *d + "\", but its chain claims " + want + cost);
    } else {
        check.note(*d);
    }
}

void checkChain(const Context& c, Check& check) {
    const std::optional<std::vector<std::string>> chain = chainOf(check, "interfaceChain", c.target->object);
    if (!chain) return;
    const Expected want = expectedChain(c.minor);
    // The whole list is compared, so a missing, additional or reordered entry fails as well as a
    // wrong name.
    if (*chain != want.chain) {
        check.fail("interfaceChain is " + listText(*chain) + ", this library's chain of 1." + std::to_string(c.minor) +
                   " is " + listText(want.chain));
        return;
    }
    // Reached only with a chain that is right for the claimed version. An object of 1.2 registered
    // under the 1.4 name has a sound chain of its own, but that chain does not contain the name,
    // and it fails here.
    const std::string& asked = c.target->name.fqName;
    if (std::find(chain->begin(), chain->end(), asked) == chain->end()) {
        check.fail("the chain " + listText(*chain) + " does not contain " + asked + ", the name it was reached by");
        return;
    }
    check.note(std::to_string(chain->size()) + " entries, " + chain->front() + " first");
}

void checkHashChain(const Context& c, Check& check) {
    const sp<IBase> object = c.target->object;
    const std::optional<std::vector<Digest>> got = once<std::vector<Digest>>(
            check, "getHashChain", [object](const std::function<void(std::vector<Digest>)>& r) {
                return object->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                    std::vector<Digest> out;
                    for (size_t i = 0; i < chain.size(); ++i) {
                        Digest d;
                        // Copies the fixed array into a value that outlives the callback.
                        std::memcpy(d.data(), &chain[i][0], d.size());
                        out.push_back(d);
                    }
                    r(std::move(out));
                });
            });
    if (!got) return;
    const Expected want = expectedChain(c.minor);
    // The sizes are compared first because the loop below uses the same index for both lists.
    if (got->size() != want.digests.size()) {
        check.fail("getHashChain gave " + std::to_string(got->size()) + " digests, the chain of 1." +
                   std::to_string(c.minor) + " has " + std::to_string(want.digests.size()) + " entries");
        return;
    }
    // Does not stop at the first mismatch: every wrong digest is added to the message together
    // with the descriptor it belongs to.
    for (size_t i = 0; i < got->size(); ++i) {
        if ((*got)[i] != want.digests[i]) {
            check.fail("digest " + std::to_string(i) + " (" + want.chain[i] + ") is " + hexOf((*got)[i]) +
                       ", the interface library's is " + hexOf(want.digests[i]));
        }
    }
    if (!check.failed()) check.note(std::to_string(got->size()) + " digests as the interface libraries have them");
}

void checkPing(const Context& c, Check& check) {
    const sp<IBase> object = c.target->object;
    // ping has no results, so that the call came back without a transport error is the whole
    // check.
    if (askVoid(check, "ping", [object] { return object->ping(); })) check.note("answered");
}

void checkDebugInfo(const Context& c, Check& check) {
    const sp<IBase> object = c.target->object;
    const std::optional<DebugInfo> info =
            once<DebugInfo>(check, "getDebugInfo", [object](const std::function<void(DebugInfo)>& r) {
                return object->getDebugInfo([&](const DebugInfo& i) { r(i); });
            });
    if (!info) return;
    // Filled in by runChecks() if the caller had not set it: what the transport says, against
    // which the object's own statement is held.
    const int32_t serving = c.target->servingPid;
    // -1 is the platform's default: the implementation does not say.
    if (info->pid != -1 && info->pid != serving) {
        check.fail("getDebugInfo says pid " + std::to_string(info->pid) + ", but " +
                   (c.target->passthrough ? "the implementation runs in this process, pid "
                                          : "the transport says the object lives in pid ") +
                   std::to_string(serving));
    }
    using Arch = DebugInfo::Architecture;
    const Arch ours = sizeof(void*) == 8 ? Arch::IS_64BIT : Arch::IS_32BIT;
    // The value arrives as a plain number in the enum's type, so one outside the named values is
    // possible and is caught here.
    if (info->arch != Arch::IS_64BIT && info->arch != Arch::IS_32BIT && info->arch != Arch::UNKNOWN) {
        check.fail("getDebugInfo gives architecture " + std::to_string(static_cast<int32_t>(info->arch)) +
                   ", none of UNKNOWN, IS_64BIT, IS_32BIT");
    } else if (c.target->passthrough && info->arch != ours && info->arch != Arch::UNKNOWN) {
        // Compared only in passthrough mode, where the implementation is loaded into this process
        // and must share its word size. A remote service may be 32 bits wide next to a 64-bit
        // tool.
        check.fail("getDebugInfo gives the other architecture than this process, which runs the implementation");
    }
    if (!check.failed()) {
        check.note(info->pid == -1 ? std::string("pid not given (-1)") : "pid " + std::to_string(info->pid));
    }
}

// ============================================================================
// The methods' contracts: the transport answers for valid arguments, getters
// keep their answer, arguments at their edges are answered and kill nothing.

constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr int32_t kMaxI32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinI32 = std::numeric_limits<int32_t>::min();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr int32_t kNv21 = 0x11;
constexpr int32_t kRgba8888 = 0x1;
// Long enough to be far above any name a service knows, well inside one
// transaction.
constexpr size_t kLongText = 64 * 1024;

// The same answer from every one of `count` calls, else the check fails
// naming them.
template <typename R, typename F>
void expectStable(Check& check, const std::string& what, F f, int count = 3) {
    // All answers are gathered before they are compared, so that a failure can list the complete
    // sequence, for instance "5, 5, 7". A call that fails ends this early; ask() has then already
    // recorded why.
    std::vector<R> answers;
    for (int i = 0; i < count; ++i) {
        std::optional<R> v = ask<R>(check, what, f);
        if (!v) return;
        answers.push_back(*v);
    }
    for (const R& v : answers) {
        if (v != answers.front()) {
            std::string seen;
            for (const R& a : answers) seen += (seen.empty() ? "" : ", ") + std::to_string(a);
            check.fail(what + " changed between calls: " + seen);
            return;
        }
    }
    check.note(what + " = " + std::to_string(answers.front()));
}

// For arguments at the edges: any value will do, and only a hang or a transport failure counts
// against the service.
template <typename R, typename F>
void expectAnswered(Check& check, const std::string& what, F f) {
    (void)ask<R>(check, what, f);
}

void checkIsCopybitSupportedOutFormat(const Context& c, Check& check) {
    // The handle is taken as 1.0 because the method came with that version; a newer object
    // inherits it.
    const auto h = as<0>(c);
    // Two ordinary formats must give the same answer three times over. Nothing is said about which
    // answer, since support differs between devices.
    for (int32_t format : {kNv21, kRgba8888}) {
        expectStable<bool>(check, "isCopybitSupportedOutFormat(" + std::to_string(format) + ")",
                           [h, format] { return h->isCopybitSupportedOutFormat(format); });
    }
    // Zero, negative and extreme values are asked once each; a refusal by value is as good as any
    // other answer.
    for (int32_t format : {0, -1, kMinI32, kMaxI32}) {
        expectAnswered<bool>(check, "isCopybitSupportedOutFormat(" + std::to_string(format) + ")",
                             [h, format] { return h->isCopybitSupportedOutFormat(format); });
    }
}

void checkGetCopybitDefaultOutFormat(const Context& c, Check& check) {
    const auto h = as<0>(c);
    expectStable<int32_t>(check, "getCopybitDefaultOutFormat()", [h] { return h->getCopybitDefaultOutFormat(); });
}

void checkGetCopybitOutUsage(const Context& c, Check& check) {
    const auto h = as<0>(c);
    // The constants are signed while this method takes an unsigned format. The braces make the
    // compiler reject a constant that would not fit.
    for (uint32_t format : {uint32_t{kNv21}, uint32_t{kRgba8888}}) {
        expectStable<int32_t>(check, "getCopybitOutUsage(" + std::to_string(format) + ")",
                              [h, format] { return h->getCopybitOutUsage(format); });
    }
    // There is no negative format here, so the edges are the two ends of the unsigned range.
    for (uint32_t format : {0u, kMaxU32}) {
        expectAnswered<int32_t>(check, "getCopybitOutUsage(" + std::to_string(format) + ")",
                                [h, format] { return h->getCopybitOutUsage(format); });
    }
}

void checkJpegencode(const Context& c, Check& check) {
    const auto h = as<0>(c);
    struct Case {
        const char* label;
        cr::V1_0::HwJpegEncoderConfig config;
    };
    // The ordinary case has to stay first: its results are the ones noted below, and a failure
    // with it says more than one with extreme values.
    const Case cases[] = {
            {"1920x1080 NV21 q90", {1920, 1080, kNv21, 90, 1, 2}},
            {"all zero", {}},
            {"all at their maximum", {kMaxU32, kMaxU32, kMaxI32, kMaxU32, kMaxU64, kMaxU64}},
            {"negative format", {640, 480, kMinI32, 0, 0, 0}},
    };
    using Results = std::pair<uint64_t, int32_t>;
    for (const Case& k : cases) {
        // A copy for the worker, which must not refer to the local array after a timeout.
        const cr::V1_0::HwJpegEncoderConfig config = k.config;
        const std::optional<Results> r = once<Results>(
                check, std::string("jpegencode(") + k.label + ")",
                [h, config](const std::function<void(Results)>& rec) {
                    // Packs the two callback arguments into one value, because once() records a
                    // single result per callback.
                    return h->jpegencode(config, [&](uint64_t outSize, int32_t result) { rec({outSize, result}); });
                });
        // Compares addresses, which works because the loop takes the cases by reference; with a
        // copy in the loop this would never be true.
        if (r && &k == &cases[0]) {
            check.note("outSize " + std::to_string(r->first) + ", result " + std::to_string(r->second));
        }
        // The first config it fails for says it; the same again for the
        // others would only be longer.
        if (check.failed()) break;
    }
    // On every road the platform keeps the first results and drops a
    // second callback (logging it in the implementation's process): no
    // client can see one.
    check.note("once each as this client sees it");
}

void checkCopybit(const Context& c, Check& check) {
    const auto h = as<0>(c);
    // An ordinary conversion with scaling, an empty parameter set and one with extreme numbers.
    // The result codes are not judged, just that each call is answered.
    const cr::V1_0::HwCopybitParam params[] = {
            {kNv21, kRgba8888, 1920, 1080, 1280, 720, 0, 0},
            {},
            {kMaxI32, kMinI32, kMaxU32, kMaxU32, kMaxU32, kMaxU32, kMaxU32, kMaxU32},
    };
    for (const cr::V1_0::HwCopybitParam& p : params) {
        expectAnswered<int32_t>(check,
                                "copybit(" + std::to_string(p.srcWidth) + "x" + std::to_string(p.srcHeight) + ")",
                                [h, p] { return h->copybit(p); });
    }
}

// A non-negative result of jpegOpenClient opened a client: closed again, so
// that the check leaves the service as it found it.
void openAndClose(Check& check, const sp<cr::V1_0::IHwCameraResourceService>& h, uint32_t width, uint32_t height) {
    // The sizes are part of the text so that a failure, also one of the close call, tells which
    // pair led to it.
    const std::string what = "jpegOpenClient(" + std::to_string(width) + ", " + std::to_string(height) + ")";
    const std::optional<int32_t> opened =
            ask<int32_t>(check, what, [h, width, height] { return h->jpegOpenClient(width, height); });
    // Zero counts as opened. A negative result is a refusal, and an empty optional means that the
    // call failed; neither leaves anything to close.
    if (opened && *opened >= 0) {
        expectAnswered<int32_t>(check, "jpegCloseClient() after " + what, [h] { return h->jpegCloseClient(); });
    }
}

void checkJpegOpenClient(const Context& c, Check& check) {
    const auto h = as<0>(c);
    // The last pair mixes the smallest real width with the largest height, so that the two
    // extremes are also tried apart.
    const std::pair<uint32_t, uint32_t> sizes[] = {{1920, 1080}, {0, 0}, {kMaxU32, kMaxU32}, {1, kMaxU32}};
    for (const auto& [w, hgt] : sizes) openAndClose(check, h, w, hgt);
}

void checkJpegCloseClient(const Context& c, Check& check) {
    const auto h = as<0>(c);
    // Opens and closes once first, so that the call below comes after a finished session instead
    // of on an untouched service.
    openAndClose(check, h, 640, 480);
    // With no client open: a refusal is fine, a transport failure is not.
    expectAnswered<int32_t>(check, "jpegCloseClient() with none open", [h] { return h->jpegCloseClient(); });
}

void checkConnect(const Context& c, Check& check) {
    const auto h = as<1>(c);
    // One token serves for all three types, so the service sees the same client object again with
    // different types.
    const sp<IBase> token = new camres::tools::ClientToken();
    for (int32_t type : {0, kMaxI32, kMinI32}) {
        // Every type is tried with a real client and with null, six combinations in all.
        for (const sp<IBase>& client : {token, sp<IBase>()}) {
            const std::string args = std::string(client == nullptr ? "null" : "client") + ", " + std::to_string(type);
            // Tests whether the call was answered, not what it answered: a connect that returned 0
            // or -1 is followed by its disconnect all the same. That way no connection is left
            // behind, whatever the service's result codes mean.
            if (ask<int32_t>(check, "connect(" + args + ")", [h, client, type] { return h->connect(client, type); })) {
                expectAnswered<int32_t>(check, "disconnect(" + args + ")",
                                        [h, client, type] { return h->disconnect(client, type); });
            }
        }
    }
}

void checkDisconnect(const Context& c, Check& check) {
    const auto h = as<1>(c);
    // A new token that was not passed to connect(), so the service cannot know it.
    const sp<IBase> stranger = new camres::tools::ClientToken();
    expectAnswered<int32_t>(check, "disconnect(never connected, 0)",
                            [h, stranger] { return h->disconnect(stranger, 0); });
    expectAnswered<int32_t>(check, "disconnect(null, 0)", [h] { return h->disconnect(nullptr, 0); });
}

void checkOffLineAlgoQueryCap(const Context& c, Check& check) {
    const auto h = as<2>(c);
    for (const char* name : {"hdr", "denoise"}) {
        const hidl_string n(name);
        const std::string what = std::string("offLineAlgoQueryCap(\"") + name + "\")";
        std::vector<bool> answers;
        // The three answers must agree. Which answer it is does not matter, since a service need
        // not offer either algorithm.
        for (int i = 0; i < 3; ++i) {
            std::optional<bool> v = ask<bool>(check, what, [h, n] { return h->offLineAlgoQueryCap(n); });
            if (!v) return;
            answers.push_back(*v);
        }
        if (answers[0] != answers[1] || answers[1] != answers[2]) {
            check.fail(what + " changed between calls");
            return;
        }
    }
    const hidl_string empty;
    // 65536 characters, passed once to see that an oversized name is answered like the empty one.
    const hidl_string longName(std::string(kLongText, 'x'));
    expectAnswered<bool>(check, "offLineAlgoQueryCap(\"\")", [h, empty] { return h->offLineAlgoQueryCap(empty); });
    expectAnswered<bool>(check, "offLineAlgoQueryCap(64 KiB name)",
                         [h, longName] { return h->offLineAlgoQueryCap(longName); });
}

// The ordinary parameter set, shared by the init and process checks so that both describe the same
// session.
cr::V1_2::HwOffLineAlgoParam validAlgo() {
    cr::V1_2::HwOffLineAlgoParam p;
    p.algoType = 1;
    p.width = 1920;
    p.height = 1080;
    p.format = kNv21;
    p.algoName = "hdr";
    p.params = hidl_vec<int32_t>{1, 2, 3};
    return p;
}

// The parameter sets at their edges: empty name and list, every number at
// its maximum with a long name and a long list.
std::vector<std::pair<std::string, cr::V1_2::HwOffLineAlgoParam>> edgeAlgos() {
    cr::V1_2::HwOffLineAlgoParam empty;
    cr::V1_2::HwOffLineAlgoParam max;
    max.algoType = kMaxU32;
    max.width = kMaxU32;
    max.height = kMaxU32;
    max.format = kMaxI32;
    max.flags = kMaxU32;
    max.algoName = std::string(kLongText, 'a');
    // 65536 bytes of 4 each make 16384 numbers, so the list is as large as the name and the set
    // carries about 128 KiB together.
    max.params.resize(kLongText / sizeof(int32_t));
    // Alternates between the largest and the smallest value, so both signs occur in the list.
    for (size_t i = 0; i < max.params.size(); ++i) max.params[i] = i % 2 == 0 ? kMaxI32 : kMinI32;
    return {{"empty", empty}, {"at their maximum", max}};
}

void checkOffLineAlgoInit(const Context& c, Check& check) {
    const auto h = as<2>(c);
    std::vector<std::pair<std::string, cr::V1_2::HwOffLineAlgoParam>> cases = edgeAlgos();
    // Put in front so that the ordinary case runs before the edges, and an early hang is reported
    // for it.
    cases.insert(cases.begin(), {"hdr 1920x1080", validAlgo()});
    for (const auto& [label, p] : cases) {
        // A named copy, because the lambda has to own its parameters and a structured binding
        // cannot be captured before C++20.
        const cr::V1_2::HwOffLineAlgoParam param = p;
        const std::optional<int32_t> r =
                ask<int32_t>(check, "offLineAlgoInit(" + label + ")", [h, param] { return h->offLineAlgoInit(param); });
        // A session it opened is closed again.
        if (r && *r == 0) {
            expectAnswered<int32_t>(check, "offLineAlgoDeinit(" + label + ")",
                                    [h, param] { return h->offLineAlgoDeinit(param); });
        }
    }
}

void checkOffLineAlgoProcess(const Context& c, Check& check) {
    const auto h = as<2>(c);
    const cr::V1_2::HwOffLineAlgoParam param = validAlgo();
    const std::optional<int32_t> r =
            ask<int32_t>(check, "offLineAlgoInit(hdr)", [h, param] { return h->offLineAlgoInit(param); });
    // Called even if the init was refused, since an answer is expected either way. After a hang in
    // init, ask() skips it.
    expectAnswered<int32_t>(check, "offLineAlgoProcess(hdr)", [h, param] { return h->offLineAlgoProcess(param); });
    if (r && *r == 0) {
        expectAnswered<int32_t>(check, "offLineAlgoDeinit(hdr)", [h, param] { return h->offLineAlgoDeinit(param); });
    }
    // Runs after the deinit above, so these calls meet the service without a session that this
    // check opened.
    for (const auto& [label, p] : edgeAlgos()) {
        const cr::V1_2::HwOffLineAlgoParam edge = p;
        expectAnswered<int32_t>(check, "offLineAlgoProcess(" + label + ", no session)",
                                [h, edge] { return h->offLineAlgoProcess(edge); });
    }
}

void checkOffLineAlgoDeinit(const Context& c, Check& check) {
    const auto h = as<2>(c);
    // No init comes before these calls: closing something that was not opened may be refused by
    // value but has to be answered.
    for (const auto& [label, p] : edgeAlgos()) {
        const cr::V1_2::HwOffLineAlgoParam edge = p;
        expectAnswered<int32_t>(check, "offLineAlgoDeinit(" + label + ", no session)",
                                [h, edge] { return h->offLineAlgoDeinit(edge); });
    }
}

// A sub-service getter: null, or a live object of the interface it is typed as.
template <int K, typename Sub, Return<sp<Sub>> (Version<K>::I::*kGetter)()>
void checkSubService(const Context& c, Check& check) {
    const auto h = as<K>(c);
    // The text comes from the check's name, so the row in kMethodChecks must carry the name of the
    // getter given as template argument.
    const std::string what = check.name() + "()";
    const std::optional<sp<Sub>> got = ask<sp<Sub>>(check, what, [h] { return ((*h).*kGetter)(); });
    if (!got) return;
    // Null is a proper answer and leaves the check passing; the checks below are for an object
    // that was really given.
    if (*got == nullptr) {
        check.note("null: the service has none");
        return;
    }
    // Seen as its base interface, which is all that the following queries need, whatever Sub is.
    const sp<IBase> sub = *got;
    if (!askVoid(check, "ping on its result", [sub] { return sub->ping(); })) return;
    const std::optional<std::string> d = descriptorAnswer(check, "interfaceDescriptor of its result", sub);
    if (!d) return;
    // The typed pointer proves nothing about the object behind it, so it is asked for its own
    // name.
    if (*d != Sub::descriptor) {
        check.fail(what + " gave an object of " + *d + ", not " + Sub::descriptor);
        return;
    }
    const std::optional<std::vector<std::string>> chain = chainOf(check, "interfaceChain of its result", sub);
    if (!chain) return;
    // The first entry must be Sub itself. The emptiness test comes first because front() on an
    // empty vector is undefined.
    if (chain->empty() || chain->front() != Sub::descriptor) {
        check.fail(what + " gave an object whose chain is " + listText(*chain) + ", not one of " + Sub::descriptor);
        return;
    }
    check.note(std::string(sub->isRemote() ? "a remote " : "an in-process ") + Sub::descriptor);
}

using CheckFunction = void (*)(const Context&, Check&);

// The method checks in code order, with the version that brought each.
struct MethodCheck {
    // Also the name of the result, and for the getters of sub-services the method name in their
    // messages.
    const char* name;
    // The minor version that introduced the method. Rows above the claimed version are reported as
    // skipped, so each run lists the same checks.
    int since;
    // Runs only with a handle that is not null and with since not above the claimed version, which
    // is what as<K>() needs.
    CheckFunction run;
};
const MethodCheck kMethodChecks[] = {
        {"isCopybitSupportedOutFormat", 0, checkIsCopybitSupportedOutFormat},
        {"getCopybitDefaultOutFormat", 0, checkGetCopybitDefaultOutFormat},
        {"getCopybitOutUsage", 0, checkGetCopybitOutUsage},
        {"jpegencode", 0, checkJpegencode},
        {"copybit", 0, checkCopybit},
        {"jpegOpenClient", 0, checkJpegOpenClient},
        {"jpegCloseClient", 0, checkJpegCloseClient},
        {"connect", 1, checkConnect},
        {"disconnect", 1, checkDisconnect},
        {"offLineAlgoQueryCap", 2, checkOffLineAlgoQueryCap},
        {"offLineAlgoInit", 2, checkOffLineAlgoInit},
        {"offLineAlgoProcess", 2, checkOffLineAlgoProcess},
        {"offLineAlgoDeinit", 2, checkOffLineAlgoDeinit},
        {"getORBService", 3,
         checkSubService<3, cr::orbService::V1_0::IHwORBService, &cr::V1_3::IHwCameraResourceService::getORBService>},
        {"getMatcherService", 4,
         checkSubService<4, cr::matcherService::V1_0::IHwMatcherService,
                         &cr::V1_4::IHwCameraResourceService::getMatcherService>},
        {"createAlgoService", 5,
         checkSubService<5, cr::algoService::V1_0::IAlgoService,
                         &cr::V1_5::IHwCameraResourceService::createAlgoService>},
        {"getDceService", 6,
         checkSubService<6, cr::dceService::V1_0::IHwDceService, &cr::V1_6::IHwCameraResourceService::getDceService>},
};

// ============================================================================
// Conversions

// To 1.k: an object of 1.`minor` converts to every version up to its own and
// to none above it; from 1.k back to 1.6 when it is one.
void checkCast(const Context& c, int k, Check& check) {
    const sp<IBase> object = c.target->object;
    const std::string to = "castFrom to 1." + std::to_string(k);
    // k comes from the loop in runChecks() and stays within the arrays. The function pointer is
    // copied into the worker like the object.
    const CastFunction cast = kCasts[k];
    const std::optional<sp<IBase>> converted = ask<sp<IBase>>(check, to, [object, cast] { return cast(object); });
    if (!converted) return;
    // Above the claimed version null is the right result. For an object of 1.4, converting to 1.5
    // must give null and converting to 1.4 must not.
    if (k > c.minor) {
        if (*converted != nullptr) {
            check.fail(to + " gave an object, but it claims only 1." + std::to_string(c.minor));
        } else {
            check.note("null, as for an object of 1." + std::to_string(c.minor));
        }
        return;
    }
    if (*converted == nullptr) {
        check.fail(to + " gave null for an object that claims 1." + std::to_string(c.minor));
        return;
    }
    const sp<IBase> asK = *converted;
    // A conversion alone may succeed on the chain query, so the new handle is used once before it
    // counts.
    if (!askVoid(check, "ping through the 1." + std::to_string(k) + " handle", [asK] { return asK->ping(); })) return;
    const CastFunction back = kBackTo16[k];
    const std::optional<sp<IBase>> again =
            ask<sp<IBase>>(check, "castFrom 1." + std::to_string(k) + " to 1.6", [asK, back] { return back(asK); });
    if (!again) return;
    // The way back must give an object exactly when the claimed version is 1.6. From 1.3 an object
    // of 1.6 converts back, one of 1.4 gives null; the other two combinations fail.
    if ((*again != nullptr) != (c.minor == kNewestMinor)) {
        check.fail("castFrom 1." + std::to_string(k) + " to 1.6 gave " + (*again == nullptr ? "null" : "an object") +
                   " for an object of 1." + std::to_string(c.minor));
        return;
    }
    check.note(std::string(asK->isRemote() ? "a proxy" : "the object itself") + ", and back to 1.6 " +
               (*again == nullptr ? "null" : "an object"));
}

// ============================================================================
// Death and restart

struct DeathWatch : hidl_death_recipient {
    // Called on a thread of the transport while checkDeath() waits, hence the lock around the
    // flag.
    void serviceDied(uint64_t /*cookie*/, const wp<IBase>& /*who*/) override {
        std::lock_guard<std::mutex> guard(lock);
        died = true;
        changed.notify_all();
    }
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock);
        // The flag is tested as well as the wakeup, so a notice that came before the wait began is
        // not lost and a spurious wakeup does not end it.
        return changed.wait_until(guard, deadline, [this] { return died; });
    }
    std::mutex lock;
    std::condition_variable changed;
    bool died = false;
};

struct RegistrationWatch : IServiceNotification {
    // Counts instead of setting a flag, so that the waiting side can tell a new registration from
    // one it has already looked at.
    Return<void> onRegistration(const hidl_string& /*fqName*/, const hidl_string& /*name*/,
                                bool /*preexisting*/) override {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        changed.notify_all();
        return Void();
    }
    // Waits for a registration after the first `seen`; the new count, or
    // `seen` at the deadline.
    int waitPast(int seen, Clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock);
        // Returns at once if count is already past seen, also when the deadline is over. With seen
        // 1 and count 3 the result is 3, so several registrations are handled in one round.
        changed.wait_until(guard, deadline, [&] { return count > seen; });
        return count;
    }
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
};

// The real uid of `pid`, or -1 when /proc does not say.
long uidOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            // The line lists the real, effective, saved and file system ids in that order; reading
            // one number takes the first and leaves uid at -1 if there is none.
            std::istringstream fields(line.substr(4));
            long uid = -1;
            fields >> uid;
            return uid;
        }
    }
    return -1;
}

// Kills the serving process, waits for the death notice and then for a different process to
// register under the same name. Everything up to the kill only makes sure that there is a process
// which may be killed and that the notice can arrive.
void checkDeath(Context& c, const Options& options, Check& check) {
    Target& t = *c.target;
    if (!options.destructive) return check.skip("kills the service: runs only with --destructive");
    if (t.passthrough) return check.skip("passthrough: the implementation runs inside this tool, no process to kill");
    const pid_t pid = t.servingPid;
    // Also guards the kill() below, where 0 or a negative pid would address a whole process group
    // or more.
    if (pid <= 0) return check.skip("the transport does not say which process serves it");
    if (pid == getpid()) return check.skip("it is served by this tool's own process");
    const long uid = uidOf(pid);
    if (uid < 0)
        return check.skip("pid " + std::to_string(pid) + " is gone or hidden (/proc/" + std::to_string(pid) +
                          "/status)");
    // Signalling a process of another user needs privileges, so this is a skip with the reason
    // instead of a failure of the service.
    if (geteuid() != 0 && uid != static_cast<long>(geteuid())) {
        return check.skip("pid " + std::to_string(pid) + " runs as uid " + std::to_string(uid) + ", this tool as uid " +
                          std::to_string(geteuid()));
    }
    const sp<IBase> object = t.object;
    // This reference keeps the recipient alive for as long as the notice is awaited.
    const sp<DeathWatch> death = new DeathWatch();
    // Must come before the kill; a link made afterwards would meet a dead object.
    const std::optional<bool> linked =
            ask<bool>(check, "linkToDeath", [object, death] { return object->linkToDeath(death, 1); });
    if (!linked) return;
    if (!*linked) return check.fail("linkToDeath answered false on a live remote object");

    // Taken before the signal, so both reported times, to the notice and to the new registration,
    // count from the same moment.
    const Clock::time_point start = Clock::now();
    if (kill(pid, SIGKILL) != 0) return check.fail("kill " + std::to_string(pid) + ": " + std::strerror(errno));
    if (!death->waitUntil(start + options.restartTimeout)) {
        return check.fail("no death notice within " + msText(options.restartTimeout) + " of killing pid " +
                          std::to_string(pid));
    }
    const auto diedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    // The manager is reached only now, after the notice, so a failure here is reported as one that
    // followed the death.
    sp<IServiceManager> manager;
    lshal::Outcome failure;
    if (!lshal::reachManager(&manager, &failure)) return check.fail("after the death: " + failure.error);
    const sp<RegistrationWatch> registrations = new RegistrationWatch();
    const hidl_string fqName(t.name.fqName);
    const hidl_string instance(t.name.instance);
    // The platform also reports a registration that exists already when the request is made, so a
    // service that came back before this call is not missed.
    const std::optional<bool> asked =
            ask<bool>(check, "registerForNotifications", [manager, fqName, instance, registrations] {
                return manager->registerForNotifications(fqName, instance, registrations);
            });
    if (!asked) return;
    if (!*asked) return check.fail("the service manager refused registerForNotifications");

    // A new time limit of the same length, shared by all rounds of the loop. Waiting for the
    // notice and for the restart together can take up to twice restartTimeout.
    const Clock::time_point deadline = Clock::now() + options.restartTimeout;
    int seen = 0;
    sp<IBase> fresh;
    int32_t freshPid = -1;
    // A registration is only a hint to look again. The loop ends with an object served by another
    // process, with a failed call or at the deadline.
    while (fresh == nullptr) {
        const int now = registrations->waitPast(seen, deadline);
        // An unchanged count means that the deadline passed without a new registration.
        if (now == seen) {
            return check.fail("pid " + std::to_string(pid) + " died (death notice after " + msText(diedAfter) +
                              "), but " + t.name.full() + " was not registered again within " +
                              msText(options.restartTimeout));
        }
        seen = now;
        const std::optional<sp<IBase>> got = ask<sp<IBase>>(
                check, "get " + t.name.full(), [manager, fqName, instance] { return manager->get(fqName, instance); });
        if (!got) return;
        // Nothing under the name at this moment: wait for the next registration instead of asking
        // in a tight loop.
        if (*got == nullptr) continue;
        const sp<IBase> candidate = *got;
        const std::optional<int32_t> owner =
                lshal::boundedCall<int32_t>([candidate] { return lshal::servingPid(candidate); });
        if (!owner) return check.fail(notReturned("the new registration's transport report"));
        // The old entry, until the manager has seen the death.
        if (*owner > 0 && *owner != pid) {
            // Taken only if the transport names a process and it is not the killed one; otherwise
            // the next round waits for a further registration.
            fresh = candidate;
            freshPid = *owner;
        }
    }
    const auto backAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!askVoid(check, "ping on the restarted service", [fresh] { return fresh->ping(); })) return;
    const std::optional<std::string> d = descriptorAnswer(check, "interfaceDescriptor of the restarted service", fresh);
    if (!d) return;
    // Compared with the version claimed before the kill, so a service that comes back as another
    // version fails even though it answers.
    if (*d != descriptorOf(c.minor)) {
        return check.fail("the restarted service says it is " + *d + ", before it was " + descriptorOf(c.minor));
    }
    check.note("pid " + std::to_string(pid) + " killed, death notice after " + msText(diedAfter) + ", pid " +
               std::to_string(freshPid) + " registered after " + msText(backAfter) + " and answers");
}

// Runs `body` as the check `name`, timing it.
template <typename Body>
CheckResult timed(const std::string& name, Body body) {
    Check check(name);
    const Clock::time_point start = Clock::now();
    // The body reports through the Check and may return early at any point; the time is taken in
    // either case.
    body(check);
    check.result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return check.result;
}

}  // namespace

const char* verdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::kPass: return "pass";
        case Verdict::kFail: return "fail";
        case Verdict::kSkip: return "skip";
    }
    // Reached for a value outside the enum; the switch has no default, so compilers can warn about
    // a verdict that is added without a text.
    return "?";
}

int cameraResourceMinor(const std::string& descriptor) {
    // The whole text must match, so the 1.6 descriptor gives 6, while a 1.7 one or the name of
    // another interface gives -1.
    for (int n = 0; n <= kNewestMinor; ++n) {
        if (descriptor == descriptorOf(n)) return n;
    }
    return -1;
}

std::vector<CheckResult> runChecks(Target* target, const Options& options) {
    std::vector<CheckResult> out;
    // Without an object there is nothing to ask: the result is a single failed "reach" entry and
    // none of the usual names.
    if (target->object == nullptr) {
        CheckResult r;
        r.name = "reach";
        r.verdict = Verdict::kFail;
        r.message = target->unreachable;
        out.push_back(r);
        return out;
    }
    Context c;
    c.target = target;
    // A first value from the name the object was asked for, possibly -1. The chain below may
    // replace it.
    c.minor = cameraResourceMinor(target->name.fqName);
    // The version to hold it to is the one its chain claims, when that is
    // one of ours; the interfaceChain check says when it is not.
    {
        // Its result is thrown away: the interfaceChain check asks the same again and reports it.
        // Here only the answer and the hung flag matter.
        Check probe("probe");
        const std::optional<std::vector<std::string>> chain = chainOf(probe, "interfaceChain", target->object);
        // An object reached as 1.4 whose chain starts with 1.6 is checked as 1.6. A chain that
        // starts with an unknown name leaves the value from the name in place.
        if (chain && !chain->empty() && cameraResourceMinor(chain->front()) >= 0) {
            c.minor = cameraResourceMinor(chain->front());
        }
        // A service that does not answer its first query gets no more: one
        // hung call per check would only cost a bound each.
        if (probe.hung) {
            CheckResult r;
            r.name = "reach";
            r.verdict = Verdict::kFail;
            r.message = notReturned("interfaceChain") + ": no check was run";
            out.push_back(r);
            return out;
        }
    }
    // Neither the name nor the chain gave a known version, so the newest is assumed. This must
    // come before the line that indexes kCasts.
    if (c.minor < 0) c.minor = kNewestMinor;
    if (target->servingPid < 0) {
        const sp<IBase> object = target->object;
        std::optional<int32_t> pid = lshal::boundedCall<int32_t>([object] { return lshal::servingPid(object); });
        // Stored in the caller's Target, where the debug info and death checks read it; -1 stands
        // for unknown.
        target->servingPid = pid.value_or(-1);
    }
    {
        Check cast("handle");
        const CastFunction toClaimed = kCasts[c.minor];
        const sp<IBase> object = target->object;
        // Converts to the claimed version once for all method checks. A failure is kept as text,
        // because it should fail each method that needs the handle rather than end the run.
        const std::optional<sp<IBase>> h =
                ask<sp<IBase>>(cast, "castFrom", [object, toClaimed] { return toClaimed(object); });
        if (h && *h != nullptr) {
            c.handle = *h;
        } else {
            // An answered null and a failed call are different causes; only the second has left a
            // message in the Check.
            c.castError = h ? "it does not convert to 1." + std::to_string(c.minor) + " (see the castFrom checks)"
                            : cast.result.message;
        }
    }

    // Has to stay the first entry: the last step of this function looks at out.front() to learn
    // whether the descriptor was wrong.
    out.push_back(timed("interfaceDescriptor", [&](Check& k) { checkDescriptor(c, k); }));
    out.push_back(timed("interfaceChain", [&](Check& k) { checkChain(c, k); }));
    out.push_back(timed("getHashChain", [&](Check& k) { checkHashChain(c, k); }));
    out.push_back(timed("ping", [&](Check& k) { checkPing(c, k); }));
    out.push_back(timed("getDebugInfo", [&](Check& k) { checkDebugInfo(c, k); }));
    for (const MethodCheck& m : kMethodChecks) {
        out.push_back(timed(m.name, [&](Check& k) {
            if (m.since > c.minor) {
                // The version is tested before the handle, so a method the object does not claim
                // is skipped even when there is no handle.
                k.skip("not a method of 1." + std::to_string(c.minor) + " (it came with 1." + std::to_string(m.since) +
                       ")");
            } else if (c.handle == nullptr) {
                k.fail("no 1." + std::to_string(c.minor) + " handle to call it on: " + c.castError);
            } else {
                m.run(c, k);
            }
        }));
    }
    // Goes through all versions, also those above the claimed one, since null is the expected
    // result there and is worth checking.
    for (int k = 0; k <= kNewestMinor; ++k) {
        out.push_back(timed("castFrom@1." + std::to_string(k), [&](Check& check) { checkCast(c, k, check); }));
    }
    // Last of the calls, because with --destructive it kills the process that serves
    // target->object.
    out.push_back(timed("deathAndRestart", [&](Check& k) { checkDeath(c, options, k); }));
    // A method the service's stub does not know, after a wrong descriptor:
    // name the cause next to the effect.
    if (out.front().verdict == Verdict::kFail) {
        for (CheckResult& r : out) {
            // Goes by the text of the messages, and only when the descriptor check failed. A stub
            // chosen by a wrong descriptor does not know the newer methods and answers them with
            // this status.
            if (r.verdict == Verdict::kFail && r.message.find("UNKNOWN_TRANSACTION") != std::string::npos) {
                r.message += " (its stub is the one its interfaceDescriptor names: see that check)";
            }
        }
    }
    return out;
}

}  // namespace camres::check
