/*
 * Checks JPEG, copybit, client and offline-algorithm requests and answers them from counters and
 * tables in memory, without touching any pixels. Apart from debug and getDebugInfo, the service's
 * interface methods take stateLock, count the call, refused or not, and then validate and use the
 * shared state. Callbacks, client identity queries and dump writes run outside that lock, because
 * they can enter foreign code or block. Some calls depend on earlier ones: a close needs an open,
 * disconnect needs connect, and offline processing needs offLineAlgoInit. The exported function at
 * the end creates the object, which builds its long-lived sub-services in its constructor.
 */
#include "SampleCameraResourceService.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <hidl/HidlBinderSupport.h>

namespace camres::sample {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

namespace {

// Once this many clients are open, jpegOpenClient answers kErrBusy until a jpegCloseClient frees a
// slot.
constexpr int32_t kMaxJpegClients = 4;
// Gralloc usage bits of a buffer the copybit engine writes: camera write,
// software read often.
constexpr int32_t kCopybitUsage = 0x20000 | 0x3;

constexpr const char* kAlgorithms[] = {"hdr", "nightmode", "bokeh", "denoise"};

bool isSupportedFormat(int32_t format) {
    return format == kFormatRgba8888 || format == kFormatNv21 || format == kFormatYuv420Flexible ||
           format == kFormatYv12;
}

// The comparison is of std::string contents with each literal, so it is exact and case sensitive:
// "hdr" matches, "HDR" and the empty name do not.
bool isKnownAlgorithm(const std::string& name) {
    return std::find(std::begin(kAlgorithms), std::end(kAlgorithms), name) != std::end(kAlgorithms);
}

}  // namespace

template <typename I>
Return<void> SampleSubService<I>::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& /*options*/) {
    writeToHandle(fd, std::string(I::descriptor) + " \"" + labelText + "\" in pid " + std::to_string(getpid()) + "\n");
    return Return<void>();
}

template <typename I>
Return<void> SampleSubService<I>::getDebugInfo(typename I::getDebugInfo_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb(sampleDebugInfo(this));
    return Return<void>();
}

// The member bodies are in this .cpp, so other source files can link only against the
// instantiations listed here. A sub-service for a further interface needs its own line.
template class SampleSubService<dce::IHwDceService>;
template class SampleSubService<orb::IHwORBService>;
template class SampleSubService<matcher::IHwMatcherService>;
template class SampleSubService<algo::IAlgoService>;

::android::hidl::base::V1_0::DebugInfo sampleDebugInfo(const void* self) {
    ::android::hidl::base::V1_0::DebugInfo info;
    info.pid = getpid();
    // The address means something only together with the pid above. identityOf also relies on it
    // to recognise an in-process client behind its wrapper.
    info.ptr = reinterpret_cast<uint64_t>(self);
    info.arch = ::android::hidl::base::V1_0::DebugInfo::Architecture::IS_64BIT;
    return info;
}

