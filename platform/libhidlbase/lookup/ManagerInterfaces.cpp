// The two manager interfaces: identity and default base queries, castFrom,
// the proxies, the stubs and their load-time registration. Wire encoding in
// ManagerInterfaces.h.

#include "ManagerInterfaces.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/ClientCall.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <hidl/WireLists.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>

namespace android::hidl::manager::V1_0 {

using ::android::hardware::BpInterface;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;
using TransactCallback = IBinder::TransactCallback;

// The descriptor text does several jobs: it is the token clientCall is given for requests and
// implFor enforces, the key under which the stub constructor is registered, and the string
// checkSubclass compares. Changing its spelling therefore breaks calls between processes built
// with different texts. Both descriptors are plain pointers to literals, set before any dynamic
// initialization, so registerManagerStubs can read them at load time.
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";
const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";

namespace details = ::android::hardware::details;

namespace {

// Passed with the bare interface name to the instrumentor base of the proxies and to BnHwBase in
// the stubs.
constexpr char kPackage[] = "android.hidl.manager@1.0";

// ============================================================================
// Identity
// ============================================================================

// These interfaces have no frozen definition file in this system, so their
// digest is all zeroes (as for an interface still in development).
const hidl_array<uint8_t, 32> kUnfrozenHash{};

// Lists the interface itself first and its parent IBase last. hashChainOf must keep the same order
// and length, because position is all that ties a digest to its interface.
template <typename I>
Return<void> chainOf(typename I::interfaceChain_cb cb) {
    // A null callback is accepted: the result is dropped and the call still reports success.
    if (cb) cb(hidl_vec<hidl_string>{I::descriptor, IBase::descriptor});
    return Void();
}

template <typename I>
Return<void> hashChainOf(typename I::getHashChain_cb cb) {
    if (cb)
        cb(hidl_vec<hidl_array<uint8_t, 32>>{kUnfrozenHash,
                                             hidl_array<uint8_t, 32>(::android::hidl::base::V1_0::kIBaseHash)});
    return Void();
}

// ============================================================================
// Parcel helpers
// ============================================================================

constexpr size_t kMinDebugEntryBytes = 2 * details::kMinWireStringBytes + 8;

// Writes the count, then interface, instance, pid and uid for each entry, which is the order
// readDebugEntries consumes; change the two together. An empty list is just a count of 0. The loop
// condition tests err, so the first failed write ends the loop and is what the caller gets.
status_t writeDebugEntries(Parcel* p, const hidl_vec<IServiceManager::InstanceDebugInfo>& entries) {
    status_t err = p->writeUint32(static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; err == OK && i < entries.size(); ++i) {
        err = p->writeString(entries[i].interfaceName);
        if (err == OK) err = p->writeString(entries[i].instanceName);
        if (err == OK) err = p->writeInt32(entries[i].pid);
        if (err == OK) err = p->writeUint32(entries[i].uid);
    }
    return err;
}

// Assembles the list in a local vector and moves it to `out` only after the last field was read,
// so a reply that breaks off halfway leaves the caller's list as it was.
status_t readDebugEntries(const Parcel& p, hidl_vec<IServiceManager::InstanceDebugInfo>* out) {
    uint32_t count = 0;
    // The count comes from the other process, so it goes through readListCount, along with the
    // smallest size an entry can have, before the vector is sized from it. That minimum is two
    // strings at their shortest plus 4 bytes each for pid and uid.
    if (status_t err = details::readListCount(p, kMinDebugEntryBytes, &count); err != OK) return err;
    hidl_vec<IServiceManager::InstanceDebugInfo> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        status_t err = p.readString(&entries[i].interfaceName);
        if (err == OK) err = p.readString(&entries[i].instanceName);
        if (err == OK) err = p.readInt32(&entries[i].pid);
        if (err == OK) err = p.readUint32(&entries[i].uid);
        if (err != OK) return err;
    }
    *out = std::move(entries);
    return OK;
}

// The binder of an interface object, for a parcel. BAD_VALUE when a non-null
// object has none (no stub constructor for its interface in this process).
status_t writeInterface(Parcel* p, IBase* object) {
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(object);
    // A null object is not an error here: it gets past this check and is written as a null binder,
    // which the receiving side takes with readNullableStrongBinder. Only an object that exists but
    // cannot be represented stops the call, before anything is sent.
    if (object != nullptr && binder == nullptr) return BAD_VALUE;
    return p->writeStrongBinder(binder);
}

// ============================================================================
// Client side
// ============================================================================

// The same for a method with one result of type T, read by `read`.
template <typename T, typename WriteArgs, typename Read>
Return<T> callForValue(IInterface* self, const char* descriptor, uint32_t code, WriteArgs&& writeArgs, Read&& read) {
    // Starts as null or false, depending on T. The reply lambda fills it through a reference to
    // this local, so the value must be read before clientCall returns.
    T value{};
    Return<void> ret = details::clientCall(self, descriptor, code, 0, std::forward<WriteArgs>(writeArgs),
                                           [&](const Parcel& reply) { return read(reply, &value); });
    // On failure the value is ignored and the status alone is carried into the Return<T>, so
    // callers have to test isOk before using the result.
    if (!ret.isOk()) return ret.getStatus();
    return value;
}

// Gives the Parcel member function the (parcel, out pointer) shape that callForValue expects from
// its `read` argument.
status_t readBool(const Parcel& p, bool* out) { return p.readBool(out); }

// Base methods and death links of a manager-side proxy, written once for both
// interfaces. Thread rule: any thread; lifetime rule: holds the remote binder
// and its death-recipient adapters while it lives.
template <typename I>
class ManagerProxy : public BpInterface<I>, public HidlInstrumentor {
  public:
    // The binder goes to BpInterface, which later supplies it through remote(); the names go to
    // the instrumentor base.
    ManagerProxy(const sp<IBinder>& binder, const char* interfaceName)
        : BpInterface<I>(binder), HidlInstrumentor(kPackage, interfaceName) {}

