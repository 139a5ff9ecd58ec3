// The descriptor owner: exactly one close, by whoever holds the descriptor last.

#include "common/owned_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// F_GETFD returns -1 only when the number names no open descriptor, so this tells a closed
// descriptor from an open one.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFd, ClosesWhenItGoes) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  { OwnedFd fd(raw); }
  // The braces above end the owner's life, so its destructor has already run when this check
  // looks.
  EXPECT_FALSE(is_open(raw));
}

TEST(OwnedFd, MoveHandsTheDescriptorOnAndTheTargetClosesItsOwn) {
  int first = open_null();
  int second = open_null();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  OwnedFd a(first);
  OwnedFd b(second);
  // Move assignment closes b's own descriptor before taking a's, which is why second is closed and
  // first is still open.
  b = std::move(a);
  EXPECT_FALSE(is_open(second));
  EXPECT_TRUE(is_open(first));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);
  OwnedFd c(std::move(b));
  EXPECT_EQ(c.get(), first);
  // A moved-from owner holds -1 and tests false.
  EXPECT_EQ(b.get(), -1);
}

TEST(OwnedFd, ReleaseLeavesTheCloseToTheCallerAndResetClosesTheOldOne) {
  int first = open_null();
  int second = open_null();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    OwnedFd fd(first);
    EXPECT_EQ(fd.release(), first);
    EXPECT_FALSE(fd);
  }
  EXPECT_TRUE(is_open(first));
  {
    OwnedFd fd(first);
    fd.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(fd.get(), second);
  }
  EXPECT_FALSE(is_open(second));
}

}  // namespace
