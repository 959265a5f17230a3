#pragma once

// gMock actions for interface methods. Their results are Return<T>, which is
// move-only, so gMock's own Return() does not fit them; these build a fresh
// result each time they run, so they suit WillOnce and WillRepeatedly alike.
//
//   ReturnValue(v)       Return<T>(v): a good status and the value v
//   ReturnStatus(s)      the failed call s (a Status, or a status_t that
//                        becomes a transport failure, e.g. DEAD_OBJECT)
//   CallbackWith(a...)   for a method with a result callback: calls it once
//                        with a... and returns a good status
//   CallbackNever()      for a method with a result callback: returns a good
//                        status without calling it, as a broken service would

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>
#include <hidl/Status.h>
#include <utils/Errors.h>

namespace camres::testing {

namespace detail {

template <typename T>
struct IsReturn : std::false_type {};
template <typename T>
struct IsReturn<::android::hardware::Return<T>> : std::true_type {};

template <typename Value>
class ReturnValueAction {
  public:
    explicit ReturnValueAction(Value v) : value(std::move(v)) {}
    template <typename Result, typename ArgumentTuple>
    Result Perform(const ArgumentTuple&) const {
        static_assert(IsReturn<Result>::value, "ReturnValue is for methods whose result is a Return<T>");
        static_assert(!std::is_same_v<Result, ::android::hardware::Return<void>>,
                      "ReturnValue needs a method with a value; a Return<void> method takes CallbackWith, "
                      "CallbackNever or ReturnStatus");
        return Result(value);
    }

  private:
    Value value;
};

class ReturnStatusAction {
  public:
    explicit ReturnStatusAction(::android::hardware::Status s) : status(std::move(s)) {}
    template <typename Result, typename ArgumentTuple>
    Result Perform(const ArgumentTuple&) const {
        static_assert(IsReturn<Result>::value, "ReturnStatus is for methods whose result is a Return<T>");
        return Result(status);
    }

  private:
    ::android::hardware::Status status;
};

template <typename... Values>
class CallbackAction {
  public:
    explicit CallbackAction(Values... v) : values(std::move(v)...) {}
    template <typename Result, typename ArgumentTuple>
    Result Perform(const ArgumentTuple& args) const {
        static_assert(std::is_same_v<Result, ::android::hardware::Return<void>>,
                      "CallbackWith is for methods that give their results through a callback");
        constexpr size_t n = std::tuple_size_v<ArgumentTuple>;
        static_assert(n > 0, "CallbackWith needs a method whose last parameter is its result callback");
        const auto& callback = std::get<n - 1>(args);
        // The platform passes a callback always; a client calling the
        // implementation directly may not.
        if (callback) std::apply([&](const auto&... v) { callback(v...); }, values);
        return ::android::hardware::Void();
    }

  private:
    std::tuple<Values...> values;
};

class CallbackNeverAction {
  public:
    template <typename Result, typename ArgumentTuple>
    Result Perform(const ArgumentTuple&) const {
        static_assert(std::is_same_v<Result, ::android::hardware::Return<void>>,
                      "CallbackNever is for methods that give their results through a callback");
        return ::android::hardware::Void();
    }
};

}  // namespace detail

template <typename Value>
::testing::PolymorphicAction<detail::ReturnValueAction<std::decay_t<Value>>> ReturnValue(Value&& value) {
    return ::testing::MakePolymorphicAction(detail::ReturnValueAction<std::decay_t<Value>>(std::forward<Value>(value)));
}

inline ::testing::PolymorphicAction<detail::ReturnStatusAction> ReturnStatus(::android::hardware::Status status) {
    return ::testing::MakePolymorphicAction(detail::ReturnStatusAction(std::move(status)));
}

// A transport failure with this status_t (DEAD_OBJECT, FAILED_TRANSACTION, ...).
inline ::testing::PolymorphicAction<detail::ReturnStatusAction> ReturnStatus(::android::status_t error) {
    return ReturnStatus(::android::hardware::Status::fromStatusT(error));
}

template <typename... Values>
::testing::PolymorphicAction<detail::CallbackAction<std::decay_t<Values>...>> CallbackWith(Values&&... values) {
    return ::testing::MakePolymorphicAction(
            detail::CallbackAction<std::decay_t<Values>...>(std::forward<Values>(values)...));
}

inline ::testing::PolymorphicAction<detail::CallbackNeverAction> CallbackNever() {
    return ::testing::MakePolymorphicAction(detail::CallbackNeverAction());
}

}  // namespace camres::testing