    // Tells callers that this object stands for one reached through a binder, in contrast to an
    // implementation they could use directly.
    bool isRemote() const override { return true; }
    // The base methods reuse BpHwBase's static helpers instead of inheriting from BpHwBase, since
    // this class already derives from I. `this` is passed twice because the helper needs it once
    // as the binder interface and once as the instrumentor, two separate bases of this object.
    Return<void> interfaceChain(typename I::interfaceChain_cb cb) override {
        return BpHwBase::_hidl_interfaceChain(this, this, std::move(cb));
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        return BpHwBase::_hidl_debug(this, this, fd, options);
    }
    Return<void> interfaceDescriptor(typename I::interfaceDescriptor_cb cb) override {
        return BpHwBase::_hidl_interfaceDescriptor(this, this, std::move(cb));
    }
    Return<void> getHashChain(typename I::getHashChain_cb cb) override {
        return BpHwBase::_hidl_getHashChain(this, this, std::move(cb));
    }
    Return<void> setHALInstrumentation() override { return BpHwBase::_hidl_setHALInstrumentation(this, this); }
    Return<void> ping() override { return BpHwBase::_hidl_ping(this, this); }
    Return<void> getDebugInfo(typename I::getDebugInfo_cb cb) override {
        return BpHwBase::_hidl_getDebugInfo(this, this, std::move(cb));
    }
    Return<void> notifySyspropsChanged() override { return BpHwBase::_hidl_notifySyspropsChanged(this, this); }

    // The recipient is not linked to the binder directly but through an adapter kept in
    // `adapters`. The adapter is given this proxy as an IBase, so the recipient can be told which
    // interface died.
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        return ::android::hardware::details::linkToDeathThroughList(this->remote(), sp<IBase>(this), lock, adapters,
                                                                    recipient, cookie);
    }
    // Has to use the same lock and list as linkToDeath, since the adapter that was linked can be
    // found only there.
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        return ::android::hardware::details::unlinkToDeathThroughList(this->remote(), lock, adapters, recipient);
    }

  private:
    // Guards `adapters`; both death methods hand the two over together, because links may be added
    // and removed from different threads.
    std::mutex lock;
    ::android::hardware::details::DeathRecipientList adapters;
};

