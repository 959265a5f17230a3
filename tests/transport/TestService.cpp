/*
 * Answers the descriptor queries of a test object, runs one hop of a relayed call, and enters a
 * stub constructor into the runtime's map. A relay request is a count followed by that many
 * binders. A hop sends the rest of the path to the first binder, waits for the trail that comes
 * back, and adds its own pid and tid last, so the innermost handler stands first.
 */
#include "TestService.h"

#include <unistd.h>

#include <functional>
#include <string>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/Static.h>

namespace camres::transport_test {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

const char* const kTestServiceDescriptor = "camres.test@1.0::ITestService";

Return<void> TestService::interfaceChain(interfaceChain_cb cb) {
    // Most derived first: a hidl chain starts with the object's own descriptor and ends at IBase.
    if (cb) cb(hidl_vec<hidl_string>{kTestServiceDescriptor, IBase::descriptor});
    return Void();
}

Return<void> TestService::interfaceDescriptor(interfaceDescriptor_cb cb) {
    if (cb) cb(hidl_string(kTestServiceDescriptor));
    return Void();
}

namespace {
StubFactory gFactory = nullptr;

sp<IBinder> plainStub(const sp<TestService>& service) { return new ::android::hidl::base::V1_0::BnHwBase(service); }
}  // namespace

::android::status_t answerRelay(const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply) {
    using ::android::OK;
    int32_t n = 0;
    if (::android::status_t err = data.readInt32(&n); err != OK) return err;
    // Checked before the count sizes the vector, where a negative one would become a huge size_t.
    // A path of 16 yields at most 17 pairs, within the 64 that readRelayTrail accepts.
    if (n < 0 || n > 16) return ::android::BAD_VALUE;
    std::vector<sp<IBinder>> path(static_cast<size_t>(n));
    for (auto& b : path) {
        if (::android::status_t err = data.readStrongBinder(&b); err != OK) return err;
    }
    std::vector<std::pair<int32_t, int32_t>> trail;
    if (!path.empty()) {
        ::android::hardware::Parcel request, answer;
        // With the path {b, c, a}, b is sent 2 and c, a; c is sent 1 and a; a is sent 0 and ends
        // the chain.
        request.writeInt32(static_cast<int32_t>(path.size() - 1));
        for (size_t i = 1; i < path.size(); ++i) request.writeStrongBinder(path[i]);
        if (::android::status_t err = path[0]->transact(kRelay, request, &answer); err != OK) return err;
        trail = readRelayTrail(answer);
        if (trail.empty()) return ::android::BAD_VALUE;
    }
    trail.emplace_back(static_cast<int32_t>(getpid()), static_cast<int32_t>(gettid()));
    reply->writeInt32(static_cast<int32_t>(trail.size()));
    for (const auto& [pid, tid] : trail) {
        reply->writeInt32(pid);
        reply->writeInt32(tid);
    }
    return OK;
}

std::vector<std::pair<int32_t, int32_t>> readRelayTrail(const ::android::hardware::Parcel& reply) {
    int32_t count = 0;
    std::vector<std::pair<int32_t, int32_t>> trail;
    if (reply.readInt32(&count) != ::android::OK || count < 0 || count > 64) return {};
    for (int32_t i = 0; i < count; ++i) {
        int32_t pid = 0, tid = 0;
        // A cut-off answer drops the pairs already read, so a caller gets a whole trail or an
        // empty one.
        if (reply.readInt32(&pid) != ::android::OK || reply.readInt32(&tid) != ::android::OK) return {};
        trail.emplace_back(pid, tid);
    }
    return trail;
}

void registerTestStub(StubFactory makeStub) {
    // Set before the map entry exists, because the lambda captures nothing and reads gFactory each
    // time it runs.
    gFactory = makeStub != nullptr ? makeStub : plainStub;
    ::android::hardware::details::getBnConstructorMap().set(
            std::string(kTestServiceDescriptor), std::function<sp<IBinder>(void*)>([](void* object) {
                return gFactory(sp<TestService>(static_cast<TestService*>(static_cast<IBase*>(object))));
            }));
}

}  // namespace camres::transport_test
