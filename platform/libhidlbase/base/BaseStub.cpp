// The stub of a plain IBase object, so that an object with no interface of its
// own (a client token handed to connect(), say) can still cross a process
// boundary. Entered into the stub constructor map when libhidlbase loads.

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/Static.h>

namespace android::hidl::base::V1_0 {
namespace {

class BaseStub : public BnHwBase {
  public:
    explicit BaseStub(const sp<IBase>& impl) : BnHwBase(impl), key(impl.get()) {}

    // Leaves the stub cache only while the entry still denotes this stub: a
    // newer stub for the same object must stay findable.
    ~BaseStub() override {
        (void)::android::hardware::details::gBnMap.eraseIfEqual(key, wp<::android::hardware::BHwBinder>(this));
    }

  private:
    const IBase* const key;
};

__attribute__((constructor)) void registerBaseStub() {
    ::android::hardware::details::getBnConstructorMap().set(
            std::string(IBase::descriptor), std::function<sp<::android::hardware::IBinder>(void*)>([](void* iface) {
                return sp<::android::hardware::IBinder>(new BaseStub(sp<IBase>(static_cast<IBase*>(iface))));
            }));
}

}  // namespace
}  // namespace android::hidl::base::V1_0
