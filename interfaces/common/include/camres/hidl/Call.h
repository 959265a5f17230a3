#pragma once

// The two halves of one interface method call, written once for every method:
//
//   using IsSupported = Call<1, &IFoo::isSupported, "IFoo::isSupported">;  // one table row
//   Return<bool> BpHwFoo::_hidl_isSupported(IInterface* self, HidlInstrumentor*, int32_t f) {
//       return IsSupported::client(self, f);
//   }
//   status_t BnHwFoo::_hidl_isSupported(BnHwBase* self, const Parcel& d, Parcel* r, TransactCallback cb) {
//       return IsSupported::server(self, d, r, std::move(cb));
//   }
//
// Wire layout of a call (values encoded as in Marshal.h):
//   request  interface token of the class that declares the method (its
//            `descriptor`, read on every call), then the arguments in order
//   reply    status record (writeToParcel), then, only when it is ok, the
//            results in order: the value of a Return<T>, nothing for
//            Return<void>, or the arguments of the result callback
//
// Trace sections under the HAL tag: "HIDL::<name>::client" around the whole
// client call, "HIDL::<name>::server" around the implementation call and the
// writing of the reply (not around a refused request, nor the callback).
//
// Thread rule: no state and no lock; any number of calls may run at once.
// Lifetime rule: everything a call makes is local to it, except the handles
// it returns, which carry their own strong references.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <camres/hidl/Marshal.h>
#include <cutils/trace.h>
#include <hidl/ClientCall.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ResultCallback.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace camres::hidl {

// A method's name for its trace sections, "<interface>::<method>", given as
// a string literal template argument.
template <size_t N>
struct MethodName {
    constexpr MethodName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
        for (size_t i = 0; i < N; ++i) text[i] = name[i];
    }
    char text[N] = {};
};

namespace detail {

// "HIDL::" + name + suffix, NUL-terminated, made at compile time so that no
// string is built (or destroyed at exit) for a call.
template <size_t N, size_t K>
constexpr std::array<char, 6 + (N - 1) + K> sectionName(const char (&name)[N], const char (&suffix)[K]) {
    std::array<char, 6 + (N - 1) + K> out{};
    size_t at = 0;
    for (char c : {'H', 'I', 'D', 'L', ':', ':'}) out[at++] = c;
    for (size_t i = 0; i + 1 < N; ++i) out[at++] = name[i];
    for (size_t i = 0; i < K; ++i) out[at++] = suffix[i];
    return out;
}

// One trace section under the HAL tag. Begin and end each test the tag at
// their own moment, so a section may end unbegun or begin unended when the
// tag changes in between; trace readers tolerate both.
class TraceSection {
  public:
    explicit TraceSection(const char* name) {
        if ((atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) atrace_begin_body(name);
    }
    ~TraceSection() { end(); }
    TraceSection(const TraceSection&) = delete;
    TraceSection& operator=(const TraceSection&) = delete;

    // Ends the section now; later calls and the destructor do nothing.
    void end() {
        if (ended) return;
        ended = true;
        if ((atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) atrace_end_body();
    }

  private:
    bool ended = false;
};

template <typename T>
struct CallbackTraits {
    static constexpr bool kIsCallback = false;
};
template <typename... R>
struct CallbackTraits<std::function<void(R...)>> {
    static constexpr bool kIsCallback = true;
    using Results = std::tuple<std::decay_t<R>...>;
};

template <typename Tuple, size_t... I>
auto decayedPrefix(std::index_sequence<I...>) -> std::tuple<std::decay_t<std::tuple_element_t<I, Tuple>>...>;

// What a call needs to know about a method, taken from its member pointer:
// the declaring interface, the argument types (without a trailing result
// callback) and the result types.
template <typename M>
struct MethodTraits;

template <typename C, typename R, typename... A>
struct MethodTraits<::android::hardware::Return<R> (C::*)(A...)> {
    using Class = C;
    using ReturnValue = R;
    using Params = std::tuple<A...>;
    using LastParam =
            std::decay_t<std::tuple_element_t<sizeof...(A) == 0 ? 0 : sizeof...(A) - 1, std::tuple<A..., void>>>;
    static constexpr bool kHasCallback = sizeof...(A) > 0 && CallbackTraits<LastParam>::kIsCallback;
    static constexpr size_t kArgCount = sizeof...(A) - (kHasCallback ? 1 : 0);
    using Args = decltype(decayedPrefix<Params>(std::make_index_sequence<kArgCount>()));

    template <bool kCb, typename V>
    struct ResultsOf;
    template <typename V>
    struct ResultsOf<false, V> {
        using Type = std::conditional_t<std::is_void_v<V>, std::tuple<>, std::tuple<V>>;
    };
    template <typename V>
    struct ResultsOf<true, V> {
        using Type = typename CallbackTraits<LastParam>::Results;
    };
    using Results = typename ResultsOf<kHasCallback, R>::Type;
};

template <typename Tuple, size_t... I>
auto prefixRefs(const Tuple& t, std::index_sequence<I...>) {
    return std::forward_as_tuple(std::get<I>(t)...);
}

// Server reply for an implementation call that itself failed (for example an
// implementation that relays to a dead remote object): the client gets that
// status instead of this process ending on reading a failed value.
inline ::android::status_t replyWithStatus(const ::android::hardware::Status& status,
                                           ::android::hardware::Parcel* reply,
                                           const ::android::hardware::IBinder::TransactCallback& cb,
                                           TraceSection& trace) {
    ::android::status_t err = ::android::hardware::writeToParcel(status, reply);
    trace.end();
    if (err != ::android::OK) return err;
    if (cb) cb(*reply);
    return ::android::OK;
}

}  // namespace detail

// One method with transaction code kCode; kMethod is its member pointer on
// the interface class that introduced it, whose descriptor is the token;
// kName names its trace sections.
template <uint32_t kCode, auto kMethod, MethodName kName>
struct Call {
    using Traits = detail::MethodTraits<decltype(kMethod)>;
    using Interface = typename Traits::Class;
    using R = typename Traits::ReturnValue;
    static constexpr uint32_t kTransactionCode = kCode;
    static constexpr auto kClientSection = detail::sectionName(kName.text, "::client");
    static constexpr auto kServerSection = detail::sectionName(kName.text, "::server");