// The order in which each method writes its arguments is a contract with
// BnHwServiceManager::onTransact, which reads them back in the same order without any field names
// or tags to catch a mismatch.
class BpHwServiceManager : public ManagerProxy<IServiceManager> {
  public:
    explicit BpHwServiceManager(const sp<IBinder>& binder) : ManagerProxy(binder, "IServiceManager") {}

    // Asks for one instance and yields its binder wrapped as IBase. An ok result can still hold
    // null, so callers need both checks; to use a derived interface they must cast the result
    // themselves.
    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
        return callForValue<sp<IBase>>(
                this, IServiceManager::descriptor, detail::kGetTransaction,
                [&](Parcel* d) {
                    // The second string is written only if the first went in, so the first error
                    // is the one reported. The other argument writers in this class follow the
                    // same pattern.
                    status_t err = d->writeString(fqName);
                    return err == OK ? d->writeString(name) : err;
                },
                [](const Parcel& r, sp<IBase>* out) -> status_t {
                    sp<IBinder> binder;
                    // The nullable read keeps "no such service" apart from a broken reply: a null
                    // binder gives ok with a null result, while a malformed parcel gives an error
                    // status.
                    if (status_t err = r.readNullableStrongBinder(&binder); err != OK) return err;
                    *out = ::android::hardware::fromBinder<IBase, BpHwBase, BnHwBase>(binder);
                    return OK;
                });
    }
    // Only the instance name and the binder are sent, not an interface name; the receiving side
    // has to learn the interfaces from the service object itself.
    Return<bool> add(const hidl_string& name, const sp<IBase>& service) override {
        return callForValue<bool>(
                this, IServiceManager::descriptor, detail::kAddTransaction,
                [&](Parcel* d) {
                    status_t err = d->writeString(name);
                    // If the service has no stub constructor in this process, writeInterface
                    // returns BAD_VALUE and the call fails while its request is being built.
                    return err == OK ? writeInterface(d, service.get()) : err;
                },
                readBool);
    }
    // The names are collected in a local first and the callback runs after clientCall has
    // returned, so it never sees a partly read list and is not called at all when the transaction
    // fails.
    Return<void> list(list_cb cb) override {
        hidl_vec<hidl_string> names;
        Return<void> ret =
                details::clientCall(this, IServiceManager::descriptor, detail::kListTransaction, 0, details::noCallArgs,
                                    [&](const Parcel& r) { return details::readStringList(r, &names); });
        if (ret.isOk() && cb) cb(names);
        return ret;
    }
    // Same delivery rule as list: the callback runs at most once, after a successful reply, and an
    // empty result still reaches it as an empty list.
    Return<void> listByInterface(const hidl_string& fqName, listByInterface_cb cb) override {
        hidl_vec<hidl_string> names;
        Return<void> ret = details::clientCall(
                this, IServiceManager::descriptor, detail::kListByInterfaceTransaction, 0,
                [&](Parcel* d) { return d->writeString(fqName); },
                [&](const Parcel& r) { return details::readStringList(r, &names); });
        if (ret.isOk() && cb) cb(names);
        return ret;
    }
    // Registers with the manager and, if that worked, records the request so it can be repeated to
    // a manager that replaces this one.
    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override {
        Return<bool> ret = notificationCall(detail::kRegisterForNotificationsTransaction, fqName, name, callback);
        // Two conditions, in this order: a failed Return has no value to convert, and an ok one
        // may still say false. A refused request is not remembered, or it would be repeated later
        // although it was never granted.
        if (ret.isOk() && static_cast<bool>(ret)) {
            ::android::hardware::details::rememberListener(this, fqName.c_str(), name.c_str(), callback);
        }
        return ret;
    }
    Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                            const sp<IServiceNotification>& callback) override {
        // Forgotten whatever the manager answers: a dead one is not asked again.
        ::android::hardware::details::forgetListener(fqName.c_str(), name.c_str(), callback);
        // The result is the manager's answer alone. It can be false or a failure even though the
        // local record is already gone.
        return notificationCall(detail::kUnregisterForNotificationsTransaction, fqName, name, callback);
    }
    // Sends the service object along with both names, so the implementation can compare it with
    // what is registered under them.
    Return<bool> tryUnregister(const hidl_string& fqName, const hidl_string& name, const sp<IBase>& service) override {
        return callForValue<bool>(
                this, IServiceManager::descriptor, detail::kTryUnregisterTransaction,
                [&](Parcel* d) {
                    status_t err = d->writeString(fqName);
                    if (err == OK) err = d->writeString(name);
                    return err == OK ? writeInterface(d, service.get()) : err;
                },
                readBool);
    }
    // Delivers in the same way as list, with readDebugEntries decoding the reply.
    Return<void> debugDump(debugDump_cb cb) override {
        hidl_vec<InstanceDebugInfo> entries;
        Return<void> ret = details::clientCall(this, IServiceManager::descriptor, detail::kDebugDumpTransaction, 0,
                                               details::noCallArgs,
                                               [&](const Parcel& r) { return readDebugEntries(r, &entries); });
        if (ret.isOk() && cb) cb(entries);
        return ret;
    }

  private:
    // Registering and unregistering carry identical arguments and both return a bool, so one body
    // serves the two and only the transaction code differs. A null callback is sent as a null
    // binder.
    Return<bool> notificationCall(uint32_t code, const hidl_string& fqName, const hidl_string& name,
                                  const sp<IServiceNotification>& callback) {
        return callForValue<bool>(
                this, IServiceManager::descriptor, code,
                [&](Parcel* d) {
                    status_t err = d->writeString(fqName);
                    if (err == OK) err = d->writeString(name);
                    return err == OK ? writeInterface(d, callback.get()) : err;
                },
                readBool);
    }
};

