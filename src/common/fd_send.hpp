#pragma once

// One message on a local socket, with a descriptor attached when there is one: the decode
// helpers' socket and the page's socket both hand shared memory over this way.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace fd_send {

// sendmsg of `size` bytes with `fd` attached when >= 0, retried on EINTR; the result of sendmsg.
// The descriptor stays the caller's: sent, the other side has its own copy.
inline ssize_t send_with_fd(int socket, const void* data, std::size_t size, int fd, int flags) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace fd_send
