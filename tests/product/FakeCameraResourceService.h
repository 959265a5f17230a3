#pragma once

// Test doubles for the passthrough and registration tests: an implementation
// of IHwCameraResourceService 1.6 that records what reaches it, sub-service
// objects (in-process or posing as remote), and small thread meeting points.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace camres::testing {

namespace camres16 = ::vendor::tavro::hardware::camera::camResource::V1_6;
namespace camres10 = ::vendor::tavro::hardware::camera::camResource::V1_0;
namespace camres12 = ::vendor::tavro::hardware::camera::camResource::V1_2;
using IHwORBService = ::vendor::tavro::hardware::camera::camResource::orbService::V1_0::IHwORBService;
using IHwMatcherService = ::vendor::tavro::hardware::camera::camResource::matcherService::V1_0::IHwMatcherService;
using IAlgoService = ::vendor::tavro::hardware::camera::camResource::algoService::V1_0::IAlgoService;
using IHwDceService = ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::IHwDceService;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;

constexpr std::chrono::seconds kDeadline{20};

// A one-shot flag that threads wait on. Thread rule: any thread.
class Event {
  public:
    // Notifies under the lock: a waiter may destroy the event as soon as it
    // sees the flag.
    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }
    bool isSet() const {
        std::lock_guard<std::mutex> lock(mutex);
        return flag;
    }
    bool waitFor(std::chrono::milliseconds timeout = kDeadline) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return flag; });
    }

  private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool flag = false;
};

// A count that threads wait on. Thread rule: any thread.
class Counter {
  public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
    int value() const {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    bool waitUntil(int n, std::chrono::milliseconds timeout = kDeadline) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return count >= n; });
    }

  private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int count = 0;
};

// The values the fake answers with, one per method, so that a mix-up between
// members shows.
inline int32_t fakeValue(int code) { return 1000 + code; }

// An implementation that records every call (name and thread) and answers
// with fakeValue(code), `true`, or the sub-service handles it was given.
// Thread rule: configure it before sharing it; calls may then come from any
// thread. Lifetime rule: held through sp; `destroyed` is set by the destructor.
// notifySyspropsChanged runs `onNotify` first and only then records itself,
// so a gate in `onNotify` holds back everything the implementation does.
class FakeCameraResourceService : public camres16::IHwCameraResourceService {
  public:
    struct Call {
        std::string method;
        std::thread::id thread;
    };

    // Runs first inside every method but notifySyspropsChanged, on the
    // caller's thread: e.g. to change the trace mask while the call runs.
    std::function<void()> onCall;
    // How often the callback forms call their callback.
    int callbackTimes = 1;
    // Status of the no-value methods' results.
    Status voidStatus = Status::ok();
    // When set, value members and getters return a Return built from this
    // status (and so the default value) instead of their value.
    bool returnStatusOnly = false;
    Status valueStatus = Status::ok();
    // Runs inside notifySyspropsChanged on the queue's thread, before it
    // returns `notifyStatus`.
    std::function<void()> onNotify;
    Status notifyStatus = Status::ok();
    // Runs inside connect/disconnect with the client it received.
    std::function<void(const sp<IBase>&)> onClient;
    // Handles the getters return.
    sp<IHwORBService> orb;
    sp<IHwMatcherService> matcher;
    sp<IAlgoService> algo;
    sp<IHwDceService> dce;
    // Objects the callback forms pass to their callbacks (by reference).
    hidl_vec<hidl_string> chain{hidl_string("fake@1.0::IChain")};
    hidl_string descriptorText{"fake@1.0::IDescriptor"};
    hidl_vec<hidl_array<uint8_t, 32>> hashes{hidl_array<uint8_t, 32>()};
    DebugInfo debugInfo{4242, 0x1234, DebugInfo::Architecture::IS_64BIT};
    static constexpr uint64_t kJpegSize = 0x1'0000'0001ULL;
    static constexpr int32_t kJpegResult = -7;

    // What the last call received: addresses of by-reference arguments,
    // scalars, the client (weakly, so that the record keeps nothing alive).
    std::atomic<const void*> lastArg{nullptr};
    std::atomic<const void*> lastArg2{nullptr};
    std::atomic<int64_t> lastScalar1{0};
    std::atomic<int64_t> lastScalar2{0};
    std::atomic<IBase*> lastClient{nullptr};

    // Shared, so that a test can still wait on them once the fake is gone.
    std::shared_ptr<Event> destroyed = std::make_shared<Event>();
    std::shared_ptr<Counter> notifications = std::make_shared<Counter>();

