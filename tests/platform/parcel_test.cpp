/*
 * Checks how a hwbinder Parcel writes, reads, copies and refuses data: exact wire bytes, round
 * trips, cut or malformed input, raw blocks, the calls a transport uses to fill a parcel, and the
 * size and object caps. Most tests walk a table of named cases whose lambdas write or read one
 * item, with SCOPED_TRACE naming the case that failed. Reads start from an out-parameter preset to
 * a marker value, so a test can tell "stored" from "left alone". Refused operations are judged by
 * comparing a Snapshot before and after, and descriptor ownership by isOpen() and by openFdCount()
 * taken around the work.
 */
#include <hwbinder/Parcel.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <hidl/HidlSupport.h>
#include <hwbinder/Binder.h>

#include "FakeRemoteBinder.h"

namespace {

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::NO_MEMORY;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::sp;
using android::status_t;
using android::UNEXPECTED_NULL;
using android::hardware::BHwBinder;
using android::hardware::hidl_string;
using android::hardware::IBinder;
using android::hardware::Parcel;

// Adds nothing to BHwBinder. The tests only need distinct objects whose pointers can be compared
// after a trip through a parcel.
class LocalBinder : public BHwBinder {};

// F_GETFD fails on a number that is not an open descriptor. The answer is about the number alone:
// if it was closed and then handed out again by a later dup(), it counts as open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Lists the process's own descriptors through /proc. The descriptor that opendir() itself holds is
// in the count, but it is there on each call, so comparing two results still works.
size_t openFdCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        // Leaves out the "." and ".." entries, which are not descriptors.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// Both ends of a pipe, closed at scope exit.
struct Pipe {
    // -1 marks an end that was not opened. EXPECT in the constructor does not stop the test, so if
    // pipe() fails the destructor still runs and must have nothing to close.
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fds)); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    int read() const { return fds[0]; }
    int write() const { return fds[1]; }
};