    // Performs the call on IInterface::asBinder(self) with the method's own
    // arguments (the result callback last, where it has one). Every failure
    // is folded into the Return: a non-OK status_t from the parcel, the
    // transaction or a malformed reply becomes Status::setFromStatusT of it,
    // an exception in the reply's status record comes back as read; the
    // value is then default and the callback is not called. On success the
    // callback, if set, runs once before returning.
    template <typename... P>
    static ::android::hardware::Return<R> client(::android::hardware::IInterface* self, const P&... params) {
        static_assert(sizeof...(P) == std::tuple_size_v<typename Traits::Params>, "argument count");
        detail::TraceSection trace(kClientSection.data());
        auto all = std::forward_as_tuple(params...);
        if constexpr (Traits::kHasCallback) {
            constexpr size_t n = sizeof...(P) - 1;
            return call(self, detail::prefixRefs(all, std::make_index_sequence<n>()), std::get<n>(all));
        } else {
            return call(self, all, nullptr);
        }
    }

    // Serves the call on a stub of the declaring version or of any later one:
    //  - a token other than the declaring interface's descriptor: BAD_TYPE;
    //  - an argument that cannot be read: the parcel's error;
    //  both with the reply untouched and no implementation call.
    // Otherwise calls the implementation that BnHwBase holds, writes an ok
    // status record and the results, and calls `cb` once with the reply. An
    // implementation whose Return failed gets that status record written
    // instead (then `cb` as well), as does one that returned ok without
    // calling its result callback, with resultCallbackNotCalled()
    // (hidl/ResultCallback.h); a second call of the result callback is
    // ignored. Both faults are logged. A stub without an implementation gets
    // UNEXPECTED_NULL. A failed write returns its status, and `cb` is not
    // called.
    static ::android::status_t server(::android::hidl::base::V1_0::BnHwBase* self,
                                      const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply,
                                      ::android::hardware::IBinder::TransactCallback cb) {
        if (!data.enforceInterface(Interface::descriptor)) return ::android::BAD_TYPE;
        // The arguments may point into `data` (readLentValues), which outlives
        // this call; a copy the implementation keeps owns its bytes.
        typename Traits::Args args;
        ::android::status_t err = readLentValues(data, &args);
        if (err != ::android::OK) return err;

        // Held for the whole call, so that the implementation outlives it even
        // if the stub is released meanwhile. The static_cast is valid because
        // only stubs of the declaring version or later ones, whose
        // implementations derive from Interface, dispatch here.
        ::android::sp<::android::hidl::base::V1_0::IBase> base = self->getImpl();
        // As in the base stub's own handlers: the stub stands for nothing.
        if (base == nullptr) return ::android::UNEXPECTED_NULL;
        Interface* impl = static_cast<Interface*>(base.get());

        detail::TraceSection trace(kServerSection.data());
        if constexpr (Traits::kHasCallback) {
            return serveWithCallback(impl, args, reply, cb, trace);
        } else {
            ::android::hardware::Return<R> ret = std::apply([&](auto&... a) { return (impl->*kMethod)(a...); }, args);
            if (!ret.isOk()) return detail::replyWithStatus(ret.getStatus(), reply, cb, trace);
            err = ::android::hardware::writeToParcel(::android::hardware::Status::ok(), reply);
            if constexpr (!std::is_void_v<R>) {
                // Kept until after the callback: a handle written as a binder
                // stays alive while the reply is handed over.
                R value = ret;
                if (err == ::android::OK) err = writeValue(*reply, value);
                trace.end();
                if (err == ::android::OK && cb) cb(*reply);
                return err;
            } else {
                trace.end();
                if (err == ::android::OK && cb) cb(*reply);
                return err;
            }
        }
    }