// Empty text succeeds without a write, provided the handle has a descriptor. On false, part of the
// text may already have gone out.
bool writeToHandle(const hidl_handle& fd, const std::string& text) {
    const native_handle_t* handle = fd.getNativeHandle();
    if (handle == nullptr || handle->numFds < 1) return false;
    size_t done = 0;
    // write() may accept fewer bytes than asked, for example on a pipe, so each pass continues at
    // the first byte not yet taken.
    while (done < text.size()) {
        ssize_t n = write(handle->data[0], text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Members are initialised in the order the header declares them, so instanceName is ready before
// the three labels read it. The labels must not use the parameter, which has been moved from by
// then.
SampleCameraResourceService::SampleCameraResourceService(std::string instance)
    : instanceName(std::move(instance)),
      dceService(new SampleDceService("dce/" + instanceName)),
      orbService(new SampleORBService("orb/" + instanceName)),
      matcherService(new SampleMatcherService("matcher/" + instanceName)) {}

// The first call of a method inserts its entry at zero before the increment. The map has no lock
// of its own, so callers must hold stateLock.
void SampleCameraResourceService::count(const char* method) { ++callCounts[method]; }

// ============================================================================
// 1.0: copybit and JPEG

Return<bool> SampleCameraResourceService::isCopybitSupportedOutFormat(int32_t format) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("isCopybitSupportedOutFormat");
    return isSupportedFormat(format);
}

Return<int32_t> SampleCameraResourceService::getCopybitDefaultOutFormat() {
    std::lock_guard<std::mutex> lock(stateLock);
    count("getCopybitDefaultOutFormat");
    return kFormatNv21;
}

Return<int32_t> SampleCameraResourceService::getCopybitOutUsage(uint32_t format) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("getCopybitOutUsage");
    // Zero stands for an unsupported format, so callers can tell it from the usage bits, which are
    // never zero.
    return isSupportedFormat(static_cast<int32_t>(format)) ? kCopybitUsage : 0;
}

Return<void> SampleCameraResourceService::jpegencode(const V1_0::HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) {
    uint64_t outSize = 0;
    // These starting values are the refusal answer: a config that fails the check below reports
    // size 0 and kErrInvalid.
    int32_t result = kErrInvalid;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        count("jpegencode");
        if (config.width > 0 && config.height > 0 && config.quality >= 1 && config.quality <= 100 &&
            isSupportedFormat(config.format)) {
            // A rough JPEG size: 1.5 bytes per pixel of YUV 4:2:0 at 10:1 at
            // quality 100, scaled by quality, plus the headers.
            const uint64_t raw = uint64_t{config.width} * config.height * 3 / 2;
            // Dividing by 1000 joins the 10:1 ratio with quality as a percentage, and multiplying
            // first keeps the precision. For 1920x1080 at quality 90, raw is 3110400, and 3110400
            // * 90 / 1000 + 623 gives 280559.
            outSize = raw * config.quality / 1000 + 623;
            result = 0;
        }
    }
    // Out of the lock: the callback is the caller's code.
    _hidl_cb(outSize, result);
    return Return<void>();
}

Return<int32_t> SampleCameraResourceService::copybit(const V1_0::HwCopybitParam& param) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("copybit");
    // Source and destination are checked alone, with no rule linking their sizes, so any scaling
    // ratio passes. A transform above 7 is refused.
    const bool ok = isSupportedFormat(param.srcFormat) && isSupportedFormat(param.dstFormat) && param.srcWidth > 0 &&
                    param.srcHeight > 0 && param.dstWidth > 0 && param.dstHeight > 0 && param.transform <= 7;
    return ok ? 0 : kErrInvalid;
}

Return<int32_t> SampleCameraResourceService::jpegOpenClient(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("jpegOpenClient");
    // Dimensions are checked before the table, so a bad size gives kErrInvalid even when all slots
    // are taken. 16384 itself is still accepted.
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return kErrInvalid;
    if (jpegClients >= kMaxJpegClients) return kErrBusy;
    ++jpegClients;
    // Ids come from their own counter and are not reused after a close: open, open, close, open
    // hands out 1, 2 and 3 while two clients remain open.
    return nextJpegClientId++;
}

Return<int32_t> SampleCameraResourceService::jpegCloseClient() {
    std::lock_guard<std::mutex> lock(stateLock);
    count("jpegCloseClient");
    // No id is passed in, so a close frees one slot whichever client asks. This check keeps the
    // count from going below zero.
    if (jpegClients == 0) return kErrNoDevice;
    --jpegClients;
    return 0;
}

// ============================================================================
// 1.1: clients

