#include "TestService.h"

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
    if (cb) cb(hidl_vec<hidl_string>{kTestServiceDescriptor, IBase::descriptor});
    return Void();
}

Return<void> TestService::interfaceDescriptor(interfaceDescriptor_cb cb) {
    if (cb) cb(hidl_string(kTestServiceDescriptor));
    return Void();
}

namespace {
StubFactory gFactory = nullptr;

sp<IBinder> plainStub(const sp<TestService>& service) {
    return new ::android::hidl::base::V1_0::BnHwBase(service);
}
}  // namespace

void registerTestStub(StubFactory makeStub) {
    gFactory = makeStub != nullptr ? makeStub : plainStub;
    ::android::hardware::details::getBnConstructorMap().set(
            std::string(kTestServiceDescriptor), std::function<sp<IBinder>(void*)>([](void* object) {
                return gFactory(sp<TestService>(static_cast<TestService*>(static_cast<IBase*>(object))));
            }));
}

}  // namespace camres::transport_test
