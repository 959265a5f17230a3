/*
 * Checks when a UniqueFd closes its descriptor as ownership is moved, released or reset, by asking
 * the kernel whether the raw number of a real pipe end is still open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>
#include <utils/UniqueFd.h>

namespace {

// F_GETFD changes nothing and fails on a closed number, though a number reused by another open
// would count as open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openPipeEnd() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    close(fds[1]);
    return fds[0];
}

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
    const int raw = openPipeEnd();
    ASSERT_GE(raw, 0);
    {
        android::UniqueFd first(raw);
        android::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.isValid());
        EXPECT_EQ(second.get(), raw);
        android::UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndResetKeepsErrno) {
    const int raw = openPipeEnd();
    ASSERT_GE(raw, 0);
    android::UniqueFd owner(raw);
    EXPECT_EQ(owner.release(), raw);
    EXPECT_FALSE(owner.isValid());
    EXPECT_TRUE(isOpen(raw));

    owner.reset(raw);
    // Set just before reset(), so that a close that altered errno would show.
    errno = EAGAIN;
    owner.reset();
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(isOpen(raw));
}

}  // namespace
