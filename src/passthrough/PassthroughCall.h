#pragma once

// The shapes every passthrough member is written with: one for the value and
// no-value members, one for the callback forms, one for connect/disconnect and
// one for the sub-service getters. Each shape frames the call on `impl` in a
// trace section and folds the wrapper's own call status into the result.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hidl/Status.h>
#include <log/log.h>
#include <utils/StrongPointer.h>

#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "../interface/Identity.h"

namespace vendor::tavro::hardware::camera::camResource::V1_6::detail {

constexpr const char kCannotWrapMessage[] = "Cannot wrap passthrough interface.";

inline ::android::hardware::Status cannotWrapStatus() {
    return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED,
                                                          kCannotWrapMessage);
}

// The wrapper's own failure wins: `*result` becomes a Return carrying the
// call status (code, error and message) and the default value (false, 0 or a
// null handle), and the implementation's Return is dropped as an unread
// result is. Otherwise `*result` stays the implementation's Return, with its
// status and value untouched. Every shape keeps its result in one local that
// it returns by name, so the implementation builds its Return straight in
// the caller's slot and the ok path moves nothing at all.
template <typename R>
[[gnu::noinline]] void replaceByCallStatus(const ::android::hardware::Status& callStatus, R* result) {
    R implResult = std::move(*result);
    *result = R(callStatus);
}
// Inline, so that where the call status is a constant ok nothing is left.
template <typename R>
[[gnu::always_inline]] inline void fold(const ::android::hardware::Status& callStatus, R* result) {
    if (!callStatus.isOk()) replaceByCallStatus(callStatus, result);
}

// True for a good result, which then gets the platform's value check. A
// failed result is left as it is: the check would end the process, although a
// failed call is an ordinary outcome that the caller is owed unchanged.
// isOkUnchecked leaves the result unchecked for the caller to look at.
template <typename R>
bool retrieveValue(const R& result) {
    if constexpr (std::is_same_v<R, ::android::hardware::Return<void>>) {
        return result.isOkUnchecked();
    } else {
        if (!result.isOkUnchecked()) return false;
        result.onValueRetrieval();
        return true;
    }
}

// Everything after the trace begin: call, value check, trace end, fold.
template <typename Impl, typename Method, typename... Args>
auto callAndEnd(Impl& impl, Method method, Args&&... args) {
    using R = std::invoke_result_t<Method, Impl&, Args&&...>;
    R result = (impl.*method)(std::forward<Args>(args)...);
    retrieveValue(result);
    halTraceEnd();
    // The call status of these shapes is ok from start to end: nothing
    // between the start of the call and here can fail on the wrapper's side.
    // Made here rather than before the call, the compiler sees that it is ok
    // and the fold leaves no code behind.
    const ::android::hardware::Status callStatus = ::android::hardware::Status::ok();
    fold(callStatus, &result);
    return result;
}

// How `forward` hands an argument to its out-of-line traced branch: a scalar
// by value (a reference would make the untraced branch keep it in memory),
// anything else by reference, uncopied.
template <typename A>
using PassOn = std::conditional_t<std::is_scalar_v<std::remove_reference_t<A>>, std::remove_cvref_t<A>, A&&>;

// The traced branch of `forward`, out of line: it begins the section and
// goes on as the untraced branch does.
template <typename Impl, typename Method, typename... P>
[[gnu::noinline]] auto beginAndCall(const char* traceName, Impl& impl, Method method, P... args) {
    atrace_begin_body(traceName);
    return callAndEnd(impl, method, std::forward<P>(args)...);
}

// Value and no-value members: the caller's arguments go on unchanged. The
// begin is halTraceBegin split on its one reading of the mask: with the tag
// off the wrapper saves nothing across a begin call and hands the caller's
// arguments to the implementation as they came, which is most of the
// difference to calling the implementation directly.
template <typename Impl, typename Method, typename... Args>
auto forward(const char* traceName, Impl& impl, Method method, Args&&... args) {
    if ((atrace_get_enabled_tags() & kHalTraceTag) != 0) [[unlikely]] {
        return beginAndCall<Impl, Method, PassOn<Args>...>(traceName, impl, method, std::forward<Args>(args)...);
    }
    return callAndEnd(impl, method, std::forward<Args>(args)...);
}

// "IHwCameraResourceService::jpegencode" of the section name
// "HIDL::IHwCameraResourceService::jpegencode::passthrough".
inline std::string methodOf(const char* traceName) {
    std::string_view name(traceName);
    constexpr std::string_view kPrefix = "HIDL::";
    constexpr std::string_view kSuffix = "::passthrough";
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
    return std::string(name);
}

