/*
 * Turns a Status into text, manages its optional heap-held message, and reports failed return
 * statuses that were dropped or misused. A null message pointer stands for an empty message. The
 * text from description() also feeds the stream operator, toString() and the reports of
 * return_status, which flatten it with oneLine() first. Dropped failures are logged and the
 * process goes on; a failed assertOk() and fatalOnValueRetrieval() abort.
 */
#include <hidl/Status.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <hidl/HidlSupport.h>

namespace android::hardware {
namespace {

const char* exceptionName(int32_t code) {
    switch (code) {
        case Status::EX_NONE: return "EX_NONE";
        case Status::EX_SECURITY: return "EX_SECURITY";
        case Status::EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case Status::EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case Status::EX_NULL_POINTER: return "EX_NULL_POINTER";
        case Status::EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case Status::EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case Status::EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case Status::EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
    }
    // Null makes description() print the bare number of a code that has no name here.
    return nullptr;
}

// Log lines must stay single lines even when a peer's message holds newlines.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

std::string Status::description() const {
    if (isOk()) return "No error";
    std::string out = "Status(";
    if (const char* name = exceptionName(mException)) {
        out += name;
    } else {
        out += std::to_string(mException);
    }
    out += "): '";
    std::string text;
    // The transport error comes first, then any message. EX_ILLEGAL_STATE with the message x reads
    // Status(EX_ILLEGAL_STATE): 'x'.
    if (mException == EX_TRANSACTION_FAILED && mErrorCode != OK) text = statusToString(mErrorCode);
    if (mMessage != nullptr) {
        if (!text.empty()) text += ": ";
        text += *mMessage;
    }
    out += text;
    out += "'";
    return out;
}

void Status::setMessage(const std::string& message) {
    // An empty message frees the string instead of storing an empty one.
    if (message.empty()) {
        if (mMessage != nullptr) dropMessage();
    } else if (mMessage != nullptr) {
        *mMessage = message;
    } else {
        mMessage = new std::string(message);
    }
}

void Status::dropMessage() noexcept {
    delete mMessage;
    mMessage = nullptr;
}

const std::string& Status::emptyMessage() noexcept {
    static const std::string* const empty = new std::string();  // never destroyed: read during exit too
    return *empty;
}

std::ostream& operator<<(std::ostream& stream, const Status& s) { return stream << s.description(); }

std::string toString(const Status& s) { return s.description(); }

namespace details {

void return_status::logOverwrittenUnchecked() const noexcept {
    std::fprintf(stderr, "Failed HIDL return status overwritten without being checked: %s\n",
                 oneLine(mStatus.description()).c_str());
}

void return_status::logDestroyedUnchecked() const noexcept {
    std::fprintf(stderr, "Failed HIDL return status not checked: %s\n", oneLine(mStatus.description()).c_str());
}

void return_status::assertOk() const {
    // Set before the test, so a success counts as checked too.
    mCheckedStatus = true;
    if (mStatus.isOk()) return;
    logAlwaysFatal(true, ("Failed HIDL return status: " + oneLine(mStatus.description())).c_str());
}

// Aborts whatever mStatus holds: it is for callers that have already found the failure.
void return_status::fatalOnValueRetrieval() const {
    mCheckedStatus = true;
    std::fprintf(stderr, "Attempted to retrieve value from failed HIDL call: %s\n",
                 oneLine(mStatus.description()).c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace details
}  // namespace android::hardware