// Raw little-endian bytes, for building messages by hand.
struct Bytes {
    // The methods return the object itself, so a message is built as one chain that ends in .data.
    std::vector<uint8_t> data;
    Bytes& u32(uint32_t v) {
        // Shifting gives the low byte first whatever the host's byte order: 0x01020304 becomes 04
        // 03 02 01.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The cast keeps the two's complement bits, so -1 becomes ff ff ff ff.
    Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    // Appends the characters alone, with no length, NUL or padding. Callers spell those out, which
    // is what lets them build broken strings as well as good ones.
    Bytes& raw(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
};

// Gives a new parcel descriptors of its own. setIpcData takes over the ones it is handed, so
// passing another parcel's numbers directly would get them closed twice.
std::vector<int> dupAll(const std::vector<int>& fds) {
    std::vector<int> out;
    for (int fd : fds) out.push_back(dup(fd));
    return out;
}

// Copies the full contents from the start, whatever the read position is, so the result stays
// valid when the parcel later changes or is freed.
std::vector<uint8_t> bytesOf(const Parcel& p) { return {p.data(), p.data() + p.dataSize()}; }

// What a refused operation must leave as it was.
struct Snapshot {
    // The side tables are recorded by size only, and the read position is not recorded at all.
    // Tests that care about the position check it separately.
    explicit Snapshot(const Parcel& p) : bytes(bytesOf(p)), binders(p.binders().size()), fds(p.fds().size()) {}
    // Compares member by member: the bytes first, then both table sizes.
    bool operator==(const Snapshot&) const = default;
    std::vector<uint8_t> bytes;
    size_t binders;
    size_t fds;
};

// ============================================================================
// Wire layout: the bytes of each kind of item are fixed, because a peer built
// from another tree reads them.

struct LayoutCase {
    const char* name;
    std::function<status_t(Parcel&)> write;
    // The full contents expected after the write, including length prefix, NUL and padding.
    std::vector<uint8_t> bytes;
};

TEST(ParcelLayout, EachItemHasItsFixedBytes) {
    // Items fill whole 4-byte slots. Narrow integers are widened by their own signedness, so int8
    // -1 is ff ff ff ff while uint8 0xfe is fe 00 00 00. A string is its length, the characters, a
    // NUL, then zeros up to the slot: "abc" takes 4 + 4 bytes, but "abcd" needs 5 after the length
    // and so takes 4 + 8. A buffer has no NUL: 5 bytes take 4 + 8. A null binder is the tag with
    // index -1, and a null handle is two counts of -1.
    const std::vector<LayoutCase> cases = {
            {"int8 -1 sign-extended", [](Parcel& p) { return p.writeInt8(-1); }, {0xff, 0xff, 0xff, 0xff}},
            {"uint8 0xfe", [](Parcel& p) { return p.writeUint8(0xfe); }, {0xfe, 0, 0, 0}},
            {"int16 -2", [](Parcel& p) { return p.writeInt16(-2); }, {0xfe, 0xff, 0xff, 0xff}},
            {"uint16 0x1234", [](Parcel& p) { return p.writeUint16(0x1234); }, {0x34, 0x12, 0, 0}},
            {"int32 little-endian", [](Parcel& p) { return p.writeInt32(0x01020304); }, {4, 3, 2, 1}},
            {"uint64 little-endian",
             [](Parcel& p) { return p.writeUint64(0x0102030405060708ull); },
             {8, 7, 6, 5, 4, 3, 2, 1}},
            {"float 1.0", [](Parcel& p) { return p.writeFloat(1.0f); }, {0, 0, 0x80, 0x3f}},
            {"double 1.0", [](Parcel& p) { return p.writeDouble(1.0); }, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
            {"bool true", [](Parcel& p) { return p.writeBool(true); }, {1, 0, 0, 0}},
            {"empty string", [](Parcel& p) { return p.writeString(std::string()); }, {0, 0, 0, 0, 0, 0, 0, 0}},
            {"string fills padding", [](Parcel& p) { return p.writeCString("abc"); }, {3, 0, 0, 0, 'a', 'b', 'c', 0}},
            {"string needs padding",
             [](Parcel& p) { return p.writeCString("abcd"); },
             {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
            {"buffer of 5",
             [](Parcel& p) { return p.writeBuffer("12345", 5); },
             {5, 0, 0, 0, '1', '2', '3', '4', '5', 0, 0, 0}},
            {"empty buffer", [](Parcel& p) { return p.writeBuffer(nullptr, 0); }, {0, 0, 0, 0}},
            {"null binder", [](Parcel& p) { return p.writeStrongBinder(nullptr); },
             Bytes().u32(Parcel::kBinderTag).i32(-1).data},
            {"second binder",
             [](Parcel& p) {
                 // The same object is written twice to show that entries are not merged: the first
                 // write gets index 0 and the second gets index 1.
                 sp<IBinder> b = new LocalBinder;
                 (void)p.writeStrongBinder(b);
                 return p.writeStrongBinder(b);
             },
             Bytes().u32(Parcel::kBinderTag).i32(0).u32(Parcel::kBinderTag).i32(1).data},
            {"null native handle", [](Parcel& p) { return p.writeNativeHandle(nullptr); },
             Bytes().i32(-1).i32(-1).data},
            {"interface token", [](Parcel& p) { return p.writeInterfaceToken("a@1.0::I"); },
             Bytes().u32(8).raw("a@1.0::I").u32(0).data},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parcel for each case, so that the expected bytes are its whole contents and table
        // indexes start at 0.
        Parcel p;
        ASSERT_EQ(OK, c.write(p));
        EXPECT_EQ(c.bytes, bytesOf(p));
    }
}

TEST(ParcelLayout, FdAndNativeHandleReferToTheFdTable) {
    Pipe pipe;
    // One descriptor and two ints. In a native handle the descriptors come first in data, so
    // data[0] is the descriptor and data[1] and data[2] are the ints.
    native_handle_t* h = native_handle_create(1, 2);
    ASSERT_NE(nullptr, h);
    h->data[0] = pipe.read();
    h->data[1] = 7;
    h->data[2] = -8;
    Parcel p;
    ASSERT_EQ(OK, p.writeFileDescriptor(pipe.write()));
    // The handle's descriptor lands at index 1 because the single descriptor written before it
    // took index 0.
    ASSERT_EQ(OK, p.writeNativeHandle(h));
    // native_handle_delete frees the structure without closing what it lists, so the pipe still
    // owns its end.
    native_handle_delete(h);
    // Eight words, 32 bytes: the first descriptor as tag and index 0, then the handle as its two
    // counts (1 and 2), its descriptor as tag and index 1, and the ints 7 and -8. A descriptor
    // number itself does not appear in the bytes.
    EXPECT_EQ(Bytes().u32(Parcel::kFdTag).u32(0).i32(1).i32(2).u32(Parcel::kFdTag).u32(1).i32(7).i32(-8).data,
              bytesOf(p));
    ASSERT_EQ(2u, p.fds().size());
    // The parcel keeps copies, never the caller's descriptors.
    EXPECT_NE(pipe.write(), p.fds()[0]);
    EXPECT_NE(pipe.read(), p.fds()[1]);
}

// ============================================================================
// Round trip of every type, all in one parcel so that alignment mistakes of
// one item show up in the next.

struct RoundTripCase {
    const char* name;
    std::function<status_t(Parcel&)> write;
    // Reads the item back and checks it; returns the read status.
    std::function<status_t(const Parcel&)> readAndCheck;
};

// Builds the write and read halves for one scalar type. The lambdas capture by value because they
// run long after this call has returned. Callers name T explicitly so that constants such as
// INT8_MIN, which have type int, and both member pointers agree on one type.
template <typename T>
RoundTripCase scalar(const char* name, T value, status_t (Parcel::*write)(T), status_t (Parcel::*read)(T*) const) {
    return {name, [=](Parcel& p) { return (p.*write)(value); },
            [=](const Parcel& p) {
                T got{};
                status_t err = (p.*read)(&got);
                // Plain equality is not enough for floating point: NaN differs from itself, and
                // -0.0 equals 0.0. So NaN is tested with isnan, and other values must match in
                // sign bit as well as in value.
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isnan(value)) {
                        EXPECT_TRUE(std::isnan(got));
                    } else {
                        EXPECT_EQ(value, got);
                        EXPECT_EQ(std::signbit(value), std::signbit(got));
                    }
                } else {
                    EXPECT_EQ(value, got);
                }
                return err;
            }};
}

RoundTripCase stringCase(const char* name, std::string value) {
    return {name, [=](Parcel& p) { return p.writeString(value); },
            [=](const Parcel& p) {
                // Starts non-empty so that the empty-string case proves the read replaced the old
                // text.
                std::string got = "sentinel";
                status_t err = p.readString(&got);
                EXPECT_EQ(value, got);
                return err;
            }};
}

RoundTripCase bufferCase(const char* name, std::string value) {
    return {name, [=](Parcel& p) { return p.writeBuffer(value.data(), value.size()); },
            [=](const Parcel& p) {
                const void* data = nullptr;
                // A starting length that no case uses, so the empty buffer must really set it to
                // 0.
                size_t length = 99;
                status_t err = p.readBuffer(&data, &length);
                EXPECT_EQ(value.size(), length);
                // EXPECT does not stop on a mismatch. Comparing the bytes only when the lengths
                // agree keeps memcmp inside the block that was returned.
                if (err == OK && length == value.size()) {
                    EXPECT_EQ(0, std::memcmp(value.data(), data, length));
                }
                return err;
            }};
}

// A raw item carries no length on the wire, so the reader has to ask for the same size the writer
// used.
RoundTripCase rawCase(const char* name, std::string value) {
    return {name, [=](Parcel& p) { return p.write(value.data(), value.size()); },
            [=](const Parcel& p) {
                std::string got(value.size(), '?');
                status_t err = p.read(got.data(), got.size());
                EXPECT_EQ(value, got);
                return err;
            }};
}

RoundTripCase binderCase(const char* name, sp<IBinder> binder) {
    return {name, [=](Parcel& p) { return p.writeStrongBinder(binder); },
            [=](const Parcel& p) {
                // Starts as an unrelated binder, so the null case shows that the read stores null.
                // The comparison is by pointer: the object that went in must be the one that comes
                // out.
                sp<IBinder> got = new LocalBinder;
                status_t err = p.readNullableStrongBinder(&got);
                EXPECT_EQ(binder.get(), got.get());
                return err;
            }};
}

TEST(ParcelRoundTrip, EveryTypeComesBackUnchanged) {
    using P = Parcel;
    const std::vector<RoundTripCase> cases = {
            scalar<int8_t>("int8 min", INT8_MIN, &P::writeInt8, &P::readInt8),
            scalar<int8_t>("int8 max", INT8_MAX, &P::writeInt8, &P::readInt8),
            scalar<uint8_t>("uint8 max", UINT8_MAX, &P::writeUint8, &P::readUint8),
            scalar<int16_t>("int16 min", INT16_MIN, &P::writeInt16, &P::readInt16),
            scalar<uint16_t>("uint16 max", UINT16_MAX, &P::writeUint16, &P::readUint16),
            scalar<int32_t>("int32 min", INT32_MIN, &P::writeInt32, &P::readInt32),
            scalar<uint32_t>("uint32 max", UINT32_MAX, &P::writeUint32, &P::readUint32),
            scalar<int64_t>("int64 min", INT64_MIN, &P::writeInt64, &P::readInt64),
            scalar<uint64_t>("uint64 max", UINT64_MAX, &P::writeUint64, &P::readUint64),
            scalar<float>("float -0", -0.0f, &P::writeFloat, &P::readFloat),
            scalar<float>("float inf", std::numeric_limits<float>::infinity(), &P::writeFloat, &P::readFloat),
            scalar<float>("float nan", std::numeric_limits<float>::quiet_NaN(), &P::writeFloat, &P::readFloat),
            scalar<double>("double pi", 3.141592653589793, &P::writeDouble, &P::readDouble),
            scalar<double>("double denormal", std::numeric_limits<double>::denorm_min(), &P::writeDouble,
                           &P::readDouble),
            scalar<bool>("bool true", true, &P::writeBool, &P::readBool),
            scalar<bool>("bool false", false, &P::writeBool, &P::readBool),
            stringCase("empty string", ""),
            stringCase("string of 3", "abc"),
            stringCase("string of 4", "abcd"),
            stringCase("string with NUL inside", std::string("a\0b", 3)),
            stringCase("long string", std::string(1000, 'x')),
            {"hidl_string", [](Parcel& p) { return p.writeString(hidl_string("hidl")); },
             [](const Parcel& p) {
                 hidl_string got("sentinel");
                 status_t err = p.readString(&got);
                 EXPECT_EQ("hidl", got.str());
                 return err;
             }},
            bufferCase("empty buffer", ""),
            bufferCase("buffer of 1", "1"),
            bufferCase("buffer of 4", "1234"),
            bufferCase("buffer of 5", "12345"),
            rawCase("raw of 0", ""),
            rawCase("raw of 3", "abc"),
            rawCase("raw of 8", "abcdefgh"),
            binderCase("null binder", nullptr),
            binderCase("local binder", new LocalBinder),
            binderCase("remote binder", new camres::testing::FakeRemoteBinder),
            {"interface token", [](Parcel& p) { return p.writeInterfaceToken("x.y@1.0::IZ"); },
             [](const Parcel& p) { return p.enforceInterface("x.y@1.0::IZ") ? OK : BAD_VALUE; }},
            {"null native handle", [](Parcel& p) { return p.writeNativeHandle(nullptr); },
             [](const Parcel& p) {
                 native_handle_t sentinel{};
                 // A non-null start, so that a null handle read back is seen as a stored result.
                 native_handle_t* h = &sentinel;
                 status_t err = p.readNativeHandle(&h);
                 EXPECT_EQ(nullptr, h);
                 return err;
             }},
            {"empty native handle",
             [](Parcel& p) {
                 native_handle_t* h = native_handle_create(0, 0);
                 status_t err = p.writeNativeHandle(h);
                 // The handle can go right after the write, because the parcel holds copies of
                 // what it needs.
                 native_handle_delete(h);
                 return err;
             },
             [](const Parcel& p) {
                 native_handle_t* h = nullptr;
                 status_t err = p.readNativeHandle(&h);
                 // An empty handle is not a null one: its counts are 0 and 0 on the wire, not -1
                 // and -1, and reading it yields an allocated handle that the caller must delete.
                 EXPECT_NE(nullptr, h);
                 if (h != nullptr) {
                     EXPECT_EQ(0, h->numFds);
                     EXPECT_EQ(0, h->numInts);
                     native_handle_delete(h);
                 }
                 return err;
             }},
    };
    // A single parcel takes all the items, so a read that consumes too much or too little disturbs
    // the items after it.
    Parcel p;
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OK, c.write(p));
        // Each item must end on a slot boundary, because the next one starts there.
        EXPECT_EQ(0u, p.dataSize() % 4);
    }
    p.setDataPosition(0);
    // Reads must follow the write order exactly. Scalars have no type tag, so after a wrong step
    // the bytes would be taken for something else; ASSERT therefore stops at the first failure.
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OK, c.readAndCheck(p));
        EXPECT_EQ(0u, p.dataPosition() % 4);
    }
    EXPECT_EQ(0u, p.dataAvail());
    // Past the end every read fails without moving.
    int32_t v = 5;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&v));
    // A failed read leaves the out-parameter as well as the position untouched.
    EXPECT_EQ(5, v);
    EXPECT_EQ(p.dataSize(), p.dataPosition());
}

