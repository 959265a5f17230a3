// libFuzzer target for the service manager's request handling: decoding of
// every request by the manager's stub, and the registry behind it, driven
// in-process through the stub's transact (no socket). Input layout in
// ManagerFuzzerInput.h, seeds from manager_fuzzer_seeds.cpp.
// Every two-way request that is served must be answered with a readable
// status record, and after each request the registry must agree with
// itself: list, debugDump and get tell the same registrations.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include "AccessPolicy.h"
#include "FuzzCheck.h"
#include "ManagerFuzzerInput.h"
#include "ServiceManager.h"

namespace {

using camres::fuzz::check;
using namespace camres::fuzz::manager;

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::implementation::AccessPolicy;
using android::hidl::manager::implementation::ServiceManager;
using android::hidl::manager::V1_0::IServiceManager;
using android::hidl::manager::V1_0::IServiceNotification;

struct Service : IBase {
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (cb) cb(hidl_vec<hidl_string>{"fuzz.a@1.0::IA", IBase::descriptor});
        return Void();
    }
};

struct Listener : IServiceNotification {
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override { return Void(); }
};

class Plain : public BHwBinder {};

// list, debugDump and get agree on what is registered.
void checkRegistry(const sp<ServiceManager>& sm) {
    std::set<std::string> listed;
    check(sm->list([&](const hidl_vec<hidl_string>& all) {
                for (const auto& n : all) listed.insert(n.c_str());
            }).isOk(),
          "list answers");
    std::set<std::string> dumped;
    check(sm->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& all) {
                for (const auto& e : all) {
                    dumped.insert(std::string(e.interfaceName.c_str()) + "/" + e.instanceName.c_str());
                    Return<sp<IBase>> got = sm->get(e.interfaceName, e.instanceName);
                    check(got.isOk() && static_cast<sp<IBase>>(got) != nullptr, "a dumped entry is found");
                }
            }).isOk(),
          "debugDump answers");
    check(listed == dumped, "list and debugDump agree");
}

}  // namespace

// Every registration is logged at info; only problems are worth the time here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("CAMRES_LOG_LEVEL", "warn", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sp<ServiceManager> sm = new ServiceManager(AccessPolicy(getuid()));
    sp<IBinder> stub = ::android::hardware::getOrCreateCachedBinder(sm.get());
    check(stub != nullptr, "the manager has a stub");
    const sp<IBase> serviceA = new Service();
    const sp<IBase> serviceB = new Service();
    const sp<IServiceNotification> listener = new Listener();
    const std::vector<sp<IBinder>> sideTable = {
            ::android::hardware::getOrCreateCachedBinder(serviceA.get()),
            ::android::hardware::getOrCreateCachedBinder(serviceB.get()),
            ::android::hardware::getOrCreateCachedBinder(listener.get()),
            new Plain(),
    };
    for (const sp<IBinder>& b : sideTable) check(b != nullptr, "side table binder");

    size_t at = 0;
    for (size_t request = 0; request < kMaxRequests && size - at >= 3; ++request) {
        const uint32_t code = kCodes[data[at] % kCodeCount];
        const size_t n = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
        const uint8_t* bytes = data + at + 3;
        at += 3 + n;

        Parcel in;
        if (in.setIpcData(std::vector<uint8_t>(bytes, bytes + n), sideTable, {}) != OK) continue;
        Parcel reply;
        bool answered = false;
        const status_t err = stub->transact(code, in, &reply, 0, [&](const Parcel& r) {
            answered = true;
            r.setDataPosition(0);
            Status status;
            check(::android::hardware::readFromParcel(&status, r) == OK, "the reply starts with a status record");
        });
        check(err == OK || !answered, "a failed request sends no reply");
        checkRegistry(sm);
    }
    return 0;
}
