#pragma once

// The shape shared by the four sub-service libraries (dceService, orbService,
// matcherService, algoService @1.0). None of them has methods beyond IBase,
// so each library is its identity (a traits struct) plus these templates and
// the shared ones of camres/hidl, each class written out in its own
// library source (src/<Name>.cpp), one line per member. Private
// to those libraries: nothing here is part of their public headers.
//
// A traits struct has:
//   static constexpr char kPackage[];        "vendor...<sub>@1.0"
//   static constexpr char kInterfaceName[];  "IHwDceService"
//   static constexpr char kDescriptor[];     kPackage + "::" + kInterfaceName
//   static constexpr uint8_t kHash[32];      SHA-256 of the frozen definition

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <camres/hidl/BaseDefaults.h>
#include <camres/hidl/Stub.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ResultCallback.h>
#include <hidl/Static.h>
#include <hwbinder/IInterface.h>

namespace camres::subservice {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

namespace detail {

// A descriptor is "<package>::<interface name>"; checked at compile time so
// that the three texts of a traits struct cannot disagree.
template <typename Traits>
constexpr bool isConsistent() {
    const std::string_view package = Traits::kPackage;
    const std::string_view name = Traits::kInterfaceName;
    const std::string_view descriptor = Traits::kDescriptor;
    return descriptor.size() == package.size() + 2 + name.size() && descriptor.substr(0, package.size()) == package &&
           descriptor.substr(package.size(), 2) == "::" && descriptor.substr(package.size() + 2) == name;
}

}  // namespace detail

// ==== Base-query defaults of the interface class ===========================

// The answers of an in-process object of interface I that overrides nothing
// (camres/hidl/BaseDefaults.h): a two-entry chain (I, then IBase), no-op
// debug and instrumentation, death links accepted for any non-null recipient
// but never registered (an object in this process cannot die apart from
// it), no debug facts. Stateless; any thread. An empty result callback is not
// called: there is nobody to tell, and calling an empty std::function would
// end the process.
template <typename I, typename Traits>
constexpr ::camres::hidl::BaseDefaults<2> baseDefaultsOf() {
    static_assert(detail::isConsistent<Traits>(), "descriptor must be package::interface");
    return ::camres::hidl::baseDefaults({&I::descriptor, &IBase::descriptor},
                                        {Traits::kHash, ::android::hidl::base::V1_0::kIBaseHash});
}

// ==== Passthrough: base methods straight to the implementation =============

// The base methods of a sub-service passthrough wrapper: each calls the
// implementation on the caller's thread and returns its Return unchanged
// (a result callback's broken promise aside: see once()).
// setHALInstrumentation acts on the wrapper's own instrumentor instead, as
// every passthrough wrapper of this system does. A view made per call over
// the wrapper's fixed fields: no state, no lock, any thread.
class PassthroughBaseCalls {
  public:
    PassthroughBaseCalls(IBase& impl, ::android::hardware::details::HidlInstrumentor& self)
        : mImpl(impl), mSelf(self) {}

    Return<void> interfaceChain(IBase::interfaceChain_cb cb) const {
        return once("IBase::interfaceChain", cb, [&](auto relay) { return mImpl.interfaceChain(relay); });
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) const {
        return mImpl.debug(fd, options);
    }
    Return<void> interfaceDescriptor(IBase::interfaceDescriptor_cb cb) const {
        return once("IBase::interfaceDescriptor", cb, [&](auto relay) { return mImpl.interfaceDescriptor(relay); });
    }
    Return<void> getHashChain(IBase::getHashChain_cb cb) const {
        return once("IBase::getHashChain", cb, [&](auto relay) { return mImpl.getHashChain(relay); });
    }
    Return<void> setHALInstrumentation() const {
        mSelf.configureInstrumentation(true);
        return ::android::hardware::Void();
    }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) const {
        return mImpl.linkToDeath(recipient, cookie);
    }
    Return<void> ping() const { return mImpl.ping(); }
    Return<void> getDebugInfo(IBase::getDebugInfo_cb cb) const {
        return once("IBase::getDebugInfo", cb, [&](auto relay) { return mImpl.getDebugInfo(relay); });
    }
    // The sub-services have no one-way queue: the call runs at once, on the
    // caller's thread.
    Return<void> notifySyspropsChanged() const { return mImpl.notifySyspropsChanged(); }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) const {
        return mImpl.unlinkToDeath(recipient);
    }

  private:
    // Hands `call` a callback that passes on only the first result to `cb`
    // (and logs a second); an implementation that returns ok without calling
    // it fails the call, as the binder roads fail it (hidl/ResultCallback.h).
    template <typename Callback, typename Call>
    static Return<void> once(const char* name, const Callback& cb, Call&& call) {
        struct Relay {
            const Callback& cb;
            const char* name;
            int calls;
        } relay{cb, name, 0};
        Return<void> ret = call(Callback([r = &relay](const auto& result) {
            if (++r->calls > 1) {
                if (r->calls == 2)
                    ::android::hardware::details::logResultCallbackCalledAgain(r->name, IBase::descriptor);
                return;
            }
            if (r->cb) r->cb(result);
        }));
        if (relay.calls == 0 && ret.isOkUnchecked()) {
            ret = ::android::hardware::details::resultCallbackNotCalled(name, IBase::descriptor);
        }
        return ret;
    }

    IBase& mImpl;
    ::android::hardware::details::HidlInstrumentor& mSelf;
};

// ==== Load-time registration ================================================

// Enters the stub and passthrough constructors of I under its descriptor
// (replacing whatever was there). The runtime hands the constructors an
// IBase* as void*; each takes its own strong reference for the new object.
template <typename I, typename Stub, typename Passthrough>
void registerConstructors() {
    ::camres::hidl::registerStubConstructor<Stub, I>();
    ::android::hardware::details::getBsConstructorMap().set(
            std::string(I::descriptor), std::function<sp<IBase>(void*)>([](void* iface) -> sp<IBase> {
                return new Passthrough(sp<I>(static_cast<I*>(static_cast<IBase*>(iface))));
            }));
}

// Removes both entries under I's descriptor, whatever they hold now.
template <typename I>
void unregisterConstructors() {
    ::camres::hidl::unregisterStubConstructor<I>();
    ::android::hardware::details::getBsConstructorMap().erase(std::string(I::descriptor));
}

}  // namespace camres::subservice
