#include <hidl/HidlSupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using android::hardware::hidl_array;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ============================================================================
// hidl_string

TEST(HidlStringTest, ValueSemantics) {
    EXPECT_TRUE(hidl_string(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(hidl_string(nullptr, 5).empty());
    EXPECT_EQ(3u, hidl_string("a\0b", 3).size());
    EXPECT_EQ(std::string("a\0b", 3), hidl_string("a\0b", 3).str());

    hidl_string a("abc");
    hidl_string b = a;
    b = "xyz";
    EXPECT_EQ("abc", a);
    EXPECT_EQ(std::string("xyz"), b);
    EXPECT_TRUE(a < b);
    EXPECT_EQ(hidl_string(), static_cast<const char*>(nullptr));
    EXPECT_STREQ("abc", a.c_str());
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ("\"xyz\"", toString(b));
}

// ============================================================================
// hidl_vec

TEST(HidlVecTest, OwnsItsElements) {
    hidl_vec<int> v{1, 2, 3};
    hidl_vec<int> copy = v;
    copy[0] = 9;
    EXPECT_EQ(1, v[0]);
    EXPECT_FALSE(v == copy);

    hidl_vec<int> moved = std::move(copy);
    EXPECT_EQ(0u, copy.size());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(nullptr, copy.data());
    EXPECT_EQ((std::vector<int>{9, 2, 3}), static_cast<std::vector<int>>(moved));

    // Growing keeps the prefix and value-initialises the rest; shrinking cuts.
    v.resize(5);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0, 0}), static_cast<std::vector<int>>(v));
    v.resize(2);
    EXPECT_EQ((std::vector<int>{1, 2}), static_cast<std::vector<int>>(v));
    v.resize(0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.begin(), v.end());

    hidl_vec<hidl_string> strings(std::vector<hidl_string>{"a", "b"});
    hidl_vec<hidl_string> other;
    other = strings;
    EXPECT_TRUE(other == strings);
    EXPECT_EQ("b", other[1]);
}

// An external buffer is borrowed: never freed by the vector, seen through it
// as it changes, and left behind by every copy, resize and assignment.
TEST(HidlVecTest, ExternalBufferIsBorrowedAndCopiesOwnTheirs) {
    int backing[3] = {1, 2, 3};
    hidl_vec<int> v{8, 9};  // owned elements first: setToExternal frees them
    v.setToExternal(backing, 3);
    EXPECT_EQ(backing, v.data());
    EXPECT_EQ(3u, v.size());

    hidl_vec<int> copy = v;
    hidl_vec<int> assigned;
    assigned = v;
    backing[0] = 7;
    EXPECT_EQ(7, v[0]);
    for (const hidl_vec<int>* c : {&copy, &assigned}) {
        EXPECT_NE(backing, c->data());
        EXPECT_EQ((std::vector<int>{1, 2, 3}), static_cast<std::vector<int>>(*c));
    }

    // A move hands the borrowed buffer on as it is.
    hidl_vec<int> moved = std::move(v);
    EXPECT_EQ(backing, moved.data());
    EXPECT_EQ(nullptr, v.data());  // NOLINT(bugprone-use-after-move): moved-from is empty
    // Growing makes an owned copy and leaves the backing alone.
    moved.resize(4);
    EXPECT_NE(backing, moved.data());
    EXPECT_EQ((std::vector<int>{7, 2, 3, 0}), static_cast<std::vector<int>>(moved));
    // Assigning over and destroying borrowers never frees the backing (on
    // the stack here: a delete[] of it would crash under the sanitizers).
    hidl_vec<int> other;
    other.setToExternal(backing, 2);
    other = copy;
    EXPECT_EQ((std::vector<int>{1, 2, 3}), static_cast<std::vector<int>>(other));
    other.setToExternal(backing, 3);
    other = std::move(copy);
    EXPECT_EQ((std::vector<int>{7, 2, 3}), static_cast<std::vector<int>>(std::vector<int>(backing, backing + 3)));

    // With shouldOwn the vector takes the buffer over (the leak checker sees
    // one that is not freed).
    hidl_vec<hidl_string> strings;
    strings.setToExternal(new hidl_string[2]{"a", "b"}, 2, /*shouldOwn=*/true);
    hidl_vec<hidl_string> stringCopy = strings;
    strings.resize(1);
    EXPECT_EQ("a", strings[0]);
    EXPECT_EQ("b", stringCopy[1]);
}

using HidlVecDeathTest = ::testing::Test;

TEST_F(HidlVecDeathTest, MoreThan2To32ElementsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 2^32 ints would be 16 GiB: the check must come before the allocation,
    // or the death would be an allocation failure with another message.
    const size_t tooMany = size_t(UINT32_MAX) + 1;
    EXPECT_DEATH(
            {
                hidl_vec<int> v;
                v.resize(tooMany);
            },
            "hidl_vec can't hold more than 2\\^32 elements\\.");
    EXPECT_DEATH({ hidl_vec<int> v(SIZE_MAX); }, "hidl_vec can't hold more than 2\\^32 elements\\.");
}

// ============================================================================
// hidl_array