TEST(ParcelRoundTrip, FileDescriptorsAndNativeHandlesAreCopies) {
    Pipe pipe;
    // Taken with the pipe open and before the parcel exists. The block below ends the parcel's
    // life, so at the second count only a leak or a stray close can change the number.
    const size_t before = openFdCount();
    {
        native_handle_t* h = native_handle_create(2, 1);
        ASSERT_NE(nullptr, h);
        h->data[0] = pipe.read();
        h->data[1] = pipe.write();
        h->data[2] = 42;
        Parcel p;
        ASSERT_EQ(OK, p.writeFileDescriptor(pipe.write()));
        ASSERT_EQ(OK, p.writeNativeHandle(h));
        native_handle_delete(h);
        p.setDataPosition(0);

        int fd = -1;
        ASSERT_EQ(OK, p.readFileDescriptor(&fd));
        // readFileDescriptor lends the parcel's own descriptor: the number is the one in the
        // table, and the caller must not close it. readNativeHandle, used below, hands out
        // duplicates that the caller has to close.
        EXPECT_EQ(p.fds()[0], fd);
        // Same open file: writing through the parcel's copy reaches the pipe.
        ASSERT_EQ(1, ::write(fd, "z", 1));
        char c = 0;
        ASSERT_EQ(1, ::read(pipe.read(), &c, 1));
        EXPECT_EQ('z', c);

        native_handle_t* got = nullptr;
        ASSERT_EQ(OK, p.readNativeHandle(&got));
        ASSERT_NE(nullptr, got);
        ASSERT_EQ(2, got->numFds);
        ASSERT_EQ(1, got->numInts);
        // The int follows the two descriptors, hence index 2.
        EXPECT_EQ(42, got->data[2]);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // The caller owns fresh descriptors: neither ours nor the parcel's.
            EXPECT_NE(p.fds()[1 + i], got->data[i]);
            EXPECT_NE(pipe.fds[i], got->data[i]);
            EXPECT_TRUE(isOpen(got->data[i]));
        }
        // Close before delete: closing takes the descriptor numbers from the structure that delete
        // frees.
        native_handle_close(got);
        native_handle_delete(got);
        // Closing the caller's copies leaves the parcel's intact.
        for (int owned : p.fds()) EXPECT_TRUE(isOpen(owned));
    }
    // Three copies in the parcel's table and two in the handle that was read must all be gone by
    // now.
    EXPECT_EQ(before, openFdCount()) << "the parcel leaked descriptors";
    EXPECT_TRUE(isOpen(pipe.read()));
    EXPECT_TRUE(isOpen(pipe.write()));
}

TEST(ParcelRoundTrip, CopyFromDupsDescriptorsAndRewinds) {
    Pipe pipe;
    sp<IBinder> binder = new LocalBinder;
    Parcel source;
    ASSERT_EQ(OK, source.writeInt32(11));
    ASSERT_EQ(OK, source.writeStrongBinder(binder));
    ASSERT_EQ(OK, source.writeFileDescriptor(pipe.read()));
    int32_t skipped = 0;
    // Moves the source's position to 4, so the check on the copy shows that it starts at 0 and
    // does not take over the source's position. No rewind is needed before this read, since writes
    // append without moving the read position.
    ASSERT_EQ(OK, source.readInt32(&skipped));

    Parcel copy;
    // Gives the destination a descriptor of its own, so there is something for copyFrom to
    // release.
    ASSERT_EQ(OK, copy.writeFileDescriptor(pipe.write()));
    const int replaced = copy.fds()[0];
    ASSERT_EQ(OK, copy.copyFrom(source));
    // dup() hands out the lowest free number, so this check also relies on copyFrom duplicating
    // the source's descriptor before it closes the old one. In the other order the new copy could
    // take this very number and look open.
    EXPECT_FALSE(isOpen(replaced)) << "copyFrom must release the old contents";
    EXPECT_EQ(0u, copy.dataPosition());
    EXPECT_EQ(bytesOf(source), bytesOf(copy));
    ASSERT_EQ(1u, copy.fds().size());
    const int copiedFd = copy.fds()[0];
    EXPECT_NE(source.fds()[0], copiedFd);

    // Closes the source's descriptors before the copy is read, which would break a copy that
    // merely shared the numbers.
    source.freeData();
    EXPECT_TRUE(isOpen(copiedFd)) << "the copy owns its own descriptor";
    int32_t v = 0;
    sp<IBinder> b;
    int fd = -1;
    ASSERT_EQ(OK, copy.readInt32(&v));
    ASSERT_EQ(OK, copy.readStrongBinder(&b));
    ASSERT_EQ(OK, copy.readFileDescriptor(&fd));
    EXPECT_EQ(11, v);
    // Binders are shared, not cloned: the copy refers to the same object.
    EXPECT_EQ(binder, b);
    EXPECT_EQ(copiedFd, fd);
    copy.freeData();
    EXPECT_FALSE(isOpen(copiedFd));
}

TEST(ParcelRoundTrip, SetIpcDataTakesOwnershipOfDescriptors) {
    Pipe pipe;
    Parcel p;
    const int fd = dup(pipe.read());
    ASSERT_EQ(OK, p.setIpcData(Bytes().u32(Parcel::kFdTag).u32(0).data, {}, {fd}));
    int got = -1;
    ASSERT_EQ(OK, p.readFileDescriptor(&got));
    // The same number comes back, so the descriptor was adopted and not duplicated. The test must
    // not close it itself.
    EXPECT_EQ(fd, got);
    ASSERT_EQ(OK, p.setIpcData({}, {}, {}));
    EXPECT_FALSE(isOpen(fd)) << "replaced contents close their descriptors";
}

// ============================================================================
// Truncation: one small message with every kind of item, cut at every byte.

struct ReadStep {
    const char* name;
    // Reads one item; checks the value when it returns OK and that the
    // out-parameter was left alone when it fails.
    std::function<status_t(const Parcel&)> read;
};

// Holds one complete message and the list of reads that takes it apart. SetUp() writes the items,
// steps() reads them in the same order, and readAll() runs the steps until one fails, which lets
// the tests compare how far a shortened message gets.
class ParcelTruncation : public ::testing::Test {
  protected:
    // The order and the values here must match steps(). An item added in one place has to be added
    // at the same place in the other.
    void SetUp() override {
        ASSERT_EQ(OK, full.writeInterfaceToken("t.k@1.0::IT"));
        ASSERT_EQ(OK, full.writeInt8(-3));
        ASSERT_EQ(OK, full.writeBool(true));
        ASSERT_EQ(OK, full.writeInt32(77));
        ASSERT_EQ(OK, full.writeInt64(-1234567890123ll));
        ASSERT_EQ(OK, full.writeDouble(2.5));
        ASSERT_EQ(OK, full.writeString(std::string("hello")));
        ASSERT_EQ(OK, full.writeBuffer("raw", 3));
        ASSERT_EQ(OK, full.writeStrongBinder(binder));
        ASSERT_EQ(OK, full.writeStrongBinder(nullptr));
        ASSERT_EQ(OK, full.writeFileDescriptor(pipe.read()));
        native_handle_t* h = native_handle_create(1, 2);
        ASSERT_NE(nullptr, h);
        h->data[0] = pipe.write();
        h->data[1] = 5;
        h->data[2] = 6;
        ASSERT_EQ(OK, full.writeNativeHandle(h));
        // Frees only the structure; the pipe goes on owning the descriptor it listed.
        native_handle_delete(h);
    }

    // Each step checks its own item in both outcomes: the written value on success, the preset
    // marker on failure. The binder steps capture the fixture because they compare with its two
    // binder members.
    std::vector<ReadStep> steps() const {
        return {
                {"token", [](const Parcel& p) { return p.enforceInterface("t.k@1.0::IT") ? OK : BAD_VALUE; }},
                {"int8", [](const Parcel& p) { return checkRead<int8_t>(p, &Parcel::readInt8, -3); }},
                {"bool", [](const Parcel& p) { return checkRead<bool>(p, &Parcel::readBool, true); }},
                {"int32", [](const Parcel& p) { return checkRead<int32_t>(p, &Parcel::readInt32, 77); }},
                {"int64", [](const Parcel& p) { return checkRead<int64_t>(p, &Parcel::readInt64, -1234567890123ll); }},
                {"double", [](const Parcel& p) { return checkRead<double>(p, &Parcel::readDouble, 2.5); }},
                {"string",
                 [](const Parcel& p) {
                     std::string s = "sentinel";
                     status_t err = p.readString(&s);
                     EXPECT_EQ(err == OK ? "hello" : "sentinel", s);
                     return err;
                 }},
                {"buffer",
                 [](const Parcel& p) {
                     // The address of a fixture constant cannot lie inside the parcel, so a
                     // pointer stored by a failed read would be noticed.
                     const void* data = &kSentinel;
                     size_t length = 99;
                     status_t err = p.readBuffer(&data, &length);
                     if (err == OK) {
                         EXPECT_EQ(3u, length);
                         EXPECT_EQ(0, std::memcmp("raw", data, 3));
                     } else {
                         EXPECT_EQ(&kSentinel, data);
                         EXPECT_EQ(99u, length);
                     }
                     return err;
                 }},
                {"binder",
                 [this](const Parcel& p) {
                     // A real binder and not null, so that a failed read which cleared the pointer
                     // would show.
                     sp<IBinder> b = sentinelBinder;
                     status_t err = p.readStrongBinder(&b);
                     EXPECT_EQ(err == OK ? binder : sentinelBinder, b);
                     return err;
                 }},
                {"null binder",
                 [this](const Parcel& p) {
                     sp<IBinder> b = sentinelBinder;
                     // The nullable read is needed here, since readStrongBinder answers a null
                     // item with UNEXPECTED_NULL.
                     status_t err = p.readNullableStrongBinder(&b);
                     EXPECT_EQ(err == OK ? nullptr : sentinelBinder, b);
                     return err;
                 }},
                {"fd",
                 [](const Parcel& p) {
                     int fd = -77;
                     status_t err = p.readFileDescriptor(&fd);
                     if (err == OK) {
                         // Not closed afterwards: the descriptor is lent and still belongs to the
                         // parcel.
                         EXPECT_TRUE(isOpen(fd));
                     } else {
                         EXPECT_EQ(-77, fd);
                     }
                     return err;
                 }},
                {"native handle",
                 [](const Parcel& p) {
                     native_handle_t sentinel{};
                     native_handle_t* h = &sentinel;
                     status_t err = p.readNativeHandle(&h);
                     // After a failure h must still point at the stack object, so the function
                     // returns before the code below could close or delete it.
                     if (err != OK) {
                         EXPECT_EQ(&sentinel, h);
                         return err;
                     }
                     EXPECT_NE(nullptr, h);
                     // EXPECT_NE records the failure but goes on, so the null case must leave
                     // before the handle is used.
                     if (h == nullptr) return err;
                     EXPECT_EQ(1, h->numFds);
                     EXPECT_EQ(2, h->numInts);
                     EXPECT_EQ(5, h->data[1]);
                     EXPECT_EQ(6, h->data[2]);
                     native_handle_close(h);
                     native_handle_delete(h);
                     return err;
                 }},
        };
    }

