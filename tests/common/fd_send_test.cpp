/*
 * Checks fd_send over AF_UNIX SOCK_SEQPACKET socket pairs. A message must arrive with every
 * descriptor it carried, each open and close-on-exec, and those descriptors must close when the
 * Received is destroyed. An undersized buffer must give a truncated message, and a closed peer an
 * empty receive.
 */
#include "common/fd_send.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A descriptor of a pipe's read end, and whether a descriptor number is open in this process.
int pipe_end() {
  // Closing the write end leaves each call with exactly one new open descriptor to send.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  ::close(p[1]);
  return p[0];
}

// F_GETFD answers -1 on a descriptor number that is not open.
bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdSend, AMessageArrivesWithEveryDescriptorItCarriedOwnedByTheReceiver) {
  struct MessageCase {
    const char* name;
    std::string message;
    std::size_t descriptors;
    std::size_t room;  // the receiver's buffer
    ssize_t size;      // what the receive answers
    bool truncated;
  };
  // The last case gives 4 bytes of room for 11; with record boundaries kept, the receive is
  // expected to answer 4, report truncation and still pass the descriptor.
  const MessageCase cases[] = {
      {"a message alone", "hello", 0, 64, 5, false},
      {"with a descriptor", "hello", 1, 64, 5, false},
      {"with several descriptors", "hello", 3, 64, 5, false},
      {"larger than the room for it", "hello world", 1, 4, 4, true},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<int> sent;
    for (std::size_t i = 0; i < c.descriptors; ++i) sent.push_back(pipe_end());
    ASSERT_EQ(fd_send::send_with_fds(sv[0], c.message.data(), c.message.size(), sent.data(), sent.size(), 0),
              static_cast<ssize_t>(c.message.size()))
        << c.name;
    // The sender's copies are closed right after sending, so any descriptor found open later
    // belongs to the receiver.
    for (int fd : sent) ::close(fd);
    std::vector<char> buffer(c.room);
    std::vector<int> received;
    {
      fd_send::Received got = fd_send::receive_with_fds(sv[1], buffer.data(), buffer.size(), 0);
      EXPECT_EQ(got.size, c.size) << c.name;
      EXPECT_EQ(got.truncated, c.truncated) << c.name;
      EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(got.size)), c.message.substr(0, c.room)) << c.name;
      ASSERT_EQ(got.fds.size(), c.descriptors) << c.name;
      for (const auto& fd : got.fds) {
        EXPECT_TRUE(descriptor_open(fd.get())) << c.name;
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name << ": not closed on exec";
        received.push_back(fd.get());
      }
    }
    for (int fd : received) EXPECT_FALSE(descriptor_open(fd)) << c.name << ": left open by the receive";
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(FdSend, ThePeersEndIsAnEmptyReceive) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[0]);
  // With the peer closed before anything was sent, the receive is expected to answer 0 bytes, no
  // descriptors and no truncation, not an error.
  char buffer[16];
  fd_send::Received got = fd_send::receive_with_fds(sv[1], buffer, sizeof buffer, 0);
  EXPECT_EQ(got.size, 0);
  EXPECT_TRUE(got.fds.empty());
  EXPECT_FALSE(got.truncated);
  ::close(sv[1]);
}

}  // namespace