    ~FakeCameraResourceService() override { destroyed->set(); }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recordedCalls;
    }
    int callCount(const std::string& method) const {
        int n = 0;
        for (const Call& c : calls()) n += c.method == method ? 1 : 0;
        return n;
    }
    // The last client, if something still holds it.
    sp<IBase> lastClientIfAlive() const {
        std::lock_guard<std::mutex> lock(mutex);
        return weakLastClient.promote();
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        recordedCalls.clear();
    }

    // ---- base methods ----
    Return<void> interfaceChain(interfaceChain_cb cb) override { return callBack("interfaceChain", cb, chain); }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        enter("debug");
        lastArg = &options;
        lastArg2 = &fd;
        return voidStatus;
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        return callBack("interfaceDescriptor", cb, descriptorText);
    }
    Return<void> getHashChain(getHashChain_cb cb) override { return callBack("getHashChain", cb, hashes); }
    Return<void> setHALInstrumentation() override {
        enter("setHALInstrumentation");
        return Status::ok();
    }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        enter("linkToDeath");
        lastArg = recipient.get();
        lastScalar1 = static_cast<int64_t>(cookie);
        return value(true);
    }
    Return<void> ping() override {
        enter("ping");
        return voidStatus;
    }
    Return<void> getDebugInfo(getDebugInfo_cb cb) override { return callBack("getDebugInfo", cb, debugInfo); }
    Return<void> notifySyspropsChanged() override {
        if (onNotify) onNotify();
        record("notifySyspropsChanged");
        notifications->add();
        return notifyStatus;
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        enter("unlinkToDeath");
        lastArg = recipient.get();
        return value(true);
    }

    // ---- interface methods ----
    Return<bool> isCopybitSupportedOutFormat(int32_t format) override {
        enter("isCopybitSupportedOutFormat");
        lastScalar1 = format;
        return value(true);
    }
    Return<int32_t> getCopybitDefaultOutFormat() override {
        enter("getCopybitDefaultOutFormat");
        return value(fakeValue(2));
    }
    Return<int32_t> getCopybitOutUsage(uint32_t format) override {
        enter("getCopybitOutUsage");
        lastScalar1 = format;
        return value(fakeValue(3));
    }
    Return<void> jpegencode(const camres10::HwJpegEncoderConfig& config, jpegencode_cb cb) override {
        enter("jpegencode");
        lastArg = &config;
        for (int i = 0; i < callbackTimes; ++i) cb(kJpegSize, kJpegResult);
        return voidStatus;
    }
    Return<int32_t> copybit(const camres10::HwCopybitParam& param) override {
        enter("copybit");
        lastArg = &param;
        return value(fakeValue(5));
    }
    Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) override {
        enter("jpegOpenClient");
        lastScalar1 = width;
        lastScalar2 = height;
        return value(fakeValue(6));
    }
    Return<int32_t> jpegCloseClient() override {
        enter("jpegCloseClient");
        return value(fakeValue(7));
    }
    Return<int32_t> connect(const sp<IBase>& client, int32_t clientType) override {
        enter("connect");
        takeClient(client, clientType);
        return value(fakeValue(8));
    }
    Return<int32_t> disconnect(const sp<IBase>& client, int32_t clientType) override {
        enter("disconnect");
        takeClient(client, clientType);
        return value(fakeValue(9));
    }
    Return<bool> offLineAlgoQueryCap(const hidl_string& algoName) override {
        enter("offLineAlgoQueryCap");
        lastArg = &algoName;
        return value(true);
    }
    Return<int32_t> offLineAlgoInit(const camres12::HwOffLineAlgoParam& param) override {
        enter("offLineAlgoInit");
        lastArg = &param;
        return value(fakeValue(11));
    }
    Return<int32_t> offLineAlgoProcess(const camres12::HwOffLineAlgoParam& param) override {
        enter("offLineAlgoProcess");
        lastArg = &param;
        return value(fakeValue(12));
    }
    Return<int32_t> offLineAlgoDeinit(const camres12::HwOffLineAlgoParam& param) override {
        enter("offLineAlgoDeinit");
        lastArg = &param;
        return value(fakeValue(13));
    }
    Return<sp<IHwORBService>> getORBService() override {
        enter("getORBService");
        return value(orb);
    }
    Return<sp<IHwMatcherService>> getMatcherService() override {
        enter("getMatcherService");
        return value(matcher);
    }
    Return<sp<IAlgoService>> createAlgoService() override {
        enter("createAlgoService");
        return value(algo);
    }
    Return<sp<IHwDceService>> getDceService() override {
        enter("getDceService");
        return value(dce);
    }

  private:
    void record(const char* method) {
        std::lock_guard<std::mutex> lock(mutex);
        recordedCalls.push_back(Call{method, std::this_thread::get_id()});
    }
    void enter(const char* method) {
        record(method);
        if (onCall) onCall();
    }
    template <typename T>
    Return<T> value(T v) {
        if (returnStatusOnly) return Return<T>(valueStatus);
        return Return<T>(std::move(v));
    }
    template <typename Cb, typename V>
    Return<void> callBack(const char* method, const Cb& cb, const V& v) {
        enter(method);
        for (int i = 0; i < callbackTimes; ++i) cb(v);
        return voidStatus;
    }
    void takeClient(const sp<IBase>& client, int32_t clientType) {
        lastClient = client.get();
        {
            std::lock_guard<std::mutex> lock(mutex);
            weakLastClient = client;
        }
        lastScalar1 = clientType;
        if (onClient) onClient(client);
    }

    mutable std::mutex mutex;
    std::vector<Call> recordedCalls;
    wp<IBase> weakLastClient;
};

// A sub-service object of interface I in this process; `destroyed` is set by
// its destructor. Thread rule: any thread. Lifetime rule: held through sp.
template <typename I>
class LocalSubService : public I {
  public:
    ~LocalSubService() override { destroyed->set(); }
    std::shared_ptr<Event> destroyed = std::make_shared<Event>();
};

// A sub-service object of interface I that answers isRemote() with true, as a
// proxy of an object in another process would.
template <typename I>
class RemoteSubService : public I {
  public:
    bool isRemote() const override { return true; }
};

// An in-process IBase of an interface that no library registered a
// passthrough constructor for.
class UnwrappableObject : public IBase {
  public:
    static constexpr const char* kDescriptor = "camres.test@1.0::IUnwrappable";
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        cb(hidl_vec<hidl_string>{hidl_string(kDescriptor), hidl_string(IBase::descriptor)});
        return Status::ok();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string(kDescriptor));
        return Status::ok();
    }
};

}  // namespace camres::testing
