// Vector encoding of the shared marshalling: scalar vectors go through the
// parcel as one block, and a peer that writes or reads them item by item
// must see exactly the same bytes.

#include <camres/hidl/Marshal.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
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

bool liesIn(const void* p, const Parcel& parcel) {
    const auto* at = static_cast<const uint8_t*>(p);
    return at >= parcel.data() && at < parcel.data() + parcel.dataSize();
}

// readLentValues points a block vector at the parcel's bytes where they are
// aligned for its elements, and copies them where not; readValues always
// copies. Either way the values read are the values written, and a copy of a
// lent vector owns its bytes.
TYPED_TEST(ScalarVectorTest, LentBlockPointsIntoTheParcelWhereAligned) {
    using T = TypeParam;
    int lent = 0;
    int copied = 0;
    // The int32 before moves the block between a 4- and an 8-byte boundary.
    for (bool prefixed : {false, true}) {
        SCOPED_TRACE(prefixed ? "after an int32" : "first");
        const hidl_vec<T> in = sample<T>(300);
        auto p = std::make_unique<Parcel>();
        if (prefixed) {
            ASSERT_EQ(OK, p->writeInt32(-1));
        }
        ASSERT_EQ(OK, writeValue(*p, in));
        const uint8_t* block = p->data() + p->dataSize() - in.size() * sizeof(T);
        const bool aligned = reinterpret_cast<uintptr_t>(block) % alignof(T) == 0;

        p->setDataPosition(prefixed ? 4 : 0);
        std::tuple<hidl_vec<T>> owned;
        ASSERT_EQ(OK, ::camres::hidl::readValues(*p, &owned));
        EXPECT_FALSE(liesIn(std::get<0>(owned).data(), *p));
        EXPECT_EQ(in, std::get<0>(owned));

        p->setDataPosition(prefixed ? 4 : 0);
        std::tuple<hidl_vec<T>> borrowed;
        ASSERT_EQ(OK, ::camres::hidl::readLentValues(*p, &borrowed));
        EXPECT_EQ(p->dataSize(), p->dataPosition());
        const hidl_vec<T>& v = std::get<0>(borrowed);
        EXPECT_EQ(in, v);
        EXPECT_EQ(aligned, static_cast<const void*>(v.data()) == block);
        (aligned ? lent : copied)++;

        const hidl_vec<T> kept = v;
        EXPECT_FALSE(liesIn(kept.data(), *p));
        p.reset();  // the lent vector is not touched again; its end must not free the parcel's bytes
        EXPECT_EQ(in, kept);
    }
    EXPECT_EQ(2, lent + copied);
    // 8-byte elements sit once on and once off their boundary.
    EXPECT_EQ(alignof(T) == 8 ? 1 : 2, lent);
}

// Lending reaches the vectors inside records and vectors, and a read that
// fails half way lends nothing and leaves the position where it was.
TEST(LentVector, NestedBlocksAreLentAndAFailedReadRollsBack) {
    const hidl_vec<hidl_vec<int32_t>> in = {{1, 2, 3}, {}, {4}};
    Parcel p;
    ASSERT_EQ(OK, writeValue(p, in));
    std::tuple<hidl_vec<hidl_vec<int32_t>>> out;
    ASSERT_EQ(OK, ::camres::hidl::readLentValues(p, &out));
    EXPECT_EQ(in, std::get<0>(out));
    EXPECT_TRUE(liesIn(std::get<0>(out)[0].data(), p));
    EXPECT_TRUE(liesIn(std::get<0>(out)[2].data(), p));

    // The last element's count promises more than is there.
    std::vector<uint8_t> bad = bytesOf(p);
    bad.resize(bad.size() - 4);
    Parcel q;
    ASSERT_EQ(OK, q.setIpcData(bad, {}, {}));
    std::tuple<hidl_vec<hidl_vec<int32_t>>> none;
    EXPECT_EQ(NOT_ENOUGH_DATA, ::camres::hidl::readLentValues(q, &none));
    EXPECT_EQ(0u, q.dataPosition());
    EXPECT_TRUE(std::get<0>(none).empty());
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