    template <typename T>
    static status_t checkRead(const Parcel& p, status_t (Parcel::*read)(T*) const, T want) {
        // A value that none of the items holds.
        T got = static_cast<T>(want == T{} ? 1 : 0);
        const T before = got;
        status_t err = (p.*read)(&got);
        EXPECT_EQ(err == OK ? want : before, got);
        return err;
    }

    // Runs the reads in order; returns the index of the first one that fails
    // (steps().size() when all succeed), checking that a failed read did not
    // move the parcel.
    size_t readAll(const Parcel& p) const {
        // Also used for the expected count: a result equal to steps().size() means the whole
        // message was read.
        const std::vector<ReadStep> all = steps();
        for (size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(all[i].name);
            const size_t pos = p.dataPosition();
            if (all[i].read(p) != OK) {
                EXPECT_EQ(pos, p.dataPosition()) << "a failed read moved the position";
                // Stops at the first failure. The position has not moved, so the next step would
                // start on the failed item's bytes.
                return i;
            }
        }
        return all.size();
    }

    // Only its address is used, as a marker for the buffer step.
    static constexpr int kSentinel = 0;
    Pipe pipe;
    // Written into the message; sentinelBinder must be another object, so that a failed read can
    // be told from a successful one.
    sp<IBinder> binder = new LocalBinder;
    sp<IBinder> sentinelBinder = new LocalBinder;
    Parcel full;
};

TEST_F(ParcelTruncation, TheWholeMessageReadsBack) {
    full.setDataPosition(0);
    EXPECT_EQ(steps().size(), readAll(full));
    // Nothing may be left over, which shows that steps() covers all that SetUp() wrote.
    EXPECT_EQ(0u, full.dataAvail());
}

TEST_F(ParcelTruncation, EveryCutFailsCleanly) {
    const std::vector<uint8_t> bytes = bytesOf(full);
    // Includes the descriptors held by the fixture and its pipe. Each shortened parcel below owns
    // duplicates and closes them at the end of its turn.
    const size_t fdsBefore = openFdCount();
    size_t lastFailing = 0;
    // Stops one byte short of the full size, so each turn lacks something. The token takes 4 + 11
    // + 1 = 16 bytes, so cuts 0 to 15 fail at step 0, and a cut at 16 gets past it and fails at
    // step 1.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Parcel p;
        // The side tables stay complete: only the byte stream is short.
        ASSERT_EQ(OK, p.setIpcData(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut), full.binders(),
                                   dupAll(full.fds())));
        const size_t failedAt = readAll(p);
        ASSERT_LT(failedAt, steps().size()) << "a truncated message read completely";
        // Cutting later never makes an earlier item fail.
        EXPECT_GE(failedAt, lastFailing);
        lastFailing = failedAt;
    }
    // The longest cut lacks one byte of the last item, the native handle, so the loop has got as
    // far as that step.
    EXPECT_EQ(steps().size() - 1, lastFailing);
    // The handle's descriptor comes before its ints. A cut inside the ints therefore makes the
    // read fail after the descriptor item was seen, and a duplicate made by then has to be closed.
    EXPECT_EQ(fdsBefore, openFdCount()) << "failed reads leaked descriptors";
}

// ============================================================================
// Malformed input built from raw bytes: each rule once.

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // The binders and fds fields are the numbers of entries the test puts in the side tables,
    // which decides whether an index found in the bytes is in range.
    size_t binders;
    size_t fds;
    status_t expected;
    std::function<status_t(const Parcel&)> read;
};

// The helpers from here to readsHandle() return a reader for one kind of item that also checks
// that a failed read left its out-parameter alone. The status goes back to the test, which
// compares it with the expected one.
std::function<status_t(const Parcel&)> readsFd() {
    return [](const Parcel& p) {
        int fd = -77;
        status_t err = p.readFileDescriptor(&fd);
        if (err != OK) {
            EXPECT_EQ(-77, fd);
        }
        return err;
    };
}
std::function<status_t(const Parcel&)> readsBinder(bool nullable) {
    return [nullable](const Parcel& p) {
        sp<IBinder> sentinel = new LocalBinder;
        sp<IBinder> b = sentinel;
        // The two reads differ in how they treat index -1: the nullable one yields a null binder,
        // the other returns UNEXPECTED_NULL.
        status_t err = nullable ? p.readNullableStrongBinder(&b) : p.readStrongBinder(&b);
        if (err != OK) {
            EXPECT_EQ(sentinel, b);
        }
        return err;
    };
}
std::function<status_t(const Parcel&)> readsString() {
    return [](const Parcel& p) {
        std::string s = "sentinel";
        status_t err = p.readString(&s);
        if (err != OK) {
            EXPECT_EQ("sentinel", s);
        }
        return err;
    };
}
std::function<status_t(const Parcel&)> readsBuffer() {
    return [](const Parcel& p) {
        // The parcel object's own address serves as a marker that is not a pointer into its data.
        const void* data = &p;
        size_t length = 99;
        status_t err = p.readBuffer(&data, &length);
        if (err != OK) {
            EXPECT_EQ(&p, data);
            EXPECT_EQ(99u, length);
        }
        return err;
    };
}
std::function<status_t(const Parcel&)> readsHandle() {
    return [](const Parcel& p) {
        native_handle_t sentinel{};
        native_handle_t* h = &sentinel;
        status_t err = p.readNativeHandle(&h);
        if (err != OK) {
            // The marker lives on the stack and must not be closed or deleted, so cleanup is only
            // in the success branch.
            EXPECT_EQ(&sentinel, h);
        } else if (h != nullptr) {
            native_handle_close(h);
            native_handle_delete(h);
        }
        return err;
    };
}

