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
//
// The message lives out of line behind a pointer that is null when there is
// none, so that an ok status (the result of nearly every call) is two
// integers: building, copying, moving and destroying it allocate nothing and
// call nothing out of line.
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
    static Status fromExceptionCode(int32_t exceptionCode) { return Status(exceptionCode, OK); }
    static Status fromExceptionCode(int32_t exceptionCode, const std::string& message) {
        Status s(exceptionCode, OK);
        s.setMessage(message);
        return s;
    }
    // OK becomes Status::ok(); any other code an EX_TRANSACTION_FAILED carrying it.
    static Status fromStatusT(status_t status) {
        Status s;
        s.setFromStatusT(status);
        return s;
    }

    Status() = default;
    Status(const Status& other) : mException(other.mException), mErrorCode(other.mErrorCode) {
        if (other.mMessage != nullptr) setMessage(*other.mMessage);
    }
    // The moved-from status keeps its codes and loses its message.
    Status(Status&& other) noexcept
        : mException(other.mException),
          mErrorCode(other.mErrorCode),
          mMessage(std::exchange(other.mMessage, nullptr)) {}
    Status& operator=(const Status& other) {
        if (this != &other) {
            mException = other.mException;
            mErrorCode = other.mErrorCode;
            if (other.mMessage != nullptr) {
                setMessage(*other.mMessage);
            } else if (mMessage != nullptr) {
                dropMessage();
            }
        }
        return *this;
    }
    Status& operator=(Status&& other) noexcept {
        if (this != &other) {
            if (mMessage != nullptr) dropMessage();
            mException = other.mException;
            mErrorCode = other.mErrorCode;
            mMessage = std::exchange(other.mMessage, nullptr);
        }
        return *this;
    }
    ~Status() {
        if (mMessage != nullptr) dropMessage();
    }

    void setException(int32_t ex, const std::string& message) {
        mException = ex;
        mErrorCode = OK;
        setMessage(message);
    }
    void setFromStatusT(status_t status) {
        mException = (status == OK) ? EX_NONE : EX_TRANSACTION_FAILED;
        mErrorCode = status;
        if (mMessage != nullptr) dropMessage();
    }

    int32_t exceptionCode() const { return mException; }
    const std::string& exceptionMessage() const { return mMessage != nullptr ? *mMessage : emptyMessage(); }
    status_t transactionError() const { return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK; }
    bool isOk() const { return mException == EX_NONE; }

    // "No error", or e.g. "Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT: ...'".
    std::string description() const;

  private:
    Status(int32_t exception, status_t error) : mException(exception), mErrorCode(error) {}

    // Out of line: only statuses that carry a message get here. An empty
    // message is stored as none.
    void setMessage(const std::string& message);
    void dropMessage() noexcept;
    static const std::string& emptyMessage() noexcept;

    int32_t mException = EX_NONE;
    status_t mErrorCode = OK;
    std::string* mMessage = nullptr;  // owned; null when there is no message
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
//
// Moving and destroying are inline and test only the exception code on the
// way: a good status goes through a call frame as two integers and a flag.
// Only a failure that nobody checked reaches the out-of-line log calls.
class [[nodiscard]] return_status {
  public:
    return_status() = default;
    return_status(const Status& s) : mStatus(s) {}                 // NOLINT(google-explicit-constructor)
    return_status(Status&& s) noexcept : mStatus(std::move(s)) {}  // NOLINT(google-explicit-constructor)
    return_status(const return_status&) = delete;
    return_status& operator=(const return_status&) = delete;
    return_status(return_status&& other) noexcept
        : mCheckedStatus(other.mCheckedStatus), mStatus(std::move(other.mStatus)) {
        other.becomeMovedFrom();
    }
    return_status& operator=(return_status&& other) noexcept {
        if (this != &other) {
            // The status being replaced is dropped here, so it gets the same
            // one-line notice as one destroyed unchecked.
            if (!mStatus.isOk() && !mCheckedStatus) logOverwrittenUnchecked();
            mStatus = std::move(other.mStatus);
            mCheckedStatus = other.mCheckedStatus;
            other.becomeMovedFrom();
        }
        return *this;
    }
    ~return_status() {
        if (!mStatus.isOk() && !mCheckedStatus) logDestroyedUnchecked();
    }

    bool isOkUnchecked() const { return mStatus.isOk(); }
    bool isOk() const {
        mCheckedStatus = true;
        return mStatus.isOk();
    }
    // True when the call failed because the peer died.
    bool isDeadObject() const {
        mCheckedStatus = true;
        return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED && mStatus.transactionError() == DEAD_OBJECT;
    }
    // Ends the process, naming the status, unless the status is good.
    void assertOk() const;
    std::string description() const {
        mCheckedStatus = true;
        return mStatus.description();
    }

    // Runs before a value is read: reading the value of a failed call is a
    // programming error, so a failed status ends the process with its name.
    // A good status needs no mark: only a failure is ever reported unchecked
    // (and leaving the flag alone spares the caller a store into a result it
    // is about to move).
    void onValueRetrieval() const {
        if (!mStatus.isOk()) fatalOnValueRetrieval();
    }

  protected:
    const Status& status() const { return mStatus; }
    void checked() const { mCheckedStatus = true; }

  private:
    // The moved-from object holds no outcome any more; it must not log.
    void becomeMovedFrom() {
        mStatus = Status::ok();
        mCheckedStatus = true;
    }
    void logOverwrittenUnchecked() const noexcept;
    void logDestroyedUnchecked() const noexcept;
    [[noreturn]] void fatalOnValueRetrieval() const;

    // The flag comes first, apart from the value that a Return<T> places
    // behind this part: a move then copies flag, status and value with the
    // widths they were stored with. Next to a small value the compiler would
    // copy both bytes with one load, which the processor cannot forward from
    // the two separate stores that wrote them, and every passthrough call
    // would stall on it.
    mutable bool mCheckedStatus = false;
    Status mStatus{};

    template <typename T>
    friend class ::android::hardware::Return;
};

}  // namespace details

// Result of an interface method: a status plus, on success, a value.
template <typename T>
class [[nodiscard]] Return : public details::return_status {
  public:
    Return(T v) : details::return_status(), mVal{std::move(v)} {}       // NOLINT
    Return(Status s) : details::return_status(std::move(s)), mVal{} {}  // NOLINT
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
