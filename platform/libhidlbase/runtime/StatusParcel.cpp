#include <hidl/HidlBinderSupport.h>

namespace android::hardware {

status_t writeToParcel(const Status& s, Parcel* parcel) {
    if (parcel == nullptr) return BAD_VALUE;
    // Most replies: one word, which goes in whole or not at all by itself.
    if (s.isOk()) return parcel->writeInt32(Status::EX_NONE);
    // The record goes in whole or not at all: a reply holding half a status
    // record would be misread by the peer. Only the size cap can make these
    // writes fail, so checking the room first is enough.
    const std::string& message = s.exceptionMessage();
    const size_t room = Parcel::kMaxDataSize - parcel->dataSize();
    const size_t need = s.isOk() ? 4 : 4 + 4 + ((message.size() + 1 + 3) & ~size_t(3)) + 4;
    if (message.size() >= Parcel::kMaxDataSize || need > room) return NO_MEMORY;
    status_t err = parcel->writeInt32(s.exceptionCode());
    if (err == OK && !s.isOk()) {
        err = parcel->writeString(message);
        if (err == OK) err = parcel->writeInt32(s.transactionError());
    }
    return err;
}

// Any defect of the record, a truncated one included, is BAD_VALUE: the
// caller only needs to know that the reply cannot be trusted.
status_t readFromParcel(Status* s, const Parcel& parcel) {
    if (s == nullptr) return BAD_VALUE;
    const size_t start = parcel.dataPosition();
    auto malformed = [&] {
        parcel.setDataPosition(start);
        return BAD_VALUE;
    };
    int32_t exception = 0;
    if (parcel.readInt32(&exception) != OK) return malformed();
    if (exception == Status::EX_NONE) {
        *s = Status::ok();
        return OK;
    }
    std::string message;
    int32_t error = OK;
    if (parcel.readString(&message) != OK || parcel.readInt32(&error) != OK) return malformed();

    Status result;
    if (error == OK) {
        result.setException(exception, message);
    } else if (exception == Status::EX_TRANSACTION_FAILED && message.empty()) {
        result.setFromStatusT(error);
    } else {
        // Only a transport failure carries an error, and a Status never holds
        // both an error and a message: such a record did not come from a
        // Status, and keeping half of it would misreport the failure.
        return malformed();
    }
    *s = std::move(result);
    return OK;
}

}  // namespace android::hardware