TEST(ParcelMalformed, EveryRuleRejectsWithoutSideEffects) {
    const uint32_t binderTag = Parcel::kBinderTag;
    const uint32_t fdTag = Parcel::kFdTag;
    // Where two rules could apply, the expected status shows which check comes first. A lone fd
    // tag is BAD_TYPE for a binder read, but a lone binder tag is NOT_ENOUGH_DATA, so the tag is
    // judged before the index is needed. String length 4 with "abcd" needs 5 more bytes, padded to
    // 8: with 4 there is no room for the NUL, and with 5 the padding is absent, both
    // NOT_ENOUGH_DATA. With length 3 and "abcd" there is room, but the fourth byte is not NUL, so
    // BAD_VALUE.
    const std::vector<MalformedCase> cases = {
            {"binder where fd expected", Bytes().u32(binderTag).u32(0).data, 1, 1, BAD_TYPE, readsFd()},
            {"fd where binder expected", Bytes().u32(fdTag).u32(0).data, 1, 1, BAD_TYPE, readsBinder(true)},
            {"int where binder expected", Bytes().u32(0).i32(-1).data, 0, 0, BAD_TYPE, readsBinder(true)},
            {"binder index past table", Bytes().u32(binderTag).i32(1).data, 1, 0, BAD_VALUE, readsBinder(true)},
            {"binder index -2", Bytes().u32(binderTag).i32(-2).data, 1, 0, BAD_VALUE, readsBinder(true)},
            {"binder index into empty table", Bytes().u32(binderTag).i32(0).data, 0, 0, BAD_VALUE, readsBinder(false)},
            {"null binder where one is required", Bytes().u32(binderTag).i32(-1).data, 0, 0, UNEXPECTED_NULL,
             readsBinder(false)},
            {"binder tag without index", Bytes().u32(binderTag).data, 1, 0, NOT_ENOUGH_DATA, readsBinder(true)},
            {"fd tag without index where binder expected", Bytes().u32(fdTag).data, 1, 0, BAD_TYPE, readsBinder(true)},
            {"binder tag cut inside", Bytes().raw("RN").data, 1, 0, NOT_ENOUGH_DATA, readsBinder(true)},
            {"nothing where binder expected", Bytes().data, 1, 0, NOT_ENOUGH_DATA, readsBinder(true)},
            {"fd index past table", Bytes().u32(fdTag).u32(1).data, 0, 1, BAD_VALUE, readsFd()},
            {"fd index huge", Bytes().u32(fdTag).u32(0x80000000u).data, 0, 1, BAD_VALUE, readsFd()},
            {"bool 2", Bytes().u32(2).data, 0, 0, BAD_VALUE,
             [](const Parcel& p) {
                 // The value 2 is neither false nor true on the wire. It is refused, not taken as
                 // "non-zero", and b keeps its start value.
                 bool b = true;
                 status_t err = p.readBool(&b);
                 EXPECT_TRUE(b);
                 return err;
             }},
            {"bool 0x100", Bytes().u32(0x100).data, 0, 0, BAD_VALUE,
             [](const Parcel& p) {
                 // The low byte of 0x100 is 0, so a reader looking at one byte would accept it as
                 // false. The whole 4-byte word has to be 0 or 1.
                 bool b = false;
                 status_t err = p.readBool(&b);
                 EXPECT_FALSE(b);
                 return err;
             }},
            {"string length past end", Bytes().u32(5).raw("abc").u32(0).data, 0, 0, NOT_ENOUGH_DATA, readsString()},
            {"string length 2^32-1", Bytes().u32(0xffffffffu).u32(0).data, 0, 0, NOT_ENOUGH_DATA, readsString()},
            {"string length fills the rest, no room for NUL", Bytes().u32(4).raw("abcd").data, 0, 0, NOT_ENOUGH_DATA,
             readsString()},
            {"string without NUL", Bytes().u32(3).raw("abcd").data, 0, 0, BAD_VALUE, readsString()},
            {"string without padding", Bytes().u32(4).raw("abcd").raw(std::string(1, '\0')).data, 0, 0, NOT_ENOUGH_DATA,
             readsString()},
            {"buffer length past end", Bytes().u32(9).raw("abcdefgh").data, 0, 0, NOT_ENOUGH_DATA, readsBuffer()},
            {"buffer length 2^32-1", Bytes().u32(0xffffffffu).data, 0, 0, NOT_ENOUGH_DATA, readsBuffer()},
            {"buffer without padding", Bytes().u32(3).raw("abc").data, 0, 0, NOT_ENOUGH_DATA, readsBuffer()},
            {"native handle fds above limit", Bytes().i32(NATIVE_HANDLE_MAX_FDS + 1).i32(0).data, 0, 0, BAD_VALUE,
             readsHandle()},
            {"native handle ints above limit", Bytes().i32(0).i32(NATIVE_HANDLE_MAX_INTS + 1).data, 0, 0, BAD_VALUE,
             readsHandle()},
            {"native handle ints INT32_MAX", Bytes().i32(0).i32(INT32_MAX).data, 0, 0, BAD_VALUE, readsHandle()},
            {"native handle -1 fds with ints", Bytes().i32(-1).i32(0).data, 0, 0, BAD_VALUE, readsHandle()},
            {"native handle negative ints", Bytes().i32(0).i32(-1).data, 0, 0, BAD_VALUE, readsHandle()},
            {"native handle counts beyond the data", Bytes().i32(0).i32(3).i32(1).data, 0, 0, NOT_ENOUGH_DATA,
             readsHandle()},
            {"native handle fd item is a binder", Bytes().i32(1).i32(0).u32(binderTag).i32(0).data, 1, 1, BAD_TYPE,
             readsHandle()},
            {"native handle second fd index bad", Bytes().i32(2).i32(0).u32(fdTag).u32(0).u32(fdTag).u32(5).data, 0, 1,
             BAD_VALUE, readsHandle()},
            {"native handle header truncated", Bytes().i32(1).data, 0, 0, NOT_ENOUGH_DATA, readsHandle()},
            {"wrong interface token", Bytes().u32(3).raw("abc").u32(0).data, 0, 0, BAD_VALUE,
             [](const Parcel& p) { return p.enforceInterface("abd") ? OK : BAD_VALUE; }},
            {"token that only starts with the descriptor", Bytes().u32(4).raw("abcd").u32(0).data, 0, 0, BAD_VALUE,
             [](const Parcel& p) { return p.enforceInterface("abc") ? OK : BAD_VALUE; }},
            {"token shorter than the descriptor", Bytes().u32(2).raw("ab").u32(0).data, 0, 0, BAD_VALUE,
             [](const Parcel& p) { return p.enforceInterface("abc") ? OK : BAD_VALUE; }},
            {"token that is not a string", Bytes().u32(0x41414141).data, 0, 0, BAD_VALUE,
             [](const Parcel& p) { return p.enforceInterface("AAAA") ? OK : BAD_VALUE; }},
            {"int64 in 4 bytes", Bytes().u32(1).data, 0, 0, NOT_ENOUGH_DATA,
             [](const Parcel& p) {
                 // Only 4 of the 8 bytes are there, so neither half may be stored.
                 int64_t v = 9;
                 status_t err = p.readInt64(&v);
                 EXPECT_EQ(9, v);
                 return err;
             }},
    };
    Pipe pipe;
    const size_t fdsBefore = openFdCount();
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sp<IBinder>> binders;
        for (size_t i = 0; i < c.binders; ++i) binders.push_back(new LocalBinder);
        std::vector<int> fds;
        // Each entry is a duplicate that the parcel takes over, so the pipe's end survives all the
        // cases.
        for (size_t i = 0; i < c.fds; ++i) fds.push_back(dup(pipe.read()));
        Parcel p;
        // setIpcData accepts these bytes: it does not compare them with the tables. The errors
        // appear when an item is read.
        ASSERT_EQ(OK, p.setIpcData(c.bytes, binders, fds));
        EXPECT_EQ(c.expected, c.read(p));
        // The position returns to the start even when part of the item was valid, as with a handle
        // whose first descriptor is good and whose second index is out of range.
        EXPECT_EQ(0u, p.dataPosition());
    }
    // In that same case a duplicate made for the first descriptor must not outlive the failed
    // read.
    EXPECT_EQ(fdsBefore, openFdCount());
}

TEST(ParcelMalformed, EnforceInterfaceConsumesOnlyAMatch) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInterfaceToken("a.b@1.0::IFoo"));
    ASSERT_EQ(OK, p.writeInt32(3));
    p.setDataPosition(0);
    // Same length and a different ending, so the contents are compared and not just the size. The
    // position stays, which lets a caller try another descriptor.
    EXPECT_FALSE(p.enforceInterface("a.b@1.0::IBar"));
    EXPECT_EQ(0u, p.dataPosition());
    EXPECT_FALSE(p.enforceInterface(nullptr));
    // Succeeds only because neither the mismatch nor the null descriptor above moved the position.
    EXPECT_TRUE(p.enforceInterface("a.b@1.0::IFoo"));
    int32_t v = 0;
    // A match moves past the whole token with its padding, straight to the next item.
    ASSERT_EQ(OK, p.readInt32(&v));
    EXPECT_EQ(3, v);
}

TEST(ParcelMalformed, BadWritesAreRefused) {
    Parcel p;
    EXPECT_EQ(BAD_VALUE, p.writeFileDescriptor(-1));
    // Above any descriptor limit, so never open (a closed low number could be
    // handed out again by the dup() of the next write).
    const int closed = 1 << 24;
    ASSERT_FALSE(isOpen(closed));
    EXPECT_EQ(BAD_VALUE, p.writeFileDescriptor(closed));
    EXPECT_EQ(BAD_VALUE, p.writeCString(nullptr));
    // Null is refused because the length is 1; a null pointer with length 0 is a valid empty
    // buffer.
    EXPECT_EQ(BAD_VALUE, p.writeBuffer(nullptr, 1));
    // Built by hand because native_handle_create does not make a handle with a negative count.
    native_handle_t bad{};
    bad.version = sizeof(native_handle_t);
    bad.numFds = -1;
    bad.numInts = 0;
    EXPECT_EQ(BAD_VALUE, p.writeNativeHandle(&bad));
    // A handle with a descriptor that is not open: nothing is written.
    native_handle_t* h = native_handle_create(2, 0);
    ASSERT_NE(nullptr, h);
    // Descriptor 0 is normally open, so the first entry can be copied before the second one fails.
    // That copy must then be taken back out of the parcel.
    h->data[0] = 0;
    h->data[1] = closed;
    EXPECT_EQ(BAD_VALUE, p.writeNativeHandle(h));
    native_handle_delete(h);
    // Covers all the refused writes above at once: none may leave bytes or a descriptor behind.
    EXPECT_EQ(0u, p.dataSize());
    EXPECT_TRUE(p.fds().empty());
}

