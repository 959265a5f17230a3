// camres-sample-client: looks up the camera-resource service and calls every
// method of version 1.6 once, printing each call with its result, this
// process's pid and the pid of the process that answered.
//
//   usage: camres-sample-client [INSTANCE] [--passthrough INSTANCE]
//
// With --passthrough, the same calls are then made on the named instance,
// which the device manifest marks passthrough: the implementation is loaded
// into this process and every call runs through its passthrough wrapper.
// Exit status: 0 when every call went through, 1 when one failed, 2 on a
// usage error, 3 when the service was not found.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <camres/tools/ClientToken.h>
#include <camres/tools/DebugCapture.h>
#include <hidl/ServiceManagement.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>


namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;
namespace V1_0 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace V1_2 = ::vendor::tavro::hardware::camera::camResource::V1_2;
namespace orb = ::vendor::tavro::hardware::camera::camResource::orbService::V1_0;
namespace matcher = ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0;
namespace algo = ::vendor::tavro::hardware::camera::camResource::algoService::V1_0;
namespace dce = ::vendor::tavro::hardware::camera::camResource::dceService::V1_0;

// The pid that answers for `object` (its getDebugInfo), or -1.
int32_t pidOf(const sp<IBase>& object) {
    // This starting value also covers a callback that does not run. HIDL delivers the result by
    // calling the lambda before getDebugInfo returns, so capturing the local by reference is
    // valid.
    int32_t pid = -1;
    if (object == nullptr) return pid;
    Return<void> ret = object->getDebugInfo([&](const DebugInfo& info) { pid = info.pid; });
    // isOk() must be called even if the pid were not needed: libhidl aborts the process when a
    // failed Return is destroyed unchecked.
    return ret.isOk() ? pid : -1;
}

// The pid the service manager recorded for the registration, or -1.
int32_t registrantPid(const std::string& instance) {
    sp<::android::hidl::manager::V1_0::IServiceManager> manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr) return -1;
    int32_t pid = -1;
    Return<void> ret = manager->debugDump([&](const auto& entries) {
        // Both interface and instance must match, because other interfaces can use the same
        // instance name. If several entries match, the last one wins; if none does, pid stays -1.
        for (const auto& e : entries)
            if (e.interfaceName == IHwCameraResourceService::descriptor && e.instanceName == instance) pid = e.pid;
    });
    return ret.isOk() ? pid : -1;
}

// One line per call. `served` is the pid that ran the method.
class Reporter {
  public:
    // The pid is looked up once by the caller and kept, so lines printed later repeat it without
    // asking the service again.
    Reporter(std::string road, int32_t servedBy) : road(std::move(road)), servedBy(servedBy) {}

    // The remote call has already run by the time this is entered, since `ret` is its finished
    // result. `show` turns the value into text and runs only on success.
    template <typename T, typename Show>
    void call(const std::string& what, const Return<T>& ret, Show show) {
        if (ret.isOk()) {
            // The isOk() test has to come first: converting a failed Return to its value aborts
            // the process.
            line(what, show(static_cast<T>(ret)));
        } else {
            ++failureCount;
            line(what, "FAILED " + ret.description());
        }
    }
    // For methods that deliver results through a callback. The caller builds `result` beforehand,
    // possibly from untouched initial values, so it is dropped when the call failed.
    void callVoid(const std::string& what, const Return<void>& ret, const std::string& result) {
        if (ret.isOk()) {
            line(what, result);
        } else {
            ++failureCount;
            line(what, "FAILED " + ret.description());
        }
    }
    int failures() const { return failureCount; }

  private:
    void line(const std::string& what, const std::string& result) {
        printf("[client pid %d -> %s pid %d] %s = %s\n", getpid(), road.c_str(), servedBy, what.c_str(),
               result.c_str());
        // Stdout is block buffered when redirected to a file or pipe. Flushing each line keeps the
        // earlier ones visible if a later call hangs or kills the process.
        fflush(stdout);
    }
    const std::string road;
    const int32_t servedBy;
    // Counts calls whose Return is not ok. A method that answers false, a negative number or a
    // null sub-service still counts as having gone through.
    int failureCount = 0;
};

