// Seed corpus of parcel_fuzzer: one well-formed message per family of items,
// encoded by the parcel itself, with a script that reads it back.
// Regenerate: build-asan/bin/parcel_fuzzer_seeds tests/fuzz/corpus/parcel_fuzzer

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include "ParcelFuzzerInput.h"
#include "SeedTool.h"

namespace {

using android::hardware::BHwBinder;
using android::hardware::Parcel;
using android::hardware::Status;
using camres::fuzz::Seed;
using namespace camres::fuzz::parcel;

// Encodes sample messages with the parcel's own writers and packs each with the script that reads
// it back. A Message states its side-table counts, its loading path, its script and a writer
// closure; seeds runs the closure on an empty parcel and passes everything to input. Only the
// stream bytes and the counts are stored, not the binders or descriptors themselves. Script and
// counts are therefore kept in step with the closure by hand.
class LocalBinder : public BHwBinder {};

struct Message {
    const char* name;
    // Must equal the number of binders the closure writes: "binders_and_fd" has 1, as its second
    // binder is null and takes no entry.
    uint8_t binders;
    // Counts descriptors inside native handles too, hence 1 for "native_handle".
    uint8_t fds;
    bool receivePath;
    // Steps follow the order of the writes. Raw items need a length as well: step(kRaw, 5) reads
    // back the five bytes of "abcde", and step(kInplace, 0) then reads nothing before the eight
    // digits.
    std::vector<uint8_t> script;
    // The descriptor is lent by seeds, so closures must not close it; those that need none leave
    // the parameter unnamed.
    std::function<void(Parcel&, int fd)> write;
};

std::vector<Seed> seeds() {
    const std::vector<Message> messages = {
            {"token_then_ok_status",
             0,
             0,
             false,
             {step(kToken), step(kStatus)},
             [](Parcel& p, int) {
                 (void)p.writeInterfaceToken(kDescriptor);
                 (void)writeToParcel(Status::ok(), &p);
             }},
            {"error_status_with_message",
             0,
             0,
             false,
             {step(kStatus)},
             [](Parcel& p, int) {
                 (void)writeToParcel(Status::fromExceptionCode(-129, "Passthrough queue full"), &p);
             }},
            {"every_scalar",
             0,
             0,
             false,
             {step(kInt8), step(kBool), step(kInt32), step(kInt64), step(kDouble)},
             [](Parcel& p, int) {
                 (void)p.writeInt8(-3);
                 (void)p.writeBool(true);
                 (void)p.writeInt32(77);
                 (void)p.writeInt64(-1234567890123ll);
                 (void)p.writeDouble(2.5);
             }},
            {"string_and_buffer",
             0,
             0,
             false,
             {step(kString), step(kBuffer)},
             [](Parcel& p, int) {
                 (void)p.writeString(std::string("camera"));
                 (void)p.writeBuffer("raw\0x", 5);
             }},
            {"binders_and_fd",
             1,
             1,
             false,
             {step(kStrongBinder), step(kNullableBinder), step(kFd)},
             [](Parcel& p, int fd) {
                 (void)p.writeStrongBinder(new LocalBinder);
                 (void)p.writeStrongBinder(nullptr);
                 (void)p.writeFileDescriptor(fd);
             }},
            {"native_handle",
             0,
             1,
             false,
             {step(kNativeHandle)},
             [](Parcel& p, int fd) {
                 // One descriptor and two integers: data holds descriptors first, so data[0] is
                 // the fd, and data[1] and data[2] are the integers.
                 native_handle_t* h = native_handle_create(1, 2);
                 h->data[0] = fd;
                 h->data[1] = 5;
                 h->data[2] = 6;
                 (void)p.writeNativeHandle(h);
                 // Frees the struct without closing its descriptor, which still belongs to seeds.
                 native_handle_delete(h);
             }},
            {"raw_items_on_the_receive_path",
             0,
             0,
             true,
             {step(kRaw, 5), step(kInplace, 0), step(kInplace, 8), step(kRaw, 3)},
             [](Parcel& p, int) {
                 (void)p.write("abcde", 5);
                 (void)p.write("01234567", 8);
                 (void)p.write("xyz", 3);
             }},
    };
    // A single descriptor serves all messages, as the closures only need some valid one to encode.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<Seed> out;
    for (const Message& m : messages) {
        Parcel p;
        m.write(p, fd);
        // The bytes are copied out here, before the parcel goes away at the end of the iteration.
        out.push_back({m.name, input(m.binders, m.fds, m.receivePath, m.script,
                                     std::vector<uint8_t>(p.data(), p.data() + p.dataSize()))});
    }
    // Has to wait until the loop is over, because more than one closure writes this descriptor.
    close(fd);
    return out;
}

}  // namespace

int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }
