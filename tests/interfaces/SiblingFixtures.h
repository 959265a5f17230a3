/*
 * Runs interface calls from a client proxy to a logging fake and back, and turns both ends into
 * text that can be compared with fixed strings. A MethodCase invokes its method on the client of a
 * SiblingRoad; the call passes the wire and the stub, the fake records it in the CallLog and
 * computes an answer, and outcomeOf renders what the client got. The CallLog is the state shared
 * by both sides: its switches steer the fake, so they have to be set before the call. Code that
 * depends on the version goes through forVersion, which turns a runtime minor into the matching
 * classes.
 */
#pragma once

// Test doubles for the interface libraries of versions 1.0 to 1.5: a fake
// implementation of each version that logs every call and answers with
// values computed from its arguments, a "road" that connects a proxy to the
// fake's stub through a parcel-copying binder, and one table with a case per
// interface method that the test files share.
//
// Thread rule: the fakes may be called from several threads at once (the log
// takes its lock); tests read the log once those threads are joined.
// Lifetime rule: a SiblingRoad owns its log; the fake, stub, wire and proxy it
// holds all die with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IInterface.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.1/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.2/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.3/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.4/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.5/BpHwHwCameraResourceService.h>

#include "BaseQueries.h"
#include "CopyingBinder.h"

namespace camres::testing::siblings {

namespace cr = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;

// "null", or "local:"/"remote:" and the object's own descriptor (for a remote
// object that is a transaction to it; "<status>" when that fails).
inline std::string describe(const sp<IBase>& handle) {
    // Tested first because the line below calls through the handle.
    if (handle == nullptr) return "null";
    return (handle->isRemote() ? "remote:" : "local:") + ::camres::testing::descriptorOf(handle);
}

// What the fakes received, and switches for how they answer.
struct CallLog {
    // Client is a pointer so that two cases stay apart: a method without a handle passes nullptr
    // and leaves lastClient as it was, while a method given a null handle passes its address and
    // resets lastClient to null.
    void record(std::string call, const sp<IBase>* client = nullptr) {
        // One lock spans both updates, so lastClient belongs to the latest recorded call that
        // carried a client.
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
        if (client != nullptr) lastClient = *client;
    }

    // Guards calls and lastClient only. The fakes read the switches further down without it, so
    // set those before other threads start calling.
    std::mutex lock;
    std::vector<std::string> calls;
    // A strong reference: it keeps the client alive until another call replaces it or the log is
    // destroyed.
    sp<IBase> lastClient;
    // Sub-service getters return these when giveHandles is set, else null.
    bool giveHandles = false;
    // The interface classes are instantiated directly, since the cases look only at an object's
    // descriptor and at whether it is remote. The connect and disconnect cases also send matcher
    // and orb as clients.
    sp<cr::orbService::V1_0::IHwORBService> orb = new cr::orbService::V1_0::IHwORBService();
    sp<cr::matcherService::V1_0::IHwMatcherService> matcher = new cr::matcherService::V1_0::IHwMatcherService();
    sp<cr::algoService::V1_0::IAlgoService> algo = new cr::algoService::V1_0::IAlgoService();
    // How many times jpegencode calls its result callback.
    int jpegCallbacks = 1;
    // When not ok, every method returns this status instead of a value.
    Status failWith = Status::ok();
};

// The toText overloads define the wording of the expectedCall strings in methodCases, so a change
// here has to be made there too.
inline std::string toText(const cr::V1_0::HwJpegEncoderConfig& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " fmt=" + std::to_string(c.format) +
           " q=" + std::to_string(c.quality) + " in=" + std::to_string(c.inputBufferId) +
           " out=" + std::to_string(c.outputBufferId);
}
// Flags are printed as an unsigned number: 0x80000011 appears as 2147483665.
inline std::string toText(const cr::V1_0::HwCopybitParam& p) {
    return std::to_string(p.srcFormat) + "->" + std::to_string(p.dstFormat) + " " + std::to_string(p.srcWidth) + "x" +
           std::to_string(p.srcHeight) + "->" + std::to_string(p.dstWidth) + "x" + std::to_string(p.dstHeight) +
           " t=" + std::to_string(p.transform) + " f=" + std::to_string(p.flags);
}
inline std::string toText(const cr::V1_2::HwOffLineAlgoParam& p) {
    std::string params;
    // The comma goes in front of a value unless the text is still empty, so {10, -20, 300} becomes
    // 10,-20,300 and an empty list leaves just the brackets.
    for (int32_t v : p.params) params += (params.empty() ? "" : ",") + std::to_string(v);
    return std::to_string(p.algoType) + " " + std::to_string(p.width) + "x" + std::to_string(p.height) +
           " fmt=" + std::to_string(p.format) + " f=" + std::to_string(p.flags) + " " + p.algoName.str() + " [" +
           params + "]";
}

// Implementation of the methods of 1.0 on any interface class I of 1.0 or later.
template <typename I>
class FakeV1_0 : public I {
  public:
    // The log is borrowed and must outlive the fake, which uses it in each of its methods.
    explicit FakeV1_0(CallLog* log) : callLog(log) {}

    Return<bool> isCopybitSupportedOutFormat(int32_t format) override {
        // Comparing with 0 rather than 1 makes negative odd formats count as odd: -7 % 2 is -1, so
        // the answer is true.
        return answer("isCopybitSupportedOutFormat(" + std::to_string(format) + ")", format % 2 != 0);
    }
    Return<int32_t> getCopybitDefaultOutFormat() override {
        return answer("getCopybitDefaultOutFormat()", int32_t{-123456});
    }
    Return<int32_t> getCopybitOutUsage(uint32_t format) override {
        // The log shows the unsigned argument and the answer the signed one: 0xfffffff0 is logged
        // as 4294967280, becomes -16 in the cast and is answered with -17.
        return answer("getCopybitOutUsage(" + std::to_string(format) + ")", static_cast<int32_t>(format) - 1);
    }
    // Does by hand what answer does for the other methods, because the results travel through the
    // callback and not in the return value.
    Return<void> jpegencode(const cr::V1_0::HwJpegEncoderConfig& config, typename I::jpegencode_cb cb) override {
        callLog->record("jpegencode(" + toText(config) + ")");
        // Leaves before the first callback, so a failing call delivers a status and no results.
        // The call itself is already in the log.
        if (!callLog->failWith.isOk()) return callLog->failWith;
        for (int i = 0; i < callLog->jpegCallbacks; ++i) {
            // The index is worked into both values, so repeated callbacks can be told apart. The
            // sample config gives (1, -95) first and would give (2, -96) next; its buffer ids add
            // up to 2^64 + 1, which wraps to 1.
            cb(config.inputBufferId + config.outputBufferId + static_cast<uint64_t>(i),
               -static_cast<int32_t>(config.quality) - i);
        }
        return ::android::hardware::Void();
    }
    Return<int32_t> copybit(const cr::V1_0::HwCopybitParam& param) override {
        // With the sample, flags become -2147483631 in the cast, and taking away 17 lands exactly
        // on -2147483648, the lowest int32_t. A larger srcFormat with the same flags would
        // overflow.
        return answer("copybit(" + toText(param) + ")", static_cast<int32_t>(param.flags) - param.srcFormat);
    }
    Return<int32_t> jpegOpenClient(uint32_t width, uint32_t height) override {
        // The product is formed in unsigned arithmetic and cast afterwards, so large sizes wrap
        // instead of overflowing a signed type; 4000 by 3000 gives 12000000.
        return answer("jpegOpenClient(" + std::to_string(width) + ", " + std::to_string(height) + ")",
                      static_cast<int32_t>(width * height));
    }
    Return<int32_t> jpegCloseClient() override { return answer("jpegCloseClient()", int32_t{-9}); }

  protected:
    // Common tail of the fakes' methods that return a value. The call is recorded before failWith
    // is looked at, so failed calls show up in the log as well. The caller has computed the value
    // by then, and it is dropped when failWith is set.
    template <typename T>
    Return<T> answer(std::string call, T value, const sp<IBase>* client = nullptr) {
        callLog->record(std::move(call), client);
        if (!callLog->failWith.isOk()) return callLog->failWith;
        return value;
    }
    // Protected because the classes for later versions read giveHandles and the handles through
    // it.
    CallLog* const callLog;
};

template <typename I>
class FakeV1_1 : public FakeV1_0<I> {
  public:
    using FakeV1_0<I>::FakeV1_0;

    Return<int32_t> connect(const sp<IBase>& client, int32_t clientType) override {
        // The call needs this-> because the base class depends on I, and a plain name would not be
        // looked up in it. The sign and offset tell the client what arrived: a null client with
        // type 3 gives -3, a real one with type 5 gives 105.
        return this->answer("connect(" + describe(client) + ", " + std::to_string(clientType) + ")",
                            client != nullptr ? clientType + 100 : -clientType, &client);
    }
    // The offset of 200 separates this from connect, so type 6 gives 206 and not 106. With a null
    // client both methods answer alike, and only the logged text tells them apart.
    Return<int32_t> disconnect(const sp<IBase>& client, int32_t clientType) override {
        return this->answer("disconnect(" + describe(client) + ", " + std::to_string(clientType) + ")",
                            client != nullptr ? clientType + 200 : -clientType, &client);
    }
};

template <typename I>
class FakeV1_2 : public FakeV1_1<I> {
  public:
    using FakeV1_1<I>::FakeV1_1;

    Return<bool> offLineAlgoQueryCap(const hidl_string& algoName) override {
        // Only the exact name hdr is supported; an empty name is logged as empty parentheses and
        // answered with false.
        return this->answer("offLineAlgoQueryCap(" + algoName.str() + ")", algoName == "hdr");
    }
    // Init, process and deinit take the same parameter, so each adds its own constant to the sum.
    // The sample's 10, -20 and 300 add up to 290, giving 291, 292 and 293, and a call that reached
    // the wrong method would show.
    Return<int32_t> offLineAlgoInit(const cr::V1_2::HwOffLineAlgoParam& param) override {
        return this->answer("offLineAlgoInit(" + toText(param) + ")", sum(param) + 1);
    }
    Return<int32_t> offLineAlgoProcess(const cr::V1_2::HwOffLineAlgoParam& param) override {
        return this->answer("offLineAlgoProcess(" + toText(param) + ")", sum(param) + 2);
    }
    Return<int32_t> offLineAlgoDeinit(const cr::V1_2::HwOffLineAlgoParam& param) override {
        return this->answer("offLineAlgoDeinit(" + toText(param) + ")", sum(param) + 3);
    }

  private:
    // An empty list sums to 0, so offLineAlgoInit on a default parameter answers 1.
    static int32_t sum(const cr::V1_2::HwOffLineAlgoParam& param) {
        return std::accumulate(param.params.begin(), param.params.end(), int32_t{0});
    }
};

// Adds the first method that returns a handle; the fakes for 1.4 and 1.5 follow the same pattern.
template <typename I>
class FakeV1_3 : public FakeV1_2<I> {
  public:
    using FakeV1_2<I>::FakeV1_2;

    Return<sp<cr::orbService::V1_0::IHwORBService>> getORBService() override {
        // Both arms of the conditional become an sp, so answer deduces the handle type even when
        // the value is null.
        return this->answer("getORBService()", this->callLog->giveHandles ? this->callLog->orb : nullptr);
    }
};

template <typename I>
class FakeV1_4 : public FakeV1_3<I> {
  public:
    using FakeV1_3<I>::FakeV1_3;

    Return<sp<cr::matcherService::V1_0::IHwMatcherService>> getMatcherService() override {
        // Null here is a successful answer with no service, unlike failWith, which makes the call
        // itself fail.
        return this->answer("getMatcherService()", this->callLog->giveHandles ? this->callLog->matcher : nullptr);
    }
};

// End of the chain: on the 1.5 interface this class carries the methods of the earlier fakes as
// well.
template <typename I>
class FakeV1_5 : public FakeV1_4<I> {
  public:
    using FakeV1_4<I>::FakeV1_4;

    Return<sp<cr::algoService::V1_0::IAlgoService>> createAlgoService() override {
        // Nothing is created per call: repeated calls hand out the one object the log holds.
        return this->answer("createAlgoService()", this->callLog->giveHandles ? this->callLog->algo : nullptr);
    }
};

// The classes of one version: interface, proxy, stub, and the fake of this
// file on that interface.
template <typename I, typename Proxy, typename Stub, template <typename> class FakeOn>
struct VersionClasses {
    using Interface = I;
    using ProxyType = Proxy;
    using StubType = Stub;
    using FakeType = FakeOn<I>;
};

// Versions 1.0 to 1.5, at index minor.
using Versions = std::tuple<VersionClasses<cr::V1_0::IHwCameraResourceService, cr::V1_0::BpHwHwCameraResourceService,
                                           cr::V1_0::BnHwHwCameraResourceService, FakeV1_0>,
                            VersionClasses<cr::V1_1::IHwCameraResourceService, cr::V1_1::BpHwHwCameraResourceService,
                                           cr::V1_1::BnHwHwCameraResourceService, FakeV1_1>,
                            VersionClasses<cr::V1_2::IHwCameraResourceService, cr::V1_2::BpHwHwCameraResourceService,
                                           cr::V1_2::BnHwHwCameraResourceService, FakeV1_2>,
                            VersionClasses<cr::V1_3::IHwCameraResourceService, cr::V1_3::BpHwHwCameraResourceService,
                                           cr::V1_3::BnHwHwCameraResourceService, FakeV1_3>,
                            VersionClasses<cr::V1_4::IHwCameraResourceService, cr::V1_4::BpHwHwCameraResourceService,
                                           cr::V1_4::BnHwHwCameraResourceService, FakeV1_4>,
                            VersionClasses<cr::V1_5::IHwCameraResourceService, cr::V1_5::BpHwHwCameraResourceService,
                                           cr::V1_5::BnHwHwCameraResourceService, FakeV1_5>>;

// f.template operator()<VersionClasses of 1.<minor>>(), or `otherwise` for a
// minor that is not a version.
template <typename R, typename F>
R forVersion(int minor, R otherwise, F&& f) {
    // Expands to one comparison for each version, of which at most one matches. The callable is
    // instantiated for each entry of Versions whatever minor is, so its body must compile for all
    // of them and give something assignable to R.
    return [&]<size_t... K>(std::index_sequence<K...>) {
        // Starts as the fallback and is overwritten on a match: minor 3 runs the callable once,
        // for 1.3, while -1 or 6 leaves the fallback in place.
        R out = std::move(otherwise);
        ((minor == static_cast<int>(K) ? (void)(out = f.template operator()<std::tuple_element_t<K, Versions>>())
                                       : void()),
         ...);
        return out;
    }
    (std::make_index_sequence<std::tuple_size_v<Versions>>());
}

// Reads the static descriptor of the interface class, so it needs no object and no transaction,
// unlike describe.
inline const char* descriptorOf(int minor) {
    return forVersion<const char*>(minor, "", []<typename V>() { return V::Interface::descriptor; });
}

// A fake implementation of version 1.<minor> that logs into `log`.
inline sp<IBase> makeFake(int minor, CallLog* log) {
    // The lambda names its return type so that the new object goes straight into a strong pointer
    // and the different fake types share one result type. A minor outside 0 to 5 gives null.
    return forVersion<sp<IBase>>(minor, nullptr,
                                 [&]<typename V>() -> sp<IBase> { return new typename V::FakeType(log); });
}

// The stub of version 1.<minor> on `impl`, which must be of that version.
inline sp<::android::hidl::base::V1_0::BnHwBase> makeStub(int minor, const sp<IBase>& impl) {
    return forVersion<sp<::android::hidl::base::V1_0::BnHwBase>>(
            minor, nullptr, [&]<typename V>() -> sp<::android::hidl::base::V1_0::BnHwBase> {
                // The cast is unchecked: static_cast trusts that impl really has this version's
                // interface, and an object of another version would make the behavior undefined.
                // SiblingRoad meets this by passing the same minor to makeFake.
                return new typename V::StubType(static_cast<typename V::Interface*>(impl.get()));
            });
}

// The proxy of version 1.<minor> on `binder`.
inline sp<IBase> makeProxy(int minor, const sp<::android::hardware::IBinder>& binder) {
    // The result is typed as IBase whatever the version; use as to get back to an interface with
    // methods.
    return forVersion<sp<IBase>>(minor, nullptr,
                                 [&]<typename V>() -> sp<IBase> { return new typename V::ProxyType(binder); });
}

// The handle viewed as the interface I; null when it is not one.
template <typename I>
I* as(const sp<IBase>& handle) {
    // A null handle gives null as well. The pointer is borrowed, so it is good only while
    // something still holds the object.
    return dynamic_cast<I*>(handle.get());
}

// Fake -> stub -> copying binder -> proxy, for one version. Declared in this
// order so that the proxy goes first and the log last.
struct SiblingRoad {
    // Minor has to be from 0 to 5, since makeFake and makeStub give null for anything else. Each
    // initializer uses a member set up before it, and members are initialized in the order they
    // are declared below, not in the order written here.
    explicit SiblingRoad(int minor)
        : minor(minor),
          impl(makeFake(minor, &log)),
          stub(makeStub(minor, impl)),
          wire(new CopyingBinder(stub)),
          client(makeProxy(minor, wire)) {}