// Used on the side that announces registrations: readNotification wraps a listener from another
// process in this proxy.
class BpHwServiceNotification : public ManagerProxy<IServiceNotification> {
  public:
    explicit BpHwServiceNotification(const sp<IBinder>& binder) : ManagerProxy(binder, "IServiceNotification") {}

    // Being one-way, the call does not wait for the listener. An ok result says only that the
    // transaction was handed over, not that the listener ran or succeeded, which is why the reply
    // reader has nothing to read.
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
        return details::clientCall(
                this, IServiceNotification::descriptor, detail::kOnRegistrationTransaction, IBinder::FLAG_ONEWAY,
                [&](Parcel* d) {
                    status_t err = d->writeString(fqName);
                    if (err == OK) err = d->writeString(name);
                    return err == OK ? d->writeBool(preexisting) : err;
                },
                [](const Parcel&) -> status_t { return OK; });
    }
};

// ============================================================================
// Server side
// ============================================================================

// Writes the outcome of an implementation's call: its failure status, or an
// ok record followed by `writeResults`; then hands the reply over.
template <typename WriteResults>
status_t finishCall(const Status& status, Parcel* reply, const TransactCallback& cb, WriteResults&& writeResults) {
    // The status record goes first because the client decides from it whether results follow. An
    // implementation's failure therefore travels inside a normal reply: the record is written, the
    // results are skipped, the callback gets the reply and OK is returned. An error return from
    // here means instead that the reply itself could not be written.
    status_t err = ::android::hardware::writeToParcel(status, reply);
    if (err == OK && status.isOk()) err = writeResults(reply);
    if (err != OK) return err;
    // Reached only with a complete reply, since the callback may pass the parcel on at once. After
    // this point nothing more may be written to it.
    if (cb) cb(*reply);
    return OK;
}

