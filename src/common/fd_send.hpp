#pragma once

// One message on a local socket, with a descriptor attached when there is one: the decode
// helpers' socket and the page's socket both hand shared memory over this way. Any thread (and
// the helper process); one sender and one receiver per socket at a time.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/owned_fd.hpp"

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

struct Received {
  // The result of recvmsg: the message's size, 0 for the peer's end, -1 with errno set.
  ssize_t size = -1;
  // Every descriptor that came with the message, owned at once so that none leaks whatever the
  // caller makes of the message.
  std::vector<OwnedFd> fds;
  // The message or its descriptors did not fit (MSG_TRUNC, MSG_CTRUNC).
  bool truncated = false;
};

// recvmsg of one message into [data, data + size) with room for kMaxFds descriptors, retried on
// EINTR. Only descriptors inside the control data that arrived are taken, whatever a header claims.
inline Received receive_with_fds(int socket, void* data, std::size_t size, int flags) {
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Received out;
  do {
    out.size = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (out.size < 0 && errno == EINTR);
  if (out.size < 0) return out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const auto* at = reinterpret_cast<const char*>(CMSG_DATA(c));
    std::size_t room = static_cast<std::size_t>(control + msg.msg_controllen - at);
    std::size_t claimed = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
    std::size_t count = (claimed < room ? claimed : room) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, at + i * sizeof(int), sizeof fd);
      out.fds.emplace_back(fd);
    }
  }
  out.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return out;
}

}  // namespace fd_send
