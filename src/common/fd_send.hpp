#pragma once

// One message on a local socket, with a descriptor attached when there is one: the decode
// helpers' socket and the page's socket both hand shared memory over this way. Any thread (and
// the helper process); one sender per socket at a time.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace fd_send {

// Most descriptors one message carries here.
inline constexpr std::size_t kMaxFds = 8;

// sendmsg of `size` bytes with `count` descriptors attached (at most kMaxFds; more fail with
// EINVAL), retried on EINTR; the result of sendmsg. The descriptors stay the caller's: sent, the
// other side has its own copies.
inline ssize_t send_with_fds(int socket, const void* data, std::size_t size, const int* fds, std::size_t count,
                             int flags) {
  if (count > kMaxFds) {
    errno = EINVAL;
    return -1;
  }
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The same with `fd` attached when >= 0.
inline ssize_t send_with_fd(int socket, const void* data, std::size_t size, int fd, int flags) {
  return send_with_fds(socket, data, size, &fd, fd >= 0 ? 1 : 0, flags);
}

}  // namespace fd_send