// Turns a returned value or failure into a finishCall. T is named explicitly at the call sites,
// and `write` is a plain function pointer, so a writer must take its value by const reference, as
// writeBool and writeBase do.
template <typename T>
status_t finishValue(const Return<T>& ret, Parcel* reply, const TransactCallback& cb,
                     status_t (*write)(Parcel*, const T&)) {
    // The failure is handled before the conversion below, because a failed Return holds no value
    // to take out. The empty writer is never reached here, as finishCall skips results for a
    // status that is not ok.
    if (!ret.isOk()) return finishCall(ret.getStatus(), reply, cb, [](Parcel*) -> status_t { return OK; });
    const T value = ret;
    return finishCall(Status::ok(), reply, cb, [&](Parcel* r) { return write(r, value); });
}

status_t writeBool(Parcel* p, const bool& v) { return p->writeBool(v); }

// The result may be null, for instance when get finds nothing; it then goes out as a null binder
// with an ok status.
status_t writeBase(Parcel* p, const sp<IBase>& v) { return writeInterface(p, v.get()); }

status_t readNotification(const Parcel& p, sp<IServiceNotification>* out) {
    sp<IBinder> binder;
    // A null binder is passed through as a null callback with OK, which leaves the decision about
    // it to the implementation.
    if (status_t err = p.readNullableStrongBinder(&binder); err != OK) return err;
    *out = ::android::hardware::fromBinder<IServiceNotification, BpHwServiceNotification, BnHwBase>(binder);
    // A binder that does not implement the interface is refused, not passed on as null.
    if (binder != nullptr && *out == nullptr) return BAD_VALUE;
    return OK;
}

// The base stub of a manager-side interface, answering the codes it knows and
// handing every other to BnHwBase. Transactions may run concurrently.
template <typename I>
class ManagerStub : public BnHwBase {
  public:
    // Taking sp<I> rather than sp<IBase> is what makes the downcast in implFor valid: no other
    // type of object can be stored through this constructor.
    ManagerStub(const sp<I>& impl, const char* interfaceName) : BnHwBase(impl, kPackage, interfaceName) {}

    // Matches this interface's descriptor as well as whatever the base stub accepts. The id is
    // compared by content, since equal descriptors in different libraries can have different
    // addresses, and null is excluded first because std::string cannot be built from it.
    bool checkSubclass(const void* subclassID) const override {
        return BnHwBase::checkSubclass(subclassID) ||
               (subclassID != nullptr && std::string(static_cast<const char*>(subclassID)) == I::descriptor);
    }

  protected:
    // The implementation, or null; the token must match.
    sp<I> implFor(const Parcel& data) {
        // This also moves the read position past the token, so it must run exactly once and before
        // any argument is read.
        if (!data.enforceInterface(I::descriptor)) return nullptr;
        return sp<I>(static_cast<I*>(getImpl().get()));
    }
};