SampleCameraResourceService::ClientIdentity SampleCameraResourceService::identityOf(const sp<IBase>& client) {
    ClientIdentity id;
    // A remote client gets only a binder and an in-process one only an address, so the two kinds
    // never compare equal. The client must not be null here; connect and disconnect check that
    // first.
    if (client->isRemote()) {
        id.binder = ::android::hardware::getOrCreateCachedBinder(client.get());
        return id;
    }
    id.address = reinterpret_cast<uint64_t>(client.get());
    Return<void> ret = client->getDebugInfo([&](const ::android::hidl::base::V1_0::DebugInfo& info) {
        if (info.ptr != 0) id.address = info.ptr;
    });
    (void)ret.isOk();  // a failed query keeps the object's own address
    return id;
}

Return<int32_t> SampleCameraResourceService::connect(const sp<IBase>& client, int32_t clientType) {
    // Asked out of the lock: the query may run the client's own code.
    const ClientIdentity id = client == nullptr ? ClientIdentity{} : identityOf(client);
    std::lock_guard<std::mutex> lock(stateLock);
    count("connect");
    if (client == nullptr) return kErrInvalid;
    // The same client with another type is a separate entry. The result is the table size, not a
    // position: with two entries present, connecting the first one again returns 2 and adds
    // nothing.
    for (const Client& c : clients)
        if (c.identity == id && c.type == clientType) return static_cast<int32_t>(clients.size());
    clients.push_back(Client{client, id, clientType});
    return static_cast<int32_t>(clients.size());
}

Return<int32_t> SampleCameraResourceService::disconnect(const sp<IBase>& client, int32_t clientType) {
    const ClientIdentity id = client == nullptr ? ClientIdentity{} : identityOf(client);
    // It must be declared before the lock guard: locals are destroyed in reverse order, so the
    // mutex is released first and the reference dropped after it.
    Client removed;  // released out of the lock: dropping a proxy may call out
    std::lock_guard<std::mutex> lock(stateLock);
    count("disconnect");
    auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) {
        // The null test is needed because a null client yields an empty identity, which must not
        // be matched against the table.
        return client != nullptr && c.identity == id && c.type == clientType;
    });
    if (it == clients.end()) return kErrNoDevice;
    // Moving the entry out first means erase does not drop the last reference to the client while
    // the lock is held.
    removed = std::move(*it);
    clients.erase(it);
    return 0;
}

// ============================================================================
// 1.2: offline algorithms

Return<bool> SampleCameraResourceService::offLineAlgoQueryCap(const hidl_string& algoName) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("offLineAlgoQueryCap");
    return isKnownAlgorithm(algoName);
}

Return<int32_t> SampleCameraResourceService::offLineAlgoInit(const V1_2::HwOffLineAlgoParam& param) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("offLineAlgoInit");
    if (!isKnownAlgorithm(param.algoName) || param.width == 0 || param.height == 0) return kErrInvalid;
    // There is one session per algorithm name. A second init replaces the stored type and adds no
    // count, so a single deinit ends the session however many inits came before.
    algoSessions[param.algoName] = param.algoType;
    return 0;
}

Return<int32_t> SampleCameraResourceService::offLineAlgoProcess(const V1_2::HwOffLineAlgoParam& param) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("offLineAlgoProcess");
    // Only the name is looked at; size and type in param are not compared with those given at
    // init.
    if (algoSessions.count(param.algoName) == 0) return kErrNoDevice;
    ++algoFrames;
    return 0;
}

Return<int32_t> SampleCameraResourceService::offLineAlgoDeinit(const V1_2::HwOffLineAlgoParam& param) {
    std::lock_guard<std::mutex> lock(stateLock);
    count("offLineAlgoDeinit");
    return algoSessions.erase(param.algoName) == 1 ? 0 : kErrNoDevice;
}

// ============================================================================
// 1.3 to 1.6: sub-services

Return<sp<orb::IHwORBService>> SampleCameraResourceService::getORBService() {
    std::lock_guard<std::mutex> lock(stateLock);
    count("getORBService");
    return sp<orb::IHwORBService>(orbService);
}