std::string showInt(int32_t v) { return std::to_string(v); }
std::string showBool(bool v) { return v ? "true" : "false"; }

// A returned sub-service: its descriptor, where it lives and how we hold it.
template <typename I>
std::string showSubService(const sp<I>& s) {
    // A null sub-service is an ordinary answer here, printed as such and not counted as a failure.
    if (s == nullptr) return "null";
    std::string descriptor = "?";
    Return<void> ret = s->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.str(); });
    // An error while asking for the name goes into the text only; it does not reach the Reporter's
    // failure count.
    if (!ret.isOk()) descriptor = "? (" + ret.description() + ")";
    std::ostringstream out;
    out << descriptor << " (" << (s->isRemote() ? "remote proxy" : "in-process object") << ", lives in pid " << pidOf(s)
        << ")";
    return out.str();
}


// Makes the calls in a fixed order and returns how many failed. A failure does not stop the
// sequence, so one run shows the state of every method.
int callEverything(const sp<IHwCameraResourceService>& service, const std::string& road) {
    Reporter r(road, pidOf(service));

    r.call("isCopybitSupportedOutFormat(0x11)", service->isCopybitSupportedOutFormat(0x11), showBool);
    r.call("isCopybitSupportedOutFormat(0x7)", service->isCopybitSupportedOutFormat(0x7), showBool);
    r.call("getCopybitDefaultOutFormat()", service->getCopybitDefaultOutFormat(), showInt);
    r.call("getCopybitOutUsage(0x11)", service->getCopybitOutUsage(0x11), showInt);

    V1_0::HwJpegEncoderConfig jpeg{1920, 1080, 0x11, 90, 7, 8};
    uint64_t outSize = 0;
    int32_t result = 0;
    // The call is a statement of its own because the order in which function arguments are
    // evaluated is unspecified. Passed inline to callVoid, the text could be built before the
    // lambda had set outSize and result.
    Return<void> encoded = service->jpegencode(jpeg, [&](uint64_t size, int32_t res) {
        outSize = size;
        result = res;
    });
    r.callVoid("jpegencode({1920x1080 NV21 q90})", encoded,
               "outSize " + std::to_string(outSize) + ", result " + std::to_string(result));

    // Filled by position, so the values depend on the field order of the struct. The label below
    // is written by hand and has to be changed along with them.
    V1_0::HwCopybitParam copy{0x11, 0x1, 1920, 1080, 1280, 720, 0, 0};
    r.call("copybit({NV21 1920x1080 -> RGBA 1280x720})", service->copybit(copy), showInt);
    r.call("jpegOpenClient(1920, 1080)", service->jpegOpenClient(1920, 1080), showInt);
    r.call("jpegCloseClient()", service->jpegCloseClient(), showInt);

    // connect and disconnect must receive the same token object, and this strong pointer keeps it
    // alive across both.
    sp<IBase> token = new camres::tools::ClientToken;
    r.call("connect(client, 1)", service->connect(token, 1), showInt);
    r.call("disconnect(client, 1)", service->disconnect(token, 1), showInt);

    // One session description serves init, process and deinit, in that order. The answer to
    // offLineAlgoQueryCap is only printed; it does not decide whether the session calls are made.
    V1_2::HwOffLineAlgoParam session;
    session.algoType = 2;
    session.width = 4000;
    session.height = 3000;
    session.format = 0x11;
    session.algoName = "hdr";
    session.params = {3, 1, 0};
    r.call("offLineAlgoQueryCap(\"hdr\")", service->offLineAlgoQueryCap("hdr"), showBool);
    r.call("offLineAlgoInit({hdr 4000x3000})", service->offLineAlgoInit(session), showInt);
    r.call("offLineAlgoProcess({hdr})", service->offLineAlgoProcess(session), showInt);
    r.call("offLineAlgoDeinit({hdr})", service->offLineAlgoDeinit(session), showInt);

    // The interface type is spelled out because the compiler cannot deduce it for a function
    // template passed as a plain `Show` argument.
    r.call("getORBService()", service->getORBService(), showSubService<orb::IHwORBService>);
    r.call("getMatcherService()", service->getMatcherService(), showSubService<matcher::IHwMatcherService>);
    r.call("createAlgoService()", service->createAlgoService(), showSubService<algo::IAlgoService>);
    r.call("getDceService()", service->getDceService(), showSubService<dce::IHwDceService>);

    // The base queries every object answers.
    size_t chainLength = 0;
    std::string first;
    Return<void> chain = service->interfaceChain([&](const auto& c) {
        chainLength = c.size();
        // str() makes a copy, needed because callback arguments are only valid while the callback
        // runs. The check avoids indexing an empty chain.
        if (!c.empty()) first = c[0].str();
    });
    r.callVoid("interfaceChain()", chain, std::to_string(chainLength) + " entries, first " + first);
    r.callVoid("ping()", service->ping(), "alive");
    DebugInfo info;
    Return<void> dbg = service->getDebugInfo([&](const DebugInfo& i) { info = i; });
    r.callVoid("getDebugInfo()", dbg, ::android::hidl::base::V1_0::toString(info));

    camres::tools::DebugCapture dump = camres::tools::captureDebug(service, {"--counters"});
    // captureDebug gives back its own result struct, so it is translated for the Reporter: a
    // default Return<void> stands for success, and a failure is wrapped in a Status whose
    // description carries dump.error.
    if (dump.ok) {
        r.callVoid("debug(fd, {\"--counters\"})", Return<void>(),
                   std::to_string(dump.text.size()) + " bytes written to our pipe:");
        fputs(dump.text.c_str(), stdout);
    } else {
        r.callVoid("debug(fd, {\"--counters\"})",
                   Return<void>(::android::hardware::Status::fromExceptionCode(
                           ::android::hardware::Status::EX_TRANSACTION_FAILED, dump.error)),
                   "");
    }
    return r.failures();
}

}  // namespace