class BnHwServiceManager : public ManagerStub<IServiceManager> {
  public:
    explicit BnHwServiceManager(const sp<IServiceManager>& impl) : ManagerStub(impl, "IServiceManager") {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback cb) override {
        // Codes outside the manager's own range belong to the base interface. They have to leave
        // before implFor, which would consume the token that the base stub still needs to check.
        if (code < detail::kGetTransaction || code > detail::kTryUnregisterTransaction) {
            return BnHwBase::onTransact(code, data, reply, flags, std::move(cb));
        }
        sp<IServiceManager> impl = implFor(data);
        // Covers both causes of a null result, a request with another interface's token and a stub
        // without an implementation; neither gets a reply parcel.
        if (impl == nullptr) return BAD_TYPE;
        hidl_string fqName, name;
        switch (code) {
            // Arguments are read in full before the implementation is called, here and in the
            // other cases, so a truncated request has no effect on the manager.
            case detail::kGetTransaction: {
                if (status_t err = readTwo(data, &fqName, &name); err != OK) return err;
                return finishValue<sp<IBase>>(impl->get(fqName, name), reply, cb, writeBase);
            }
            // Reads a single string, so fqName stays empty in this case. A null binder is let
            // through and leads to a null service, which the implementation has to deal with.
            case detail::kAddTransaction: {
                sp<IBinder> binder;
                if (status_t err = data.readString(&name); err != OK) return err;
                if (status_t err = data.readNullableStrongBinder(&binder); err != OK) return err;
                sp<IBase> service = ::android::hardware::fromBinder<IBase, BpHwBase, BnHwBase>(binder);
                return finishValue<bool>(impl->add(name, service), reply, cb, writeBool);
            }
            // These three hand their results to a callback instead of returning them, so they
            // share a path that captures the result first.
            case detail::kListTransaction:
            case detail::kDebugDumpTransaction:
            case detail::kListByInterfaceTransaction: return serveList(*impl, code, data, reply, cb);
            case detail::kTryUnregisterTransaction: {
                sp<IBinder> binder;
                if (status_t err = readTwo(data, &fqName, &name); err != OK) return err;
                if (status_t err = data.readNullableStrongBinder(&binder); err != OK) return err;
                sp<IBase> service = ::android::hardware::fromBinder<IBase, BpHwBase, BnHwBase>(binder);
                return finishValue<bool>(impl->tryUnregister(fqName, name, service), reply, cb, writeBool);
            }
            // Takes the two notification calls, whose arguments are identical. Within the accepted
            // range, a code that has no case of its own and is not the register code is treated as
            // an unregister request, so a new transaction needs its own case above.
            default: {
                sp<IServiceNotification> callback;
                if (status_t err = readTwo(data, &fqName, &name); err != OK) return err;
                if (status_t err = readNotification(data, &callback); err != OK) return err;
                return finishValue<bool>(code == detail::kRegisterForNotificationsTransaction
                                                 ? impl->registerForNotifications(fqName, name, callback)
                                                 : impl->unregisterForNotifications(fqName, name, callback),
                                         reply, cb, writeBool);
            }
        }
    }

  private:
    // Stops at the first failure and leaves `b` untouched then; the callers return the error
    // without using either string.
    static status_t readTwo(const Parcel& data, hidl_string* a, hidl_string* b) {
        status_t err = data.readString(a);
        return err == OK ? data.readString(b) : err;
    }

    // Runs one of the three listing methods and encodes whatever it passed to its callback.
    static status_t serveList(IServiceManager& impl, uint32_t code, const Parcel& data, Parcel* reply,
                              const TransactCallback& cb) {
        hidl_vec<hidl_string> names;
        hidl_vec<IServiceManager::InstanceDebugInfo> entries;
        Return<void> ret = Void();
        if (code == detail::kListTransaction) {
            // Copies the list, because the vector belongs to the implementation and is only
            // certain to be valid during the callback, while the reply is written afterwards.
            ret = impl.list([&](const hidl_vec<hidl_string>& v) { names = v; });
        } else if (code == detail::kListByInterfaceTransaction) {
            hidl_string fqName;
            // A request that cannot be read returns here, before the implementation runs and
            // before anything is written to the reply.
            if (status_t err = data.readString(&fqName); err != OK) return err;
            ret = impl.listByInterface(fqName, [&](const hidl_vec<hidl_string>& v) { names = v; });
        } else {
            ret = impl.debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& v) { entries = v; });
        }
        const Status status = ret.isOk() ? Status::ok() : ret.getStatus();
        // The code selects the encoding, since only one of the two locals was filled. If an
        // implementation reports ok without invoking its callback, the client receives a count of
        // 0 rather than an error.
        return finishCall(status, reply, cb, [&](Parcel* r) {
            return code == detail::kDebugDumpTransaction ? writeDebugEntries(r, entries)
                                                         : details::writeStringList(r, names);
        });
    }
};

