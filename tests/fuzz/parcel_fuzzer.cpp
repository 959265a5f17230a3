// libFuzzer target for the parcel decoder; input layout in
// ParcelFuzzerInput.h, seeds from parcel_fuzzer_seeds.cpp.
// Every read must either succeed or fail without moving the read position;
// anything else aborts, so the fuzzer reports it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include "FuzzCheck.h"
#include "ParcelFuzzerInput.h"

namespace {

using camres::fuzz::check;
using namespace camres::fuzz::parcel;

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Status;

// Turns one input into a parcel and a list of reads to make on it. The low bits of the first two
// bytes say how many binders and descriptors go into the side tables, a flag in the first picks
// the way install loads them, the other header bytes are the script, and what follows is the
// stream. readOne makes the read a script byte asks for, while the entry point checks the position
// after each one and repeats the script until nothing moves. The used parcel is finally copied and
// the sizes compared.
class LocalBinder : public BHwBinder {};

// Reads every byte of a range the parcel handed out: the sanitizer checks
// they are in range.
void touch(const Parcel& p, const void* at, size_t n) {
    // Being volatile keeps the compiler from dropping loads whose sum nobody uses; without them
    // the sanitizer would have nothing to watch.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum + static_cast<const uint8_t*>(at)[i];
    check(n == 0 || static_cast<const uint8_t*>(at) + n <= p.data() + p.dataSize(), "range in the data");
}

status_t readOne(const Parcel& p, uint8_t step) {
    // A script byte carries two things: the remainder selects the kind and the quotient is a
    // length, used by the raw and in-place reads alone. The byte 5 * kReadKinds + kRaw reads five
    // raw bytes.
    const size_t rawLength = step / kReadKinds;
    switch (step % kReadKinds) {
        case kInt8: {
            int8_t v;
            return p.readInt8(&v);
        }
        case kBool: {
            bool v;
            return p.readBool(&v);
        }
        case kInt32: {
            int32_t v;
            return p.readInt32(&v);
        }
        case kInt64: {
            int64_t v;
            return p.readInt64(&v);
        }
        case kDouble: {
            double v;
            return p.readDouble(&v);
        }
        case kString: {
            std::string v;
            return p.readString(&v);
        }
        case kBuffer: {
            const void* d = nullptr;
            size_t n = 0;
            status_t err = p.readBuffer(&d, &n);
            if (err == OK) touch(p, d, n);
            return err;
        }
        case kStrongBinder: {
            sp<IBinder> b;
            return p.readStrongBinder(&b);
        }
        case kNullableBinder: {
            sp<IBinder> b;
            return p.readNullableStrongBinder(&b);
        }
        case kFd: {
            int fd = -1;
            status_t err = p.readFileDescriptor(&fd);
            // Only probes the descriptor and leaves it open, unlike the native handle below, which
            // is closed here.
            if (err == OK) check(fcntl(fd, F_GETFD) != -1, "fd from parcel is open");
            return err;
        }
        case kNativeHandle: {
            native_handle_t* h = nullptr;
            status_t err = p.readNativeHandle(&h);
            // A successful read may still give a null handle, which must not reach the release
            // calls. Closing comes before deleting, since the descriptors are listed in the struct
            // that the delete frees.
            if (err == OK && h != nullptr) {
                native_handle_close(h);
                native_handle_delete(h);
            }
            return err;
        }
        case kStatus: {
            Status s;
            return readFromParcel(&s, p);
        }
        case kToken: return p.enforceInterface(kDescriptor) ? OK : android::BAD_VALUE;
        case kRaw: {
            // The fill pattern makes a partial write visible: if the read fails, every byte must
            // still be 0xa5. With length 0 the vector is empty and the test holds trivially.
            std::vector<uint8_t> out(rawLength, 0xa5);
            const status_t err = p.read(out.data(), out.size());
            check(err == OK || std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xa5; }),
                  "failed read left its output alone");
            return err;
        }
        default: {
            const size_t before = p.dataPosition();
            const void* at = p.readInplace(rawLength);
            // readInplace reports failure by a null pointer, not a status, so it is mapped to an
            // error that the caller's position check understands.
            if (at == nullptr) return android::NOT_ENOUGH_DATA;
            check(rawLength != 0 || p.dataPosition() == before, "empty readInplace did not move");
            touch(p, at, rawLength);
            return OK;
        }
    }
}

// Installs the stream and the side tables the way the header asks.
bool install(Parcel& p, bool receivePath, const uint8_t* bytes, size_t n, std::vector<sp<IBinder>> binders,
             std::vector<int> fds) {
    // One call hands over stream and tables together; the other path sizes the buffer, fills it in
    // place and sets the tables last.
    if (!receivePath) return p.setIpcData(std::vector<uint8_t>(bytes, bytes + n), binders, fds) == OK;
    if (p.ipcResize(n) != OK) {
        // The descriptors have not been handed to the parcel yet at this point, so they are closed
        // here, or each such input would leak them.
        for (int fd : fds) close(fd);
        return false;
    }
    if (n != 0) std::memcpy(p.ipcData(), bytes, n);
    return p.ipcSetObjects(std::move(binders), std::move(fds)) == OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    // Opened once per process. Each input works on duplicates, so closing those leaves this one
    // usable for the next input.
    static const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<sp<IBinder>> binders;
    // The mask limits the count to 0 through 3: a low byte of 6 gives two binders.
    for (int i = 0; i < (data[0] & 3); ++i) binders.push_back(new LocalBinder);
    std::vector<int> fds;
    for (int i = 0; i < (data[1] & 3); ++i) fds.push_back(dup(devNull));

    Parcel p;
    check(install(p, (data[0] & kReceivePath) != 0, data + kHeader, size - kHeader, binders, fds),
          "installing a small message");
    // Run the script until a whole pass reads nothing more.
    for (int pass = 0; pass < 64; ++pass) {
        bool progressed = false;
        // Starts at 2 because bytes 0 and 1 hold the counts and are not script steps.
        for (size_t i = 2; i < kHeader; ++i) {
            const size_t before = p.dataPosition();
            const status_t err = readOne(p, data[i]);
            check(p.dataPosition() <= p.dataSize(), "position within the data");
            if (err != OK) {
                check(p.dataPosition() == before, "failed read did not move");
            } else {
                // Success alone is not progress: a zero-length read succeeds without moving, and
                // counting it would keep the loop going for all 64 passes.
                progressed = progressed || p.dataPosition() != before;
            }
        }
        if (!progressed) break;
    }
    Parcel copy;
    check(copy.copyFrom(p) == OK, "copyFrom");
    check(copy.dataSize() == p.dataSize() && copy.fds().size() == p.fds().size(), "copy matches");
    return 0;
}