Return<sp<matcher::IHwMatcherService>> SampleCameraResourceService::getMatcherService() {
    std::lock_guard<std::mutex> lock(stateLock);
    count("getMatcherService");
    return sp<matcher::IHwMatcherService>(matcherService);
}

// "create": every call makes a fresh algorithm service, owned by the caller.
Return<sp<algo::IAlgoService>> SampleCameraResourceService::createAlgoService() {
    std::lock_guard<std::mutex> lock(stateLock);
    count("createAlgoService");
    ++algoServicesCreated;
    // The counter was raised just before, so the first service of instance "default" is labelled
    // "algo#1/default". No reference is kept here, so the object lives only as long as callers
    // hold it.
    return sp<algo::IAlgoService>(
            new SampleAlgoService("algo#" + std::to_string(algoServicesCreated) + "/" + instanceName));
}

Return<sp<dce::IHwDceService>> SampleCameraResourceService::getDceService() {
    std::lock_guard<std::mutex> lock(stateLock);
    count("getDceService");
    return sp<dce::IHwDceService>(dceService);
}

// ============================================================================
// debug

std::string SampleCameraResourceService::dumpLocked(bool countersOnly) const {
    // The caller must already hold stateLock. Taking it again here would deadlock, since
    // std::mutex is not recursive.
    std::ostringstream out;
    if (!countersOnly) {
        out << V1_6::IHwCameraResourceService::descriptor << "/" << instanceName << " (sample) pid " << getpid()
            << "\n";
        out << "  jpeg clients open: " << jpegClients << "/" << kMaxJpegClients << "\n";
        out << "  connected clients: " << clients.size() << "\n";
        out << "  offline sessions:  " << algoSessions.size();
        for (const auto& [name, type] : algoSessions) out << " " << name << "(type " << type << ")";
        out << "\n  frames processed:  " << algoFrames << "\n";
        out << "  algo services made: " << algoServicesCreated << "\n";
        out << "  sub-services: " << dceService->label() << ", " << orbService->label() << ", "
            << matcherService->label() << "\n";
    }
    out << "  calls:";
    if (callCounts.empty()) out << " none";
    for (const auto& [method, n] : callCounts) out << "\n    " << method << " " << n;
    out << "\n";
    return out.str();
}

Return<void> SampleCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    // No lock is needed, since only the pid and this object's address are read.
    if (_hidl_cb) _hidl_cb(sampleDebugInfo(this));
    return Return<void>();
}

Return<void> SampleCameraResourceService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    bool countersOnly = false;
    std::string text;
    // Options are read in order, and a later message replaces an earlier one: "--help" followed by
    // an unknown option prints only the complaint.
    for (const hidl_string& option : options) {
        if (option == "--help") {
            text = "options: --help (this text), --counters (call counters only), none (full dump)\n";
        } else if (option == "--counters") {
            countersOnly = true;
        } else {
            text = "unknown option: " + option.str() + "\n";
        }
    }
    // Any message from the options takes the place of the dump, even when "--counters" was also
    // given.
    if (text.empty()) {
        std::lock_guard<std::mutex> lock(stateLock);
        text = dumpLocked(countersOnly);
    }
    // Written out of the lock: a slow reader must not stall the service.
    writeToHandle(fd, text);
    return Return<void>();
}

}  // namespace camres::sample

// The entry point the platform's passthrough loader looks up in
// vendor.tavro.hardware.camera.camResource@1.6-impl.so. The caller takes the
// first strong reference.
using FetchedInterface = ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;
// C linkage keeps the symbol name unmangled and default visibility exports it, so that the loader
// can find it by name.
extern "C" __attribute__((visibility("default"))) FetchedInterface* HIDL_FETCH_IHwCameraResourceService(
        const char* instance) {
    // A null instance is replaced because a std::string cannot be built from a null pointer.
    return new camres::sample::SampleCameraResourceService(instance != nullptr ? instance : "default");
}