  private:
    template <typename ArgRefs, typename Callback>
    static ::android::hardware::Return<R> call(::android::hardware::IInterface* self, const ArgRefs& args,
                                               const Callback& resultCallback) {
        typename Traits::Results results;
        ::android::hardware::Return<void> ret = ::android::hardware::details::clientCall(
                self, Interface::descriptor, kCode, 0 /* two-way */,
                [&](::android::hardware::Parcel* data) {
                    return std::apply([&](const auto&... a) { return writeValues(*data, a...); }, args);
                },
                [&](const ::android::hardware::Parcel& reply) { return readValues(reply, &results); });
        if (!ret.isOk()) return ret.getStatus();
        if constexpr (Traits::kHasCallback) {
            if (resultCallback) std::apply(resultCallback, results);
            return ::android::hardware::Void();
        } else if constexpr (std::is_void_v<R>) {
            return ::android::hardware::Void();
        } else {
            return ::android::hardware::Return<R>(std::move(std::get<0>(results)));
        }
    }

    static ::android::status_t serveWithCallback(Interface* impl, typename Traits::Args& args,
                                                 ::android::hardware::Parcel* reply,
                                                 const ::android::hardware::IBinder::TransactCallback& cb,
                                                 detail::TraceSection& trace) {
        int calls = 0;
        ::android::status_t err = ::android::OK;
        typename Traits::LastParam resultCallback = [&](const auto&... results) {
            // A second call would append a second set of results.
            if (++calls > 1) {
                if (calls == 2)
                    ::android::hardware::details::logResultCallbackCalledAgain(kName.text, Interface::descriptor);
                return;
            }
            err = ::android::hardware::writeToParcel(::android::hardware::Status::ok(), reply);
            if (err == ::android::OK) err = writeValues(*reply, results...);
        };
        ::android::hardware::Return<void> ret =
                std::apply([&](auto&... a) { return (impl->*kMethod)(a..., resultCallback); }, args);
        const bool ok = ret.isOk();
        if (calls == 0) {
            if (!ok) return detail::replyWithStatus(ret.getStatus(), reply, cb, trace);
            return detail::replyWithStatus(
                    ::android::hardware::details::resultCallbackNotCalled(kName.text, Interface::descriptor), reply, cb,
                    trace);
        }
        trace.end();
        if (err == ::android::OK && cb) cb(*reply);
        return err;
    }
};

}  // namespace camres::hidl