// A result callback runs exactly once before its method returns. An
// implementation that returns ok without calling it fails the call with the
// status the binder roads give for it, EX_ILLEGAL_STATE; one that calls it
// again has that call ignored, as a stub ignores it. Each says so in one log
// line, out of line: the ok path pays for neither.
[[gnu::noinline, gnu::cold]] inline ::android::hardware::Status callbackNotCalled(const char* traceName) {
    const std::string method = methodOf(traceName);
    __android_log_print(ANDROID_LOG_ERROR, "HidlCall",
                        "%s of %s in pid %d returned without calling its result callback: the call fails with "
                        "EX_ILLEGAL_STATE",
                        method.c_str(), IHwCameraResourceService::descriptor, static_cast<int>(getpid()));
    return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_ILLEGAL_STATE,
                                                          method + " returned without calling its result callback");
}
[[gnu::noinline, gnu::cold]] inline void callbackCalledAgain(const char* traceName) {
    __android_log_print(ANDROID_LOG_ERROR, "HidlCall",
                        "%s of %s in pid %d called its result callback more than once: the later results are ignored",
                        methodOf(traceName).c_str(), IHwCameraResourceService::descriptor, static_cast<int>(getpid()));
}

// Callback forms. The implementation gets a forwarding callback that ends the
// section and hands the results on by reference, so the caller's callback sees
// the very objects the implementation passed (scalars are copied by the
// callback's by-value signature). It refers to `callerCb`, which lives only as
// long as this call: the implementation calls it, if at all, before it returns.
// Only its first call goes on (callbackCalledAgain); an implementation that
// returns ok without calling it fails the call (callbackNotCalled), one whose
// Return failed keeps that failure. Either way the section is ended.
// An empty caller callback is skipped, as everywhere in this library: calling
// it would throw out of the library. The section is ended all the same.
template <typename Impl, typename Method, typename Callback, typename... Args>
::android::hardware::Return<void> forwardCallback(const char* traceName, Impl& impl, Method method,
                                                  const Callback& callerCb, Args&&... args) {
    halTraceBegin(traceName);
    // One pointer for the forwarding callback to hold, which keeps it within
    // std::function's own room: a call allocates nothing for it.
    struct Forwarding {
        const Callback& callerCb;
        const char* traceName;
        int calls;
    } forwarding{callerCb, traceName, 0};
    ::android::hardware::Return<void> result =
            (impl.*method)(std::forward<Args>(args)..., Callback([f = &forwarding](auto&&... results) {
                               if (++f->calls > 1) [[unlikely]] {
                                   if (f->calls == 2) callbackCalledAgain(f->traceName);
                                   return;
                               }
                               halTraceEnd();
                               if (f->callerCb) f->callerCb(std::forward<decltype(results)>(results)...);
                           }));
    if (forwarding.calls == 0) [[unlikely]] {
        halTraceEnd();
        if (result.isOkUnchecked()) result = callbackNotCalled(traceName);
        return result;
    }
    const ::android::hardware::Status callStatus = ::android::hardware::Status::ok();  // as in callAndEnd
    fold(callStatus, &result);
    return result;
}

// connect/disconnect: a null client goes on as null, a remote one as itself,
// an in-process one inside its own passthrough wrapper. When no wrapper can be
// made the implementation is not called; the section is still ended.
template <typename Impl, typename Method>
auto forwardWithClient(const char* traceName, Impl& impl, Method method,
                       const ::android::sp<::android::hidl::base::V1_0::IBase>& client, int32_t clientType) {
    using IBase = ::android::hidl::base::V1_0::IBase;
    using R = std::invoke_result_t<Method, Impl&, const ::android::sp<IBase>&, int32_t>;
    halTraceBegin(traceName);
    ::android::sp<IBase> prepared;
    if (client != nullptr) {
        prepared = client->isRemote() ? client : ::android::hardware::details::wrapPassthrough<IBase>(client);
        if (prepared == nullptr) {
            halTraceEnd();
            return R(cannotWrapStatus());
        }
    }
    return callAndEnd(impl, method, prepared, clientType);
}

template <typename R>
struct HandleOf;
template <typename T>
struct HandleOf<::android::hardware::Return<::android::sp<T>>> {
    using type = T;
};

// Sub-service getters. The handle goes back as it is when null or remote, else
// inside the sub-service's own passthrough wrapper (asked anew on every call:
// nothing is cached). A success carries a fresh ok status, never the
// implementation's status object. A failed implementation result goes back
// as it is (with no handle): replacing its status by a fresh ok one would
// report the failure as a success.
template <typename Impl, typename Method>
auto forwardGetter(const char* traceName, Impl& impl, Method method) {
    using R = std::invoke_result_t<Method, Impl&>;
    using Service = typename HandleOf<R>::type;
    halTraceBegin(traceName);
    ::android::hardware::Status callStatus = ::android::hardware::Status::ok();
    R result = (impl.*method)();
    if (!retrieveValue(result)) {
        halTraceEnd();
        fold(callStatus, &result);
        return result;
    }
    ::android::sp<Service> returned = result;
    ::android::sp<Service> giveBack;
    if (returned != nullptr) {
        if (returned->isRemote()) {
            giveBack = returned;
        } else {
            giveBack = ::android::hardware::details::wrapPassthrough<Service>(returned);
            if (giveBack == nullptr) callStatus = cannotWrapStatus();
        }
    }
    // Drop our reference to the implementation's object now: once wrapped, it
    // lives as long as its wrapper does.
    returned = giveBack;
    result = R(giveBack);
    halTraceEnd();
    fold(callStatus, &result);
    return result;
}

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6::detail