TEST(ParcelMalformed, SetDataPositionClampsToTheEnd) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(1));
    p.setDataPosition(1000);
    // Clamped to the 4 bytes that were written, so a position past the end cannot make dataAvail()
    // wrap below zero.
    EXPECT_EQ(4u, p.dataPosition());
    EXPECT_EQ(0u, p.dataAvail());
    // An unaligned position reads what is there, without running past the end.
    p.setDataPosition(2);
    int32_t v = 0;
    // Only 2 of the 4 bytes needed remain after position 2.
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&v));
}

// ============================================================================
// Raw items: write / read / readInplace, the device's block I/O.

// Leaves `p` empty with storage that still holds 0xff bytes, so that padding
// which is not written explicitly shows up in the next write.
void dirty(Parcel& p) {
    // Larger than what the callers write afterwards, so their items land in memory that was filled
    // with 0xff. The function returns void because ASSERT leaves it with a plain return.
    const std::vector<uint8_t> ones(1024, 0xff);
    ASSERT_EQ(OK, p.write(ones.data(), ones.size()));
    p.freeData();
}

TEST(ParcelRawItems, WriteAppendsTheBytesThenZeroPadding) {
    const std::string source = "abcdefghi";
    for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9}) {
        SCOPED_TRACE("length " + std::to_string(len));
        Parcel p;
        dirty(p);
        // Puts an item in front, so the raw bytes are shown to follow existing data and not just
        // to start at 0.
        ASSERT_EQ(OK, p.writeInt32(0x01020304));
        ASSERT_EQ(OK, p.write(source.data(), len));
        std::vector<uint8_t> want = {4, 3, 2, 1};
        want.insert(want.end(), source.begin(), source.begin() + static_cast<long>(len));
        // Rounds up to the next multiple of 4: length 5 gives 8, length 8 stays 8 and length 0
        // adds nothing. The first 4 bytes are the integer.
        want.resize(4 + ((len + 3) & ~size_t(3)), 0);
        EXPECT_EQ(want, bytesOf(p));
    }
}

TEST(ParcelRawItems, LengthPrefixedItemsPadWithZerosOverReusedMemory) {
    Parcel p;
    dirty(p);
    ASSERT_EQ(OK, p.writeCString("abcd"));
    ASSERT_EQ(OK, p.writeBuffer("x", 1));
    // "abcd" fills its slot, so the NUL and three zeros take a slot of their own; "x" needs three
    // zeros. Stale 0xff bytes would show in either place.
    EXPECT_EQ(Bytes().u32(4).raw("abcd").u32(0).u32(1).raw("x").raw(std::string(3, '\0')).data, bytesOf(p));
}

TEST(ParcelRawItems, BadWritesChangeNothing) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(9));
    const Snapshot before(p);
    EXPECT_EQ(BAD_VALUE, p.write(nullptr, 1));
    EXPECT_EQ(NO_MEMORY, p.write("x", SIZE_MAX));
    // Adding 3 to SIZE_MAX - 2 wraps to 0, so a size check made on the rounded length would see an
    // empty item. The length has to be tested before it is rounded.
    EXPECT_EQ(NO_MEMORY, p.write("x", SIZE_MAX - 2));  // padding would wrap around
    // The source is far shorter than the lengths given here, so the refusal must come before any
    // byte is copied.
    EXPECT_EQ(NO_MEMORY, p.write("x", Parcel::kMaxDataSize + 1));
    EXPECT_TRUE(before == Snapshot(p));
    // Null with length 0 is a valid empty write that adds nothing.
    EXPECT_EQ(OK, p.write(nullptr, 0));
    EXPECT_TRUE(before == Snapshot(p));
}

TEST(ParcelRawItems, WriteFromInsideTheParcelSurvivesItsGrowth) {
    Parcel p;
    // Enough to fill the first allocation, so that the self-append moves it.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(OK, p.writeUint32(i));
    // Copied out first, because the next write can move the parcel's storage.
    const std::vector<uint8_t> once = bytesOf(p);
    // The source is the parcel's own storage. If growing it frees the old block before the bytes
    // are taken, the source pointer dangles.
    ASSERT_EQ(OK, p.write(p.data(), p.dataSize()));
    std::vector<uint8_t> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(twice, bytesOf(p));
    // The same through a length-prefixed item read from the parcel itself.
    const void* inner = nullptr;
    size_t length = 0;
    Parcel q;
    ASSERT_EQ(OK, q.writeBuffer(once.data(), once.size()));
    ASSERT_EQ(OK, q.readBuffer(&inner, &length));
    // inner points into q, so this write has the same hazard with a length prefix added in front.
    ASSERT_EQ(OK, q.writeBuffer(inner, length));
    const void* copied = nullptr;
    // The read position already stands after the first item, so this read returns the appended
    // copy.
    ASSERT_EQ(OK, q.readBuffer(&copied, &length));
    ASSERT_EQ(once.size(), length);
    EXPECT_EQ(0, std::memcmp(once.data(), copied, length));
}

struct RawReadCase {
    const char* name;
    size_t start;
    size_t len;
    // When this is false the read must fail with NOT_ENOUGH_DATA and leave the position at start;
    // end is then not used.
    bool ok;
    size_t end;  // position after a successful read
};

TEST(ParcelRawItems, ReadAndReadInplaceTakeThePaddedLength) {
    // Twelve bytes, three slots, each with a different value so that a copy from a wrong offset is
    // noticed.
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The padded length decides. A read of 9 from 0 takes 12 bytes and fits, while 5 from 8 needs
    // 8 with only 4 left, although "padding missing" is the sole thing wrong with it. SIZE_MAX - 2
    // would round to 0 by wrapping and must be refused, not treated as an empty read.
    constexpr RawReadCase kCases[] = {
            {"zero length", 0, 0, true, 0},
            {"zero length at the end", 12, 0, true, 12},
            {"one byte takes a slot", 0, 1, true, 4},
            {"unaligned 5", 0, 5, true, 8},
            {"unaligned 9 ends at the end", 0, 9, true, 12},
            {"everything", 0, 12, true, 12},
            {"the exact rest", 8, 4, true, 12},
            {"past the end", 0, 13, false, 0},
            {"padding missing", 8, 5, false, 0},
            {"one byte at the end", 12, 1, false, 0},
            {"SIZE_MAX", 0, SIZE_MAX, false, 0},
            {"padding would wrap", 4, SIZE_MAX - 2, false, 0},
    };
    for (const RawReadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Parcel p;
        ASSERT_EQ(OK, p.setIpcData(bytes, {}, {}));

        p.setDataPosition(c.start);
        // Larger than any successful read, to see that read copies `len`
        // bytes and not the padding.
        std::vector<uint8_t> out(16, 0xee);
        const status_t err = p.read(out.data(), c.len);
        EXPECT_EQ(c.ok ? OK : NOT_ENOUGH_DATA, err);
        EXPECT_EQ(c.ok ? c.end : c.start, p.dataPosition());
        std::vector<uint8_t> want(16, 0xee);
        if (c.ok) std::copy_n(bytes.begin() + static_cast<long>(c.start), c.len, want.begin());
        // On success only the first len bytes changed; on failure the whole buffer still holds
        // 0xee.
        EXPECT_EQ(want, out);

        // Back to the start, since a successful read above has moved the position.
        p.setDataPosition(c.start);
        const void* at = p.readInplace(c.len);
        // readInplace copies nothing: it returns a pointer into the parcel's storage, or null when
        // the padded length does not fit.
        EXPECT_EQ(c.ok ? static_cast<const void*>(p.data() + c.start) : nullptr, at);
        EXPECT_EQ(c.ok ? c.end : c.start, p.dataPosition());
    }
}

TEST(ParcelRawItems, EdgeReads) {
    Parcel empty;
    // Null is how readInplace reports failure, so an empty parcel has to return some other pointer
    // for a zero length.
    EXPECT_NE(nullptr, empty.readInplace(0)) << "a zero length always succeeds";
    EXPECT_EQ(nullptr, empty.readInplace(1));
    EXPECT_EQ(OK, empty.read(nullptr, 0));
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(1));
    p.setDataPosition(0);
    // Four bytes are available, so the null destination alone is the reason for the refusal.
    EXPECT_EQ(BAD_VALUE, p.read(nullptr, 4));
    EXPECT_EQ(0u, p.dataPosition());
}

