// vendor.tavro.hardware.camera.camResource@1.6-impl.so of the camres-check
// tests: the sample implementation with one fault planted, picked by the
// instance name it is fetched for ("<fault>", or "<fault>-<anything>" so that
// one fault can be served under several names). Any other name gets the
// sample as it is. Each fault overrides one method of the sample.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "SampleCameraResourceService.h"

namespace {

namespace cr = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using camres::sample::SampleCameraResourceService;

// Says it is 1.5 while its chain (and every method) is 1.6's: the descriptor
// a copied implementation forgot to bump.
struct WrongDescriptor : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        if (cb) cb(cr::V1_5::IHwCameraResourceService::descriptor);
        return Void();
    }
};

// A descriptor that is not even text: bytes no encoding has, and the
// characters a report format reserves. Nothing can serve it as a process (no
// stub answers to that name): it is loaded passthrough only.
struct GarbledDescriptor : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        if (cb)
            cb(
                    hidl_string("vendor.tavro\xff\xfe<&>\"'\x01"
                                "camResource"));
        return Void();
    }
};

// Returns from jpegencode without its results.
struct CallbackNeverCalled : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<void> jpegencode(const cr::V1_0::HwJpegEncoderConfig&, jpegencode_cb) override { return Void(); }
};

// Gives jpegencode's results twice.
struct CallbackTwice : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<void> jpegencode(const cr::V1_0::HwJpegEncoderConfig& config, jpegencode_cb cb) override {
        return SampleCameraResourceService::jpegencode(config, [cb](uint64_t outSize, int32_t result) {
            cb(outSize, result);
            cb(outSize, result);
        });
    }
};

// A getter whose answer moves on with every call.
struct UnstableGetter : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<int32_t> getCopybitDefaultOutFormat() override { return 0x11 + calls.fetch_add(1); }
    std::atomic<int32_t> calls{0};
};

// A DCE-typed object that is the ORB service by its chain: what a getter
// that hands out the wrong one of its sub-services gives a client.
struct OrbInDisguise : cr::dceService::V1_0::IHwDceService {
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (cb) {
            cb(hidl_vec<hidl_string>{hidl_string(cr::orbService::V1_0::IHwORBService::descriptor),
                                     hidl_string(::android::hidl::base::V1_0::IBase::descriptor)});
        }
        return Void();
    }
};
struct WrongSubService : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<sp<cr::dceService::V1_0::IHwDceService>> getDceService() override { return wrong; }
    const sp<cr::dceService::V1_0::IHwDceService> wrong = new OrbInDisguise();
};

// getCopybitOutUsage never returns: the call hangs until the process ends.
struct HungCall : SampleCameraResourceService {
    using SampleCameraResourceService::SampleCameraResourceService;
    Return<int32_t> getCopybitOutUsage(uint32_t) override {
        std::unique_lock<std::mutex> guard(lock);
        released.wait(guard, [] { return false; });
        return 0;
    }
    std::mutex lock;
    std::condition_variable released;
};

using Factory = std::function<SampleCameraResourceService*(const std::string&)>;

template <typename Fault>
Factory make() {
    return [](const std::string& instance) { return new Fault(instance); };
}

const std::map<std::string, Factory>& faults() {
    static const std::map<std::string, Factory> kFaults = {
            {"wrong-descriptor", make<WrongDescriptor>()},     {"callback-never-called", make<CallbackNeverCalled>()},
            {"callback-twice", make<CallbackTwice>()},         {"unstable-getter", make<UnstableGetter>()},
            {"wrong-subservice", make<WrongSubService>()},     {"hung-call", make<HungCall>()},
            {"garbled-descriptor", make<GarbledDescriptor>()},
    };
    return kFaults;
}

}  // namespace

// The caller takes the first strong reference.
extern "C" __attribute__((visibility("default"))) cr::V1_6::IHwCameraResourceService*
HIDL_FETCH_IHwCameraResourceService(const char* instance) {
    const std::string name = instance != nullptr ? instance : "default";
    for (const auto& [fault, factory] : faults()) {
        if (name == fault || name.rfind(fault + "-", 0) == 0) return factory(name);
    }
    return new SampleCameraResourceService(name);
}
