#pragma once

// Test doubles shared by the product suites: implementations of version 1.5
// and 1.6 whose every answer depends on its arguments (so that a swapped or
// lost argument shows), simple sub-service objects, and a few helpers.
//
// Thread rule: the fakes may be called from any thread; their records are
// atomics or under a mutex. Lifetime rule: reference counted like every
// interface object; tests hold them through sp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/algoService/1.0/IAlgoService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/IHwDceService.h>
#include <vendor/tavro/hardware/camera/camResource/matcherService/1.0/IHwMatcherService.h>
#include <vendor/tavro/hardware/camera/camResource/orbService/1.0/IHwORBService.h>

#include "BaseQueries.h"

namespace camres::product_testing {

namespace V1_0 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace V1_2 = ::vendor::tavro::hardware::camera::camResource::V1_2;
namespace V1_5 = ::vendor::tavro::hardware::camera::camResource::V1_5;
namespace V1_6 = ::vendor::tavro::hardware::camera::camResource::V1_6;
using ::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService;
using ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService;
using ::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService;

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;

struct TestDce : IHwDceService {};
struct TestOrb : IHwORBService {};
struct TestMatcher : IHwMatcherService {};
struct TestAlgo : IAlgoService {};

// An IHwDceService whose descriptor has no stub constructor registered, so
// the platform cannot make a binder object for it.
struct UnregisteredDce : IHwDceService {
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string("vendor.test.unregistered@1.0::IUnregistered"));
        return ::android::hardware::Void();
    }
};

// The sixteen methods of versions 1.0 to 1.5 on top of `Base`. Each result
// is a function of all arguments in order, so a swap or a lost argument
// changes it.
template <typename Base>
struct FakeMethods : Base {
    Return<bool> isCopybitSupportedOutFormat(int32_t format) override { return format == 0x11; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 0x23; }
    Return<int32_t> getCopybitOutUsage(uint32_t format) override { return static_cast<int32_t>(format * 2 + 1); }
    Return<void> jpegencode(const V1_0::HwJpegEncoderConfig& config, typename Base::jpegencode_cb cb) override {
        cb(config.inputBufferId * 3 + config.outputBufferId, static_cast<int32_t>(config.quality) - config.format);
        return ::android::hardware::Void();
    }
    Return<int32_t> copybit(const V1_0::HwCopybitParam& p) override {
        return p.srcFormat * 1000 + p.dstFormat * 100 +
               static_cast<int32_t>(p.srcWidth - p.dstHeight + p.transform + p.flags);
    }
    Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) override {
        return static_cast<int32_t>(width) * 7 - static_cast<int32_t>(height);
    }
    Return<int32_t> jpegCloseClient() override { return 77; }
    Return<int32_t> connect(const sp<IBase>& client, int32_t clientType) override {
        return clientType * 10 + (client != nullptr ? 1 : 0);
    }
    Return<int32_t> disconnect(const sp<IBase>& client, int32_t clientType) override {
        return -clientType * 10 - (client != nullptr ? 1 : 0);
    }
    Return<bool> offLineAlgoQueryCap(const hidl_string& name) override { return name == "hdr"; }
    Return<int32_t> offLineAlgoInit(const V1_2::HwOffLineAlgoParam& p) override {
        return static_cast<int32_t>(p.algoType * 100 + p.params.size());
    }
    Return<int32_t> offLineAlgoProcess(const V1_2::HwOffLineAlgoParam& p) override {
        int32_t sum = 0;
        for (int32_t v : p.params) sum = sum * 10 + v;
        return static_cast<int32_t>(p.width) - static_cast<int32_t>(p.height) + sum;
    }
    Return<int32_t> offLineAlgoDeinit(const V1_2::HwOffLineAlgoParam& p) override {
        return static_cast<int32_t>(p.flags) + static_cast<int32_t>(p.algoName.size());
    }
    Return<sp<IHwORBService>> getORBService() override { return orb; }
    Return<sp<IHwMatcherService>> getMatcherService() override { return matcher; }
    Return<sp<IAlgoService>> createAlgoService() override { return algo; }

    sp<IHwORBService> orb = new TestOrb;
    sp<IHwMatcherService> matcher = new TestMatcher;
    sp<IAlgoService> algo = new TestAlgo;
};

using TestService15 = FakeMethods<V1_5::IHwCameraResourceService>;

// A 1.6 implementation: the base queries are the inherited defaults unless
// a test overrides them; getDceService answers with `dce`, or with `failure`
// when that is set, after running `onGetDce`.
struct TestService16 : FakeMethods<V1_6::IHwCameraResourceService> {
    Return<sp<IHwDceService>> getDceService() override {
        dceCalls.fetch_add(1);
        std::function<void()> hook;
        sp<IHwDceService> answer;
        Status failed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = onGetDce;
            answer = dce;
            failed = failure;
        }
        if (hook) hook();
        if (!failed.isOk()) return failed;
        return answer;
    }

    void setDce(const sp<IHwDceService>& d) {
        std::lock_guard<std::mutex> lock(mutex);
        dce = d;
    }
    void setFailure(const Status& s) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = s;
    }
    void setOnGetDce(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex);
        onGetDce = std::move(hook);
    }

    std::atomic<int> dceCalls{0};

  private:
    std::mutex mutex;
    sp<IHwDceService> dce = new TestDce;
    Status failure;
    std::function<void()> onGetDce;
};

// The base queries of tests/support.
using ::camres::testing::chainOf;
using ::camres::testing::descriptorOf;

}  // namespace camres::product_testing