    int minor;
    // The fake keeps the address of this member, so a road has to stay where it was built. The
    // mutex inside already rules out copying and moving.
    CallLog log;
    sp<IBase> impl;
    sp<::android::hidl::base::V1_0::BnHwBase> stub;
    sp<CopyingBinder> wire;
    // The handle to pass to MethodCase::invoke, together with this road's log.
    sp<IBase> client;
};

// The outcome of one call as seen by the client: its status, and when that
// is ok, the results as text.
struct Outcome {
    Status status;
    std::string results;
};

// Show is a std::function, and T cannot be deduced from a lambda passed for it. That is why the
// overloads below name T explicitly.
template <typename T>
Outcome outcomeOf(const Return<T>& ret, const std::function<std::string(const T&)>& show) {
    // Checked before the conversion, because a failed Return holds no value to show.
    if (!ret.isOk()) return {ret.getStatus(), ""};
    return {ret.getStatus(), show(static_cast<T>(ret))};
}

inline Outcome outcomeOf(const Return<bool>& ret) {
    return outcomeOf<bool>(ret, [](const bool& v) { return std::string(v ? "true" : "false"); });
}
inline Outcome outcomeOf(const Return<int32_t>& ret) {
    return outcomeOf<int32_t>(ret, [](const int32_t& v) { return std::to_string(v); });
}
template <typename S>
Outcome outcomeOf(const Return<sp<S>>& ret) {
    // Describing a remote handle asks the object for its descriptor, so rendering this result can
    // cause a second transaction after the one under test.
    return outcomeOf<sp<S>>(ret, [](const sp<S>& v) { return describe(v); });
}

inline cr::V1_0::HwJpegEncoderConfig sampleJpegConfig() {
    cr::V1_0::HwJpegEncoderConfig c;
    c.width = 4000;
    c.height = 3000;
    c.format = -17;
    c.quality = 95;
    // Both ids need more than 32 bits, so a truncated one would show in the logged text. Together
    // they also exercise the wrap in jpegencode.
    c.inputBufferId = 0x100000000ull;
    c.outputBufferId = 0xffffffff00000001ull;
    return c;
}

// The field values all differ, so two swapped fields would change the logged text.
inline cr::V1_0::HwCopybitParam sampleCopybitParam() {
    cr::V1_0::HwCopybitParam p;
    p.srcFormat = 17;
    p.dstFormat = -35;
    p.srcWidth = 1920;
    p.srcHeight = 1080;
    p.dstWidth = 1280;
    p.dstHeight = 720;
    p.transform = 4;
    // The top bit is set to check that the value crosses as unsigned and that the fake's cast
    // turns it negative.
    p.flags = 0x80000011u;
    return p;
}

inline cr::V1_2::HwOffLineAlgoParam sampleAlgoParam() {
    cr::V1_2::HwOffLineAlgoParam p;
    p.algoType = 3;
    p.width = 640;
    p.height = 480;
    p.format = -1;
    p.flags = 7;
    // The space checks that the name arrives whole, and the list below mixes signs while its sum
    // stays easy to follow.
    p.algoName = "night mode";
    p.params = hidl_vec<int32_t>{10, -20, 300};
    return p;
}

// One interface method called through a client handle with fixed arguments.
// `invoke` needs a handle of version `minor` or later.
struct MethodCase {
    // Labels the case and not just the method: text after a comma names the variant.
    const char* name;
    // Variants of one method share a code, as both connect cases have 8. Numbering carries on
    // across versions: 1.0 ends at 7 and 1.1 starts at 8.
    uint32_t code;
    int minor;  // version that introduced the method
    // The log must be the one behind the client's fake, as some cases set its switches or send its
    // handles. The cases use the result of as without a null check, so a client of an older
    // version would mean a call through a null pointer.
    std::function<Outcome(const sp<IBase>& client, CallLog& log)> invoke;
    const char* expectedCall;     // as the fake logs it
    const char* expectedResults;  // as outcomeOf renders them
};

// Every method, with null and non-null handles where one travels.
inline const std::vector<MethodCase>& methodCases() {
    using V10 = cr::V1_0::IHwCameraResourceService;
    using V11 = cr::V1_1::IHwCameraResourceService;
    using V12 = cr::V1_2::IHwCameraResourceService;
    using V13 = cr::V1_3::IHwCameraResourceService;
    using V14 = cr::V1_4::IHwCameraResourceService;
    using V15 = cr::V1_5::IHwCameraResourceService;
    // Built on the first call and kept until the program ends, so references to its entries stay
    // valid. The expected strings assume a log with its default switches.
    static const std::vector<MethodCase> cases = {
            {"isCopybitSupportedOutFormat", 1, 0,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V10>(c)->isCopybitSupportedOutFormat(-7)); },
             "isCopybitSupportedOutFormat(-7)", "true"},
            {"getCopybitDefaultOutFormat", 2, 0,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V10>(c)->getCopybitDefaultOutFormat()); },
             "getCopybitDefaultOutFormat()", "-123456"},
            {"getCopybitOutUsage", 3, 0,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V10>(c)->getCopybitOutUsage(0xfffffff0u)); },
             "getCopybitOutUsage(4294967280)", "-17"},
            {"jpegencode", 4, 0,
             [](const sp<IBase>& c, CallLog&) {
                 std::vector<std::string> results;
                 // The lambda writes to a local by reference, so it must not be called after
                 // jpegencode has returned.
                 Return<void> ret = as<V10>(c)->jpegencode(sampleJpegConfig(), [&](uint64_t size, int32_t result) {
                     results.push_back(std::to_string(size) + ", " + std::to_string(result));
                 });
                 std::string text;
                 // Each callback adds its own group in order of arrival: two of them would read
                 // cb(1, -95)cb(2, -96), and none leaves the text empty.
                 for (const std::string& r : results) text += "cb(" + r + ")";
                 // The text is returned whatever the status is, so results delivered before a
                 // failure would be visible, whereas outcomeOf blanks them.
                 return Outcome{ret.getStatus(), text};
             },
             "jpegencode(4000x3000 fmt=-17 q=95 in=4294967296 out=18446744069414584321)",
             "cb(1, -95)" /* the sum wraps around 2^64 */},
            {"copybit", 5, 0,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V10>(c)->copybit(sampleCopybitParam())); },
             "copybit(17->-35 1920x1080->1280x720 t=4 f=2147483665)", "-2147483648"},
            {"jpegOpenClient", 6, 0,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V10>(c)->jpegOpenClient(4000, 3000)); },
             "jpegOpenClient(4000, 3000)", "12000000"},
            {"jpegCloseClient", 7, 0,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V10>(c)->jpegCloseClient()); }, "jpegCloseClient()",
             "-9"},
            {"connect, null client", 8, 1,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V11>(c)->connect(nullptr, 3)); },
             "connect(null, 3)", "-3"},
            {"connect, in-process client", 8, 1,
             [](const sp<IBase>& c, CallLog& log) { return outcomeOf(as<V11>(c)->connect(log.matcher, 5)); },
             "connect(remote:vendor.tavro.hardware.camera.camResource.matcherService@1.0::IHwMatcherService, 5)",
             "105"},
            {"disconnect, null client", 9, 1,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V11>(c)->disconnect(nullptr, -8)); },
             "disconnect(null, -8)", "8"},
            {"disconnect, in-process client", 9, 1,
             [](const sp<IBase>& c, CallLog& log) { return outcomeOf(as<V11>(c)->disconnect(log.orb, 6)); },
             "disconnect(remote:vendor.tavro.hardware.camera.camResource.orbService@1.0::IHwORBService, 6)", "206"},
            {"offLineAlgoQueryCap", 10, 2,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V12>(c)->offLineAlgoQueryCap("hdr")); },
             "offLineAlgoQueryCap(hdr)", "true"},
            {"offLineAlgoQueryCap, empty name", 10, 2,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V12>(c)->offLineAlgoQueryCap("")); },
             "offLineAlgoQueryCap()", "false"},
            {"offLineAlgoInit", 11, 2,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V12>(c)->offLineAlgoInit(sampleAlgoParam())); },
             "offLineAlgoInit(3 640x480 fmt=-1 f=7 night mode [10,-20,300])", "291"},
            {"offLineAlgoInit, empty param", 11, 2,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V12>(c)->offLineAlgoInit({})); },
             "offLineAlgoInit(0 0x0 fmt=0 f=0  [])", "1"},
            {"offLineAlgoProcess", 12, 2,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V12>(c)->offLineAlgoProcess(sampleAlgoParam())); },
             "offLineAlgoProcess(3 640x480 fmt=-1 f=7 night mode [10,-20,300])", "292"},
            {"offLineAlgoDeinit", 13, 2,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V12>(c)->offLineAlgoDeinit(sampleAlgoParam())); },
             "offLineAlgoDeinit(3 640x480 fmt=-1 f=7 night mode [10,-20,300])", "293"},
            {"getORBService, none", 14, 3,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V13>(c)->getORBService()); }, "getORBService()",
             "null"},
            {"getORBService, in-process", 14, 3,
             [](const sp<IBase>& c, CallLog& log) {
                 // Nothing switches this back. A later case that expects null, such as the next
                 // one in the table, needs a fresh log or the switch cleared first.
                 log.giveHandles = true;
                 return outcomeOf(as<V13>(c)->getORBService());
             },
             "getORBService()", "remote:vendor.tavro.hardware.camera.camResource.orbService@1.0::IHwORBService"},
            {"getMatcherService, none", 15, 4,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V14>(c)->getMatcherService()); },
             "getMatcherService()", "null"},
            {"getMatcherService, in-process", 15, 4,
             [](const sp<IBase>& c, CallLog& log) {
                 // Set directly on the log and not through the client, and before the call,
                 // because the fake reads the switch when the call reaches it.
                 log.giveHandles = true;
                 return outcomeOf(as<V14>(c)->getMatcherService());
             },
             "getMatcherService()",
             "remote:vendor.tavro.hardware.camera.camResource.matcherService@1.0::IHwMatcherService"},
            {"createAlgoService, none", 16, 5,
             [](const sp<IBase>& c, CallLog&) { return outcomeOf(as<V15>(c)->createAlgoService()); },
             "createAlgoService()", "null"},
            {"createAlgoService, in-process", 16, 5,
             [](const sp<IBase>& c, CallLog& log) {
                 log.giveHandles = true;
                 // The fake hands out a local object, yet the expected text says remote: what the
                 // client receives is a proxy to it.
                 return outcomeOf(as<V15>(c)->createAlgoService());
             },
             "createAlgoService()", "remote:vendor.tavro.hardware.camera.camResource.algoService@1.0::IAlgoService"},
    };
    return cases;
}

}  // namespace camres::testing::siblings