// Lives in the process that listens; the manager's announcements arrive here and are passed to the
// listener object.
class BnHwServiceNotification : public ManagerStub<IServiceNotification> {
  public:
    explicit BnHwServiceNotification(const sp<IServiceNotification>& impl)
        : ManagerStub(impl, "IServiceNotification") {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback cb) override {
        // One code is this interface's own, so a comparison replaces the range check of the
        // manager stub.
        if (code != detail::kOnRegistrationTransaction) {
            return BnHwBase::onTransact(code, data, reply, flags, std::move(cb));
        }
        sp<IServiceNotification> impl = implFor(data);
        if (impl == nullptr) return BAD_TYPE;
        hidl_string fqName, name;
        bool preexisting = false;
        // Mirrors the write order in BpHwServiceNotification::onRegistration. The listener is
        // called only when all three values were read.
        status_t err = data.readString(&fqName);
        if (err == OK) err = data.readString(&name);
        if (err == OK) err = data.readBool(&preexisting);
        if (err != OK) return err;
        Return<void> ret = impl->onRegistration(fqName, name, preexisting);
        // A status record is produced although the client does not wait for one; finishCall copes
        // with an absent callback, so one-way calls need no separate path.
        return finishCall(ret.isOk() ? Status::ok() : ret.getStatus(), reply, cb,
                          [](Parcel*) -> status_t { return OK; });
    }
};

// ============================================================================
// Load-time registration
// ============================================================================

// The runtime hands a stub constructor the object as it knows it, an IBase
// pointer; both interfaces derive from IBase alone, so it is theirs too.
template <typename I, typename Stub>
sp<IBinder> makeStub(void* object) {
    // The cast goes through IBase because a void pointer must be converted back to the type it
    // came from; only the second step may adjust it to I. Going straight from void* to I* would
    // skip that adjustment.
    return new Stub(sp<I>(static_cast<I*>(static_cast<IBase*>(object))));
}

// Runs when the library is loaded, so the constructors are known before an object of either
// interface is first sent. Without an entry here, writeInterface would find no binder for a local
// listener and registerForNotifications would fail with BAD_VALUE.
__attribute__((constructor)) void registerManagerStubs() {
    ::android::hardware::details::getBnConstructorMap().set(
            std::string(IServiceManager::descriptor),
            std::function<sp<IBinder>(void*)>(makeStub<IServiceManager, BnHwServiceManager>));
    ::android::hardware::details::getBnConstructorMap().set(
            std::string(IServiceNotification::descriptor),
            std::function<sp<IBinder>(void*)>(makeStub<IServiceNotification, BnHwServiceNotification>));
}

}  // namespace

// This and the other identity methods are the defaults a local implementation inherits.
// ManagerProxy overrides them to ask the remote object instead, so a proxy reports what the other
// process says.
Return<void> IServiceManager::interfaceChain(interfaceChain_cb cb) { return chainOf<IServiceManager>(cb); }
Return<void> IServiceManager::interfaceDescriptor(interfaceDescriptor_cb cb) {
    if (cb) cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceManager::getHashChain(getHashChain_cb cb) { return hashChainOf<IServiceManager>(cb); }
// The proxy type is supplied for a parent that lives in another process: the cast then has to
// produce a new BpHwServiceManager around its binder, as the parent's own proxy does not implement
// this interface.
Return<sp<IServiceManager>> IServiceManager::castFrom(const sp<IBase>& parent, bool emitError) {
    return details::castInterface<IServiceManager, IBase, BpHwServiceManager>(parent, descriptor, emitError);
}

Return<void> IServiceNotification::interfaceChain(interfaceChain_cb cb) { return chainOf<IServiceNotification>(cb); }
Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb cb) {
    if (cb) cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceNotification::getHashChain(getHashChain_cb cb) { return hashChainOf<IServiceNotification>(cb); }
// Works like the manager's cast, with the listener's proxy type.
Return<sp<IServiceNotification>> IServiceNotification::castFrom(const sp<IBase>& parent, bool emitError) {
    return details::castInterface<IServiceNotification, IBase, BpHwServiceNotification>(parent, descriptor, emitError);
}

namespace detail {

// BnHwBase is named as the stub type because both manager stubs derive from it and it holds the
// implementation, so a manager living in this process can be reached through its stub without a
// proxy.
sp<IServiceManager> serviceManagerFromBinder(const sp<IBinder>& binder) {
    return ::android::hardware::fromBinder<IServiceManager, BpHwServiceManager, BnHwBase>(binder);
}

}  // namespace detail
}  // namespace android::hidl::manager::V1_0
