#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include <type_traits>

#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android::hardware {

// Outcome of one interface call: an exception code, a transport error and a
// message. Status::ok() has all three empty. Value type; any thread.
class Status final {
  public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        // Failures of the transport itself (dead peer, bad reply, ...); the
        // status_t that caused it is in transactionError().
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok() { return Status(); }
    static Status fromExceptionCode(int32_t exceptionCode) {
        return Status(exceptionCode, OK, std::string());
    }
    static Status fromExceptionCode(int32_t exceptionCode, const std::string& message) {
        return Status(exceptionCode, OK, message);
    }
    // OK becomes Status::ok(); any other code an EX_TRANSACTION_FAILED carrying it.
    static Status fromStatusT(status_t status) {
        Status s;
        s.setFromStatusT(status);
        return s;
    }

    Status() = default;
    Status(const Status&) = default;
    Status(Status&&) = default;
    Status& operator=(const Status&) = default;
    Status& operator=(Status&&) = default;

    void setException(int32_t ex, const std::string& message) {
        mException = ex;
        mErrorCode = OK;
        mMessage = message;
    }
    void setFromStatusT(status_t status) {
        mException = (status == OK) ? EX_NONE : EX_TRANSACTION_FAILED;
        mErrorCode = status;
        mMessage.clear();
    }

    int32_t exceptionCode() const { return mException; }
    const std::string& exceptionMessage() const { return mMessage; }
    status_t transactionError() const { return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK; }
    bool isOk() const { return mException == EX_NONE; }

    // "No error", or e.g. "Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT: ...'".
    std::string description() const;

  private:
    Status(int32_t exception, status_t error, const std::string& message)
        : mException(exception), mErrorCode(error), mMessage(message) {}

    int32_t mException = EX_NONE;
    status_t mErrorCode = OK;
    std::string mMessage;
};

std::ostream& operator<<(std::ostream& stream, const Status& s);
std::string toString(const Status& s);

template <typename T>
class Return;

namespace details {

template <typename T>
struct IsStrongPointer : std::false_type {};
template <typename T>
struct IsStrongPointer<sp<T>> : std::true_type {};


// The status part of every Return<>. A failed status that is destroyed
// without anyone having looked at it (isOk(), description(), ...) logs one
// line to stderr; the process goes on.
class [[nodiscard]] return_status {
  public:
    return_status() = default;
    return_status(const Status& s) : mStatus(s) {}  // NOLINT(google-explicit-constructor)
    return_status(const return_status&) = delete;
    return_status& operator=(const return_status&) = delete;
    return_status(return_status&& other) noexcept { *this = std::move(other); }
    return_status& operator=(return_status&& other) noexcept;
    ~return_status();

    bool isOkUnchecked() const { return mStatus.isOk(); }
    bool isOk() const {
        mCheckedStatus = true;
        return mStatus.isOk();
    }
    // True when the call failed because the peer died.
    bool isDeadObject() const {
        mCheckedStatus = true;
        return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
               mStatus.transactionError() == DEAD_OBJECT;
    }
    // Ends the process, naming the status, unless the status is good.
    void assertOk() const;
    std::string description() const {
        mCheckedStatus = true;
        return mStatus.description();
    }

    // Runs before a value is read: reading the value of a failed call is a
    // programming error, so a failed status ends the process with its name.
    void onValueRetrieval() const {
        if (!mStatus.isOk()) fatalOnValueRetrieval();
        mCheckedStatus = true;
    }

  protected:
    const Status& status() const { return mStatus; }
    void checked() const { mCheckedStatus = true; }

  private:
    [[noreturn]] void fatalOnValueRetrieval() const;

    Status mStatus{};
    mutable bool mCheckedStatus = false;

    template <typename T>
    friend class ::android::hardware::Return;
};

}  // namespace details

// Result of an interface method: a status plus, on success, a value.
template <typename T>
class [[nodiscard]] Return : public details::return_status {
  public:
    Return(T v) : details::return_status(), mVal{std::move(v)} {}  // NOLINT
    Return(Status s) : details::return_status(s), mVal{} {}        // NOLINT
    // `return nullptr;` from a method whose result is a handle.
    template <typename U = T, typename = std::enable_if_t<details::IsStrongPointer<U>::value>>
    Return(std::nullptr_t) : details::return_status(), mVal{nullptr} {}  // NOLINT
    Return(Return&& other) = default;
    Return& operator=(Return&&) = default;
    ~Return() = default;

    // The value; the status must be good (see onValueRetrieval).
    operator T() const {  // NOLINT(google-explicit-constructor)
        onValueRetrieval();
        return mVal;
    }
    T withDefault(T t) const { return isOk() ? mVal : t; }

    // Status of the call; marks it checked.
    const Status& getStatus() const {
        checked();
        return status();
    }

  private:
    T mVal;
};

template <>
class [[nodiscard]] Return<void> : public details::return_status {
  public:
    Return() : details::return_status() {}
    Return(const Status& s) : details::return_status(s) {}  // NOLINT
    Return(Return&&) = default;
    Return& operator=(Return&&) = default;
    ~Return() = default;

    const Status& getStatus() const {
        checked();
        return status();
    }
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace android::hardware
