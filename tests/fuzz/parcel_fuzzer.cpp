// libFuzzer target for the parcel decoder. Input layout:
//   byte 0: binders in the side table (low 2 bits)
//   byte 1: fds in the side table (low 2 bits)
//   bytes 2..9: the read script, one read kind per byte, run in a loop
//   the rest: the byte stream
// Every read must either succeed or fail without moving the read position;
// anything else aborts, so the fuzzer reports it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Status;

class LocalBinder : public BHwBinder {};

constexpr size_t kHeader = 10;
constexpr int kReadKinds = 13;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "parcel invariant broken: %s\n", what);
        std::abort();
    }
}

status_t readOne(const Parcel& p, int kind) {
    switch (kind) {
        case 0: { int8_t v; return p.readInt8(&v); }
        case 1: { bool v; return p.readBool(&v); }
        case 2: { int32_t v; return p.readInt32(&v); }
        case 3: { int64_t v; return p.readInt64(&v); }
        case 4: { double v; return p.readDouble(&v); }
        case 5: { std::string v; return p.readString(&v); }
        case 6: {
            const void* d = nullptr;
            size_t n = 0;
            status_t err = p.readBuffer(&d, &n);
            if (err == OK && n > 0) {
                // Touch every byte: the sanitizer checks they are in range.
                volatile uint8_t sum = 0;
                for (size_t i = 0; i < n; ++i) sum = sum + static_cast<const uint8_t*>(d)[i];
                check(static_cast<const uint8_t*>(d) + n <= p.data() + p.dataSize(), "buffer range");
            }
            return err;
        }
        case 7: { sp<IBinder> b; return p.readStrongBinder(&b); }
        case 8: { sp<IBinder> b; return p.readNullableStrongBinder(&b); }
        case 9: {
            int fd = -1;
            status_t err = p.readFileDescriptor(&fd);
            if (err == OK) check(fcntl(fd, F_GETFD) != -1, "fd from parcel is open");
            return err;
        }
        case 10: {
            native_handle_t* h = nullptr;
            status_t err = p.readNativeHandle(&h);
            if (err == OK && h != nullptr) {
                native_handle_close(h);
                native_handle_delete(h);
            }
            return err;
        }
        case 11: { Status s; return readFromParcel(&s, p); }
        default: return p.enforceInterface("a.b@1.0::IC") ? OK : android::BAD_VALUE;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    static const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<sp<IBinder>> binders;
    for (int i = 0; i < (data[0] & 3); ++i) binders.push_back(new LocalBinder);
    std::vector<int> fds;
    for (int i = 0; i < (data[1] & 3); ++i) fds.push_back(dup(devNull));

    Parcel p;
    check(p.setIpcData(std::vector<uint8_t>(data + kHeader, data + size), binders, fds) == OK,
          "setIpcData of a small message");
    // Run the script until a whole pass reads nothing more.
    for (int pass = 0; pass < 64; ++pass) {
        bool progressed = false;
        for (size_t i = 2; i < kHeader; ++i) {
            const size_t before = p.dataPosition();
            const status_t err = readOne(p, data[i] % kReadKinds);
            check(p.dataPosition() <= p.dataSize(), "position within the data");
            if (err != OK) {
                check(p.dataPosition() == before, "failed read did not move");
            } else {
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