// Large blocks are recycled from parcel to parcel within a thread: the next
// parcel must still show only what was written into it.
TEST(ParcelRawItems, RecycledBlocksNeverShowOldBytes) {
    constexpr size_t kBig = 256 * 1024;
    const std::vector<uint8_t> ones(kBig, 0xff);
    // 100001 is one more than a multiple of 4, so the payload ends with one byte in its last slot
    // and three bytes of padding.
    const std::vector<uint8_t> payload(100001, 0x11);
    // Three ways to fill the block: one raw write, one length-prefixed buffer, and many single
    // bools.
    for (int road = 0; road < 3; ++road) {
        SCOPED_TRACE(road);
        {
            // Ends before the next parcel is used, so that its block full of 0xff is there to be
            // recycled.
            Parcel old;
            ASSERT_EQ(OK, old.write(ones.data(), ones.size()));
        }
        Parcel p;
        ASSERT_EQ(OK, p.writeInt32(-2));
        if (road == 0) {
            ASSERT_EQ(OK, p.write(payload.data(), payload.size()));
        } else if (road == 1) {
            ASSERT_EQ(OK, p.writeBuffer(payload.data(), payload.size()));
        } else {
            // 100001 slots come to 400004 bytes, more than the 256 KiB block, so this way also
            // takes the parcel through growth.
            for (size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(OK, p.writeBool(i % 2 == 0));
        }
        size_t nonZeroPadding = 0;
        const size_t end = p.dataSize();
        if (road != 2) {
            // The last slot holds one payload byte at end - 4 and padding in the three bytes after
            // it.
            for (size_t i = end - 3; i < end; ++i) nonZeroPadding += p.data()[i] != 0;
            EXPECT_EQ(0x11, p.data()[end - 4]);
        } else {
            // Each bool is 0 or 1 in the low byte of its slot, so the other three bytes must be
            // zero. The loop starts at 4 to pass over the -2, whose bytes are not zero.
            for (size_t i = 4; i < end; ++i) nonZeroPadding += (i % 4 != 0) && p.data()[i] != 0;
        }
        EXPECT_EQ(0u, nonZeroPadding);
        EXPECT_EQ(0xfe, p.data()[0]);
    }
}

TEST(ParcelRawItems, LargeParcelsOnAnEndingThreadRoundTrip) {
    // The block kept for the thread is released when it ends (the leak
    // checker of the sanitizer build watches this).
    std::vector<uint8_t> got;
    std::thread worker([&got] {
        std::vector<uint8_t> bytes(300 * 1024);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        {
            // Destroyed before the second parcel is filled, so the thread has a large block to
            // keep and use again.
            Parcel first;
            ASSERT_EQ(OK, first.write(bytes.data(), bytes.size()));
        }
        Parcel second;
        ASSERT_EQ(OK, second.write(bytes.data(), bytes.size()));
        // Sized after both writes succeeded. A failed ASSERT in the lambda returns from the lambda
        // only, and the size check after the join then sees an empty vector.
        got.resize(bytes.size());
        ASSERT_EQ(OK, second.read(got.data(), got.size()));
        EXPECT_EQ(bytes, got);
    });
    // The worker fills got through a reference, so it may be read only after the join.
    worker.join();
    EXPECT_EQ(300u * 1024, got.size());
}

// ============================================================================
// Transport receive path: ipcResize, ipcData, ipcSetObjects.

TEST(ParcelIpcReceive, ResizeKeepsTheBytesAndTheTablesAndRewinds) {
    sp<IBinder> binder = new LocalBinder;
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(7));
    ASSERT_EQ(OK, p.writeStrongBinder(binder));
    int32_t skipped = 0;
    // Moves the position to 4, which makes the rewind by ipcResize visible.
    ASSERT_EQ(OK, p.readInt32(&skipped));
    const std::vector<uint8_t> written = bytesOf(p);

    // Grows from 12 bytes, 4 for the int and 8 for the binder item, to 20. The transport then
    // fills the added part itself through ipcData().
    ASSERT_EQ(OK, p.ipcResize(written.size() + 8));
    EXPECT_EQ(written.size() + 8, p.dataSize());
    EXPECT_EQ(0u, p.dataPosition());
    EXPECT_EQ(1u, p.binders().size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), p.data()));
    const std::vector<uint8_t> tail = Bytes().i32(-5).u32(0xdeadbeef).data;
    std::memcpy(p.ipcData() + written.size(), tail.data(), tail.size());
    int32_t v = 0;
    sp<IBinder> b;
    int32_t filled = 0;
    uint32_t filled2 = 0;
    ASSERT_EQ(OK, p.readInt32(&v));
    ASSERT_EQ(OK, p.readStrongBinder(&b));
    ASSERT_EQ(OK, p.readInt32(&filled));
    ASSERT_EQ(OK, p.readUint32(&filled2));
    EXPECT_EQ(7, v);
    // The binder item still resolves, so the resize kept the table entry that its index refers to.
    EXPECT_EQ(binder, b);
    EXPECT_EQ(-5, filled);
    EXPECT_EQ(0xdeadbeefu, filled2);

    ASSERT_EQ(OK, p.ipcResize(4));
    // Shrinking cuts the end off and keeps the front: the first integer stays as it was.
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 4), bytesOf(p));
    EXPECT_EQ(0u, p.dataPosition());
    ASSERT_EQ(OK, p.ipcResize(0));
    EXPECT_EQ(0u, p.dataSize());
}

TEST(ParcelIpcReceive, LargeResizesKeepTheirContents) {
    // Sizes of the large blocks that realloc moves by remapping.
    Parcel p;
    constexpr size_t kFirst = 512 * 1024;
    ASSERT_EQ(OK, p.ipcResize(kFirst));
    // 7 is odd, so the pattern goes through all 256 byte values before it repeats, and contents
    // shifted by a few bytes would not match.
    for (size_t i = 0; i < kFirst; ++i) p.ipcData()[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(OK, p.ipcResize(2 * kFirst));
    size_t wrong = 0;
    // Mismatches are counted and checked once, which avoids a separate failure message for each
    // wrong byte.
    for (size_t i = 0; i < kFirst; ++i) wrong += p.data()[i] != static_cast<uint8_t>(i * 7);
    EXPECT_EQ(0u, wrong);
    // Writes after a resize append after the resized data.
    ASSERT_EQ(OK, p.writeInt32(3));
    EXPECT_EQ(2 * kFirst + 4, p.dataSize());
}

TEST(ParcelIpcReceive, ResizeAboveTheCapChangesNothing) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(1));
    ASSERT_EQ(OK, p.writeInt32(2));
    int32_t v = 0;
    // Position 4 is checked in the loop, because Snapshot does not record it and a refused resize
    // must not rewind.
    ASSERT_EQ(OK, p.readInt32(&v));
    const Snapshot before(p);
    for (size_t size : {Parcel::kMaxDataSize + 1, SIZE_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(NO_MEMORY, p.ipcResize(size));
        EXPECT_TRUE(before == Snapshot(p));
        EXPECT_EQ(4u, p.dataPosition());
    }
    // The cap itself is allowed; one byte more is not.
    ASSERT_EQ(OK, p.ipcResize(Parcel::kMaxDataSize));
    EXPECT_EQ(Parcel::kMaxDataSize, p.dataSize());
}

TEST(ParcelIpcReceive, SetObjectsInstallsTheTablesTheBytesReferTo) {
    Pipe pipe;
    sp<IBinder> binder = new LocalBinder;
    const std::vector<uint8_t> wire = Bytes().u32(Parcel::kBinderTag).i32(0).u32(Parcel::kFdTag).u32(0).data;
    Parcel p;
    // The transport's order: make room, copy the bytes in, then install the tables that those
    // bytes index.
    ASSERT_EQ(OK, p.ipcResize(wire.size()));
    std::memcpy(p.ipcData(), wire.data(), wire.size());
    const int fd = dup(pipe.read());
    ASSERT_EQ(OK, p.ipcSetObjects({binder}, {fd}));
    EXPECT_EQ(0u, p.dataPosition());
    sp<IBinder> b;
    int got = -1;
    ASSERT_EQ(OK, p.readStrongBinder(&b));
    ASSERT_EQ(OK, p.readFileDescriptor(&got));
    EXPECT_EQ(binder, b);
    // The same number comes back, so the parcel has taken the descriptor over and the test must
    // not close it.
    EXPECT_EQ(fd, got);

    ASSERT_EQ(OK, p.ipcSetObjects({}, {}));
    EXPECT_FALSE(isOpen(fd)) << "replaced tables close their descriptors";
    // The bytes now hold indexes into empty tables. That is allowed: the tables are replaced on
    // their own, and an index is checked when its item is read.
    EXPECT_EQ(wire, bytesOf(p)) << "the data stay";
    EXPECT_EQ(0u, p.dataPosition());
}

// Both ways a transport installs side tables must validate them alike.
struct InstallCase {
    const char* name;
    size_t binders;
    // Open fds to hand in, then whether a -1 goes between them.
    size_t fds;
    bool negativeFd;
    status_t expected;
};

