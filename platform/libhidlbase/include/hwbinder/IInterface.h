#pragma once

#include <hwbinder/Binder.h>

namespace android::hardware {

// Anything that can be reached through a binder object.
class IInterface : public virtual RefBase {
  public:
    IInterface();
    // The binder object behind `iface`: for a proxy its remote binder.
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

  protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

// Base of the proxy of INTERFACE: the interface, IInterface and the remote
// binder, in that order.
template <typename INTERFACE>
class BpInterface : public INTERFACE, public IInterface, public BpHwRefBase {
  public:
    explicit BpInterface(const sp<IBinder>& remote) : BpHwRefBase(remote) {}

  protected:
    IBinder* onAsBinder() override { return remote(); }
};

}  // namespace android::hardware