int main(int argc, char** argv) {
    std::string instance = "default";
    std::string passthrough;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printf("usage: %s [INSTANCE] [--passthrough INSTANCE]\n", argv[0]);
            return 0;
        } else if (arg == "--passthrough" && i + 1 < argc) {
            // Takes the next argument whatever it looks like, even with a leading dash. With
            // nothing after it, the option falls through to the usage error.
            passthrough = argv[++i];
        } else if (!arg.empty() && arg[0] != '-') {
            // The last plain argument wins: "a b" selects b.
            instance = arg;
        } else {
            fprintf(stderr, "usage: %s [INSTANCE] [--passthrough INSTANCE]\n", argv[0]);
            return 2;
        }
    }

    sp<IHwCameraResourceService> service = IHwCameraResourceService::getService(instance);
    if (service == nullptr) {
        fprintf(stderr, "%s/%s not found: the log lines above say why (`camres-lshal list` shows what is registered)\n",
                IHwCameraResourceService::descriptor, instance.c_str());
        return 3;
    }
    printf("client pid %d: %s/%s is %s; getDebugInfo says pid %d, the service manager recorded pid %d\n", getpid(),
           IHwCameraResourceService::descriptor, instance.c_str(),
           service->isRemote() ? "a remote proxy" : "an in-process object", pidOf(service), registrantPid(instance));
    int failures = callEverything(service, "service");

    if (!passthrough.empty()) {
        sp<IHwCameraResourceService> local = IHwCameraResourceService::getService(passthrough);
        if (local == nullptr) {
            fprintf(stderr, "%s/%s not found: the log lines above say why\n", IHwCameraResourceService::descriptor,
                    passthrough.c_str());
            // This status takes precedence over failures already counted in the first pass, so
            // such a run ends with 3, not 1.
            return 3;
        }
        printf("client pid %d: %s/%s is %s (passthrough)\n", getpid(), IHwCameraResourceService::descriptor,
               passthrough.c_str(), local->isRemote() ? "a remote proxy" : "an in-process object");
        // Adds to the first pass: 2 failures there and 0 here still end in status 1.
        failures += callEverything(local, "passthrough");
    }
    printf("client pid %d: %s\n", getpid(), failures == 0 ? "every call went through" : "some calls failed");
    // The count is reduced to 0 or 1 so that 2 or 3 failures cannot be mistaken for the usage and
    // not-found statuses.
    return failures == 0 ? 0 : 1;
}
