// Vector encoding of the shared marshalling: scalar vectors go through the
// parcel as one block, and a peer that writes or reads them item by item
// must see exactly the same bytes.

#include <camres/hidl/Marshal.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ::android::BAD_VALUE;
using ::android::NO_MEMORY;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::camres::hidl::readValue;
using ::camres::hidl::writeValue;

std::vector<uint8_t> bytesOf(const Parcel& p) { return {p.data(), p.data() + p.dataSize()}; }

// The item-by-item encoding: the count, then one scalar item per element.
template <typename T>
status_t writeItemByItem(Parcel& p, const hidl_vec<T>& v) {
    status_t err = p.writeUint32(static_cast<uint32_t>(v.size()));
    for (size_t i = 0; err == OK && i < v.size(); ++i) err = writeValue(p, v[i]);
    return err;
}

template <typename T>
hidl_vec<T> sample(size_t count) {
    hidl_vec<T> v(count);
    const T edges[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T{0}, T{1}};
    for (size_t i = 0; i < count; ++i) {
        // Every byte of an element differs, so that a swapped or shifted byte shows.
        v[i] = i < 4 ? edges[i] : static_cast<T>(0x0102030405060708ull * (i + 1));
    }
    return v;
}

template <typename T>
class ScalarVectorTest : public ::testing::Test {};
using ScalarTypes = ::testing::Types<int32_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(ScalarVectorTest, ScalarTypes);

TYPED_TEST(ScalarVectorTest, BlockBytesEqualTheItemByItemBytes) {
    using T = TypeParam;
    static_assert(::camres::hidl::detail::BlockScalar<T>);
    // With and without an item before, so that 8-byte elements start both on
    // and off an 8-byte boundary.
    for (bool prefixed : {false, true}) {
        for (size_t count : {0, 1, 2, 3, 4, 5, 1000}) {
            SCOPED_TRACE(std::to_string(count) + (prefixed ? " elements after an int32" : " elements"));
            const hidl_vec<T> in = sample<T>(count);
            Parcel block;
            Parcel items;
            if (prefixed) {
                ASSERT_EQ(OK, block.writeInt32(-1));
                ASSERT_EQ(OK, items.writeInt32(-1));
            }
            ASSERT_EQ(OK, writeValue(block, in));
            ASSERT_EQ(OK, writeItemByItem(items, in));
            EXPECT_EQ(bytesOf(items), bytesOf(block));
            EXPECT_EQ((prefixed ? 8u : 4u) + count * sizeof(T), block.dataSize()) << "no padding";

            // The block reader takes the item-by-item bytes.
            items.setDataPosition(prefixed ? 4 : 0);
            hidl_vec<T> out = sample<T>(2);
            ASSERT_EQ(OK, readValue(items, &out));
            EXPECT_EQ(in, out);
            EXPECT_EQ(0u, items.dataAvail());
            // And each element reads back as its own item.
            block.setDataPosition(prefixed ? 4 : 0);
            uint32_t n = 0;
            ASSERT_EQ(OK, block.readUint32(&n));
            ASSERT_EQ(count, n);
            for (size_t i = 0; i < n; ++i) {
                T item{};
                ASSERT_EQ(OK, readValue(block, &item));
                EXPECT_EQ(in[i], item) << "element " << i;
            }
        }
    }
}

TYPED_TEST(ScalarVectorTest, TruncatedBlockIsRejectedInPlace) {
    using T = TypeParam;
    Parcel whole;
    ASSERT_EQ(OK, writeValue(whole, sample<T>(3)));
    const std::vector<uint8_t> bytes = bytesOf(whole);
    const hidl_vec<T> sentinel = sample<T>(1);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Parcel p;
        ASSERT_EQ(OK,
                  p.setIpcData(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)), {}, {}));
        hidl_vec<T> out = sentinel;
        EXPECT_EQ(NOT_ENOUGH_DATA, readValue(p, &out));
        EXPECT_EQ(0u, p.dataPosition());
        EXPECT_EQ(sentinel, out);
    }
}

TYPED_TEST(ScalarVectorTest, HugeCountIsRejectedBeforeAllocating) {
    using T = TypeParam;
    Parcel p;
    ASSERT_EQ(OK, p.writeUint32(0xffffffffu));
    // Enough bytes to pass the four-bytes-per-item estimate for a small
    // count, far too few for this one.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(OK, p.writeUint64(7));
    p.setDataPosition(0);
    hidl_vec<T> out;
    EXPECT_EQ(NOT_ENOUGH_DATA, readValue(p, &out));
    EXPECT_EQ(0u, p.dataPosition());
    // A count that the four-byte estimate lets through but the element size
    // does not: 5 elements announced, 20 bytes there.
    Parcel q;
    ASSERT_EQ(OK, q.writeUint32(5));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(OK, q.writeInt32(i));
    q.setDataPosition(0);
    const status_t err = readValue(q, &out);
    if constexpr (sizeof(T) == 8) {
        EXPECT_EQ(NOT_ENOUGH_DATA, err);
        EXPECT_EQ(0u, q.dataPosition());
    } else {
        EXPECT_EQ(OK, err);
        EXPECT_EQ(5u, out.size());
    }
}

TYPED_TEST(ScalarVectorTest, VectorPastTheCapWritesNothing) {
    using T = TypeParam;
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(1));
    // The int32, the count and these elements fill the parcel exactly.
    const hidl_vec<T> fits((Parcel::kMaxDataSize - 8) / sizeof(T));
    const hidl_vec<T> tooBig(fits.size() + 1);
    EXPECT_EQ(NO_MEMORY, writeValue(p, tooBig));
    EXPECT_EQ(4u, p.dataSize()) << "a refused vector left its count behind";
    ASSERT_EQ(OK, writeValue(p, fits));
    EXPECT_EQ(8 + fits.size() * sizeof(T), p.dataSize());
}

// bool elements stay one checked item each.
TEST(BoolVector, EachElementIsItsOwnCheckedItem) {
    Parcel p;
    ASSERT_EQ(OK, writeValue(p, hidl_vec<bool>{true, false, true}));
    const std::vector<uint8_t> want = {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(want, bytesOf(p));

    std::vector<uint8_t> bad = want;
    bad[8] = 2;  // the second element is neither 0 nor 1
    Parcel q;
    ASSERT_EQ(OK, q.setIpcData(bad, {}, {}));
    hidl_vec<bool> out = {false};
    EXPECT_EQ(BAD_VALUE, readValue(q, &out));
    EXPECT_EQ(0u, q.dataPosition());
    EXPECT_EQ(hidl_vec<bool>{false}, out);
}

// Vectors of strings are not blocks; they keep the item-by-item layout.
TEST(StringVector, RoundTripsItemByItem) {
    const hidl_vec<hidl_string> in = {"", "abc", "abcd"};
    Parcel p;
    ASSERT_EQ(OK, writeValue(p, in));
    Parcel items;
    ASSERT_EQ(OK, writeItemByItem(items, in));
    EXPECT_EQ(bytesOf(items), bytesOf(p));
    p.setDataPosition(0);
    hidl_vec<hidl_string> out;
    ASSERT_EQ(OK, readValue(p, &out));
    EXPECT_EQ(in, out);
}

}  // namespace
