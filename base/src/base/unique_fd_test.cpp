#include "base/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenItsOwnerGoes) {
  int fd = -1;
  {
    const base::UniqueFd owned(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    fd = owned.get();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(errno, EBADF);
  const base::UniqueFd failed_open(-1);  // nothing to close
}

TEST(UniqueFd, ClosedEarlyItLeavesTheNumberToItsNextOwner) {
  int reused = -1;
  {
    base::UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(first.get(), 0);
    const int number = first.get();
    EXPECT_EQ(first.close(), 0);
    EXPECT_EQ(first.get(), -1);
    // The lowest free number is reused: the next open gets it.
    reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, number);
  }  // the first owner must not close it a second time
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

}  // namespace