TEST(HidlArrayTest, FixedSizeValue) {
    hidl_array<uint8_t, 32> zero;
    for (size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(0, zero[i]);
    uint8_t raw[32];
    for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(i * 7);
    hidl_array<uint8_t, 32> digest(raw);
    hidl_array<uint8_t, 32> copy = digest;
    EXPECT_TRUE(copy == digest);
    copy[31] ^= 1;
    EXPECT_FALSE(copy == digest);
    EXPECT_EQ(31 * 7 % 256, digest.data()[31]);
    static_assert(hidl_array<uint8_t, 32>::size() == 32);
}

// ============================================================================
// hidl_handle

// A native handle of two fresh pipe fds and one int; closes whatever is left.
class HidlHandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, pipe(fds));
        handle = native_handle_create(2, 1);
        ASSERT_NE(nullptr, handle);
        handle->data[0] = fds[0];
        handle->data[1] = fds[1];
        handle->data[2] = 1234;
    }
    void TearDown() override {
        if (handle != nullptr) {
            native_handle_close(handle);
            native_handle_delete(handle);
        }
    }
    // Gives the handle away; the test no longer frees it.
    native_handle_t* release() {
        native_handle_t* h = handle;
        handle = nullptr;
        return h;
    }

    static void expectClone(const native_handle_t* original, const native_handle_t* clone) {
        ASSERT_NE(nullptr, clone);
        ASSERT_NE(original, clone);
        ASSERT_EQ(original->numFds, clone->numFds);
        ASSERT_EQ(original->numInts, clone->numInts);
        for (int i = 0; i < clone->numFds; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(original->data[i], clone->data[i]);
            EXPECT_TRUE(isOpen(clone->data[i]));
        }
        EXPECT_EQ(original->data[original->numFds], clone->data[clone->numFds]);
    }

    int fds[2] = {-1, -1};
    native_handle_t* handle = nullptr;
};

TEST_F(HidlHandleTest, BorrowedHandleIsLeftAlone) {
    {
        hidl_handle h(handle);
        EXPECT_FALSE(h.ownsHandle());
        EXPECT_EQ(handle, h.getNativeHandle());
        EXPECT_EQ(2, h->numFds);
    }
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));
}

TEST_F(HidlHandleTest, OwnedHandleClosesItsFds) {
    {
        hidl_handle h;
        h.setTo(release(), true);
        EXPECT_TRUE(h.ownsHandle());
    }
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_FALSE(isOpen(fds[1]));
}

TEST_F(HidlHandleTest, CopiesOwnAClone) {
    hidl_handle borrowed(handle);
    int cloneFds[2];
    {
        hidl_handle copy(borrowed);
        EXPECT_TRUE(copy.ownsHandle());
        expectClone(handle, copy);
        cloneFds[0] = copy->data[0];
        cloneFds[1] = copy->data[1];

        hidl_handle assigned;
        assigned = copy;
        EXPECT_TRUE(assigned.ownsHandle());
        expectClone(copy, assigned);
    }
    // The copies closed their own fds, never the original ones.
    EXPECT_FALSE(isOpen(cloneFds[0]));
    EXPECT_FALSE(isOpen(cloneFds[1]));
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));

    hidl_handle none;
    hidl_handle noneCopy(none);
    EXPECT_EQ(nullptr, noneCopy.getNativeHandle());
    EXPECT_FALSE(noneCopy.ownsHandle());
}

TEST_F(HidlHandleTest, MoveTransfersOwnership) {
    hidl_handle owner;
    owner.setTo(release(), true);
    hidl_handle moved(std::move(owner));
    EXPECT_EQ(nullptr, owner.getNativeHandle());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(owner.ownsHandle());
    EXPECT_TRUE(moved.ownsHandle());

    hidl_handle target;
    target = std::move(moved);
    EXPECT_TRUE(target.ownsHandle());
    EXPECT_TRUE(isOpen(fds[0]));
    // Re-pointing the owner at nothing releases the handle it owned.
    target = static_cast<const native_handle_t*>(nullptr);
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_FALSE(isOpen(fds[1]));
}

TEST_F(HidlHandleTest, SetToTheSameHandleOnlyChangesOwnership) {
    hidl_handle h;
    native_handle_t* raw = release();
    h.setTo(raw, true);
    // Must not free the handle it is pointed at again.
    h.setTo(raw, true);
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_EQ(2, h->numFds);
    // Self-assignment keeps it too.
    hidl_handle& self = h;
    h = self;
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_EQ(raw, h.getNativeHandle());
    // Giving up ownership hands the handle back to us.
    h.setTo(raw, false);
    EXPECT_FALSE(h.ownsHandle());
    handle = raw;
}

TEST_F(HidlHandleTest, AssigningFromABorrowerOfOurOwnHandle) {
    hidl_handle owner;
    native_handle_t* raw = release();
    owner.setTo(raw, true);
    hidl_handle borrower(raw);
    // The clone is taken before the owned handle is released.
    owner = borrower;
    EXPECT_TRUE(owner.ownsHandle());
    ASSERT_NE(nullptr, owner.getNativeHandle());
    EXPECT_EQ(1234, owner->data[2]);
    EXPECT_TRUE(isOpen(owner->data[0]));
    EXPECT_FALSE(isOpen(fds[0]));
}

}  // namespace