TEST(ParcelIpcReceive, RejectedTablesAreClosedAndChangeNothing) {
    using Install = std::function<status_t(Parcel&, std::vector<sp<IBinder>>, std::vector<int>)>;
    // Each installer runs against all the cases, so a rule kept by one and not by the other shows
    // up under its name.
    const std::vector<std::pair<const char*, Install>> installers = {
            {"ipcSetObjects", [](Parcel& p, std::vector<sp<IBinder>> b,
                                 std::vector<int> f) { return p.ipcSetObjects(std::move(b), std::move(f)); }},
            {"setIpcData",
             [](Parcel& p, std::vector<sp<IBinder>> b, std::vector<int> f) {
                 // Brings new bytes as well. A refusal must therefore keep the old data, which the
                 // Snapshot comparison covers.
                 return p.setIpcData(Bytes().u32(1).data, std::move(b), std::move(f));
             }},
    };
    // Binders and descriptors are added together against the cap: kMaxObjects - 2 binders and 2
    // descriptors just fit, while kMaxObjects binders and 1 descriptor do not.
    constexpr InstallCase kCases[] = {
            {"negative fd among open ones", 1, 2, true, BAD_VALUE},
            {"binders over the cap", Parcel::kMaxObjects + 1, 1, false, NO_MEMORY},
            {"binders and fds over the cap together", Parcel::kMaxObjects, 1, false, NO_MEMORY},
            {"binders and fds at the cap", Parcel::kMaxObjects - 2, 2, false, OK},
    };
    Pipe pipe;
    sp<IBinder> binder = new LocalBinder;
    for (const auto& [how, install] : installers) {
        for (const InstallCase& c : kCases) {
            SCOPED_TRACE(std::string(how) + ": " + c.name);
            Parcel p;
            ASSERT_EQ(OK, p.writeFileDescriptor(pipe.read()));
            ASSERT_EQ(OK, p.writeInt32(5));
            // The descriptor item takes 8 bytes, so the position stands at the integer. A refused
            // install must leave it there; an accepted one sets it to 0.
            p.setDataPosition(8);
            const int held = p.fds()[0];
            const Snapshot before(p);
            // Counted before the duplicates are made, so a refused install has to close all of
            // them to get back to this number.
            const size_t fdsBefore = openFdCount();

            std::vector<int> fds;
            for (size_t i = 0; i < c.fds; ++i) {
                fds.push_back(dup(pipe.write()));
                // Gives open, -1, open. The descriptors on both sides of the bad entry must be
                // closed, so cleanup may not stop at it.
                if (c.negativeFd && i == 0) fds.push_back(-1);
            }
            // A copy for the later comparison, since the vector itself is moved into the call.
            const std::vector<int> handedIn = fds;
            // Repeats one binder in all the entries. The cap counts entries, not distinct objects.
            EXPECT_EQ(c.expected, install(p, std::vector<sp<IBinder>>(c.binders, binder), std::move(fds)));
            if (c.expected == OK) {
                EXPECT_FALSE(isOpen(held)) << "the replaced fd is closed";
                // The same numbers in the same order: the descriptors were adopted, not
                // duplicated.
                EXPECT_EQ(handedIn, p.fds());
                EXPECT_EQ(0u, p.dataPosition());
                continue;
            }
            EXPECT_EQ(fdsBefore, openFdCount()) << "handed-in fds leaked";
            EXPECT_TRUE(isOpen(held)) << "the parcel's own fd survives";
            EXPECT_TRUE(before == Snapshot(p));
            EXPECT_EQ(8u, p.dataPosition());
        }
    }
}

// ============================================================================
// Limits: a write that would pass a cap gets NO_MEMORY and changes nothing.

std::vector<std::pair<const char*, std::function<status_t(Parcel&)>>> oneOfEachWrite(int fd) {
    // One small write of each kind, shared by both limit tests. The fd is borrowed for the call
    // and stays with the caller. ObjectCap picks out "binder", "fd" and "handle with fd" by name,
    // so renaming an entry changes what that test expects of it.
    return {
            {"int32", [](Parcel& p) { return p.writeInt32(1); }},
            {"int64", [](Parcel& p) { return p.writeInt64(1); }},
            {"bool", [](Parcel& p) { return p.writeBool(true); }},
            {"string", [](Parcel& p) { return p.writeString(std::string("abc")); }},
            {"token", [](Parcel& p) { return p.writeInterfaceToken("a@1.0::I"); }},
            {"buffer", [](Parcel& p) { return p.writeBuffer("abcd", 4); }},
            {"raw", [](Parcel& p) { return p.write("abc", 3); }},
            {"null binder", [](Parcel& p) { return p.writeStrongBinder(nullptr); }},
            {"binder", [](Parcel& p) { return p.writeStrongBinder(new LocalBinder); }},
            {"fd", [fd](Parcel& p) { return p.writeFileDescriptor(fd); }},
            {"null handle", [](Parcel& p) { return p.writeNativeHandle(nullptr); }},
            {"handle with fd",
             [fd](Parcel& p) {
                 native_handle_t* h = native_handle_create(1, 1);
                 h->data[0] = fd;
                 status_t err = p.writeNativeHandle(h);
                 // Frees the structure only, so the borrowed descriptor stays open for the next
                 // write.
                 native_handle_delete(h);
                 return err;
             }},
    };
}

TEST(ParcelLimits, DataSizeCap) {
    Pipe pipe;
    Parcel p;
    // Four bytes short of the cap, which leaves exactly the room for a buffer's length prefix.
    const std::vector<uint8_t> big(Parcel::kMaxDataSize - 4, 0xab);
    // This length is 4 more than the vector holds, so the refusal must come before the source is
    // read.
    EXPECT_EQ(NO_MEMORY, p.writeBuffer(big.data(), Parcel::kMaxDataSize));
    EXPECT_EQ(NO_MEMORY, p.writeBuffer(big.data(), SIZE_MAX));
    EXPECT_EQ(0u, p.dataSize());
    ASSERT_EQ(OK, p.writeBuffer(big.data(), big.size()));
    ASSERT_EQ(Parcel::kMaxDataSize, p.dataSize());
    // One snapshot serves the whole loop, because each write is refused and none may change the
    // parcel.
    const Snapshot full(p);
    for (const auto& [name, write] : oneOfEachWrite(pipe.read())) {
        SCOPED_TRACE(name);
        EXPECT_EQ(NO_MEMORY, write(p));
        // For "fd" and "handle with fd" this includes the table size: a descriptor must not stay
        // in the table when its bytes find no room.
        EXPECT_TRUE(full == Snapshot(p)) << "a refused write changed the parcel";
    }
    // An unaligned length whose padding reaches exactly the cap fits.
    Parcel r;
    ASSERT_EQ(OK, r.writeInt32(1));
    // 4 + (cap - 7) is cap - 3, and three bytes of padding bring it to the cap exactly.
    ASSERT_EQ(OK, r.write(big.data(), Parcel::kMaxDataSize - 7));
    EXPECT_EQ(Parcel::kMaxDataSize, r.dataSize());
    // The last byte is padding. The source is all 0xab, so a zero here cannot have come from it.
    EXPECT_EQ(0, r.data()[Parcel::kMaxDataSize - 1]);
    // setIpcData refuses oversized data and still owns (closes) the fds.
    const int fd = dup(pipe.read());
    Parcel q;
    EXPECT_EQ(NO_MEMORY, q.setIpcData(std::vector<uint8_t>(Parcel::kMaxDataSize + 4), {}, {fd}));
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(0u, q.dataSize());
}

TEST(ParcelLimits, ObjectCap) {
    Pipe pipe;
    Parcel p;
    sp<IBinder> b = new LocalBinder;
    // Binders and fds share the cap.
    for (size_t i = 0; i + 1 < Parcel::kMaxObjects; ++i) ASSERT_EQ(OK, p.writeStrongBinder(b));
    // The loop wrote one binder fewer than the cap, so this descriptor takes the last entry.
    ASSERT_EQ(OK, p.writeFileDescriptor(pipe.read()));
    for (const auto& [name, write] : oneOfEachWrite(pipe.read())) {
        SCOPED_TRACE(name);
        // Taken again for each write, because the plain ones succeed and make the parcel larger.
        const Snapshot full(p);
        const status_t err = write(p);
        // A null binder and a null handle take no table entry, so both are still accepted when the
        // tables are full.
        const bool addsObject =
                std::string(name) == "binder" || std::string(name) == "fd" || std::string(name) == "handle with fd";
        if (addsObject) {
            EXPECT_EQ(NO_MEMORY, err);
            EXPECT_TRUE(full == Snapshot(p));
        } else {
            EXPECT_EQ(OK, err) << "plain data is not limited by the object cap";
        }
    }
    // A transport cannot hand in more objects than a parcel may hold.
    std::vector<sp<IBinder>> binders(Parcel::kMaxObjects, b);
    const int first = dup(pipe.read());
    Parcel q;
    // The binders alone reach the cap, so the one descriptor is too many. It has been handed over
    // all the same, and the refused call must close it.
    EXPECT_EQ(NO_MEMORY, q.setIpcData({}, std::move(binders), {first}));
    EXPECT_FALSE(isOpen(first));
}

}  // namespace
