#pragma once

// The page channel's direct socket: a socket pair whose one end the web-process extension keeps and
// whose other end it hands the program in a "quillora.connect" message (checked there like every
// call: the main web view showing the program's own page, the run's key). Calls and replies then
// travel as datagrams between the two main loops, without WebKit's message road, which passes each
// message through an I/O thread on both sides and costs several thread wake-ups per call.
//
// A frame is one datagram: a fixed header, then the parts it names, back to back; a body larger
// than `inline_body_limit` travels as the one descriptor attached to the datagram, as with the
// user messages:
//   invoke  (call; parts: key, command, headers-json, inline body)
//   reply   (call, ok, body-size, buffer; parts: kind, inline body)
//   release (buffer)
// A frame too large for one datagram is not sent here; the caller takes the message road.
//
// Shared by both sides, so it uses GLib and the C library only. Not thread-safe: one main context.

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_send.hpp"

namespace channel {

inline constexpr const char* connect_message = "quillora.connect";
// Initialisation of the socket: (key s) and the program's end of the pair as the one descriptor.
inline constexpr const char* connect_type = "(s)";

enum class FrameType : std::uint32_t { invoke = 1, reply = 2, release = 3 };

struct FrameHeader {
  std::uint32_t type = 0;
  std::uint32_t ok = 0;
  std::uint64_t call = 0;
  std::uint64_t body_size = 0;
  std::uint64_t buffer = 0;
  std::array<std::uint32_t, 4> lengths{};
};

// The largest datagram either side sends or takes: an inline body and its headers fit well within.
inline constexpr std::size_t max_frame = 128u * 1024;

// One frame as the bytes of its datagram; empty when it is larger than a datagram may be.
inline std::vector<char> encode_frame(FrameHeader header, const std::array<std::string_view, 4>& parts) {
  std::size_t total = sizeof header;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    header.lengths[i] = static_cast<std::uint32_t>(parts[i].size());
    total += parts[i].size();
  }
  std::vector<char> data;
  if (total > max_frame) return data;
  data.resize(total);
  std::memcpy(data.data(), &header, sizeof header);
  std::size_t at = sizeof header;
  for (const auto& part : parts) {
    if (!part.empty()) std::memcpy(data.data() + at, part.data(), part.size());
    at += part.size();
  }
  return data;
}

// Reads one datagram of `size` bytes as a frame: the header, then the four parts it names, which
// must fill the rest exactly. `parts` then view `data`. False for anything else, whatever lengths the
// header claims.
inline bool parse_frame(const char* data, std::size_t size, FrameHeader& header,
                        std::array<std::string_view, 4>& parts) {
  if (size < sizeof header || size > max_frame) return false;
  std::memcpy(&header, data, sizeof header);
  std::size_t at = sizeof header;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (header.lengths[i] > size - at) return false;
    parts[i] = std::string_view(data + at, header.lengths[i]);
    at += header.lengths[i];
  }
  return at == size;
}

// Sends one datagram (with `fd` attached when >= 0) without waiting; the result of sendmsg. The
// descriptor stays the caller's: sent, the other side has its own copy.
inline ssize_t send_datagram(int socket, const std::vector<char>& data, int fd) {
  return fd_send::send_with_fd(socket, data.data(), data.size(), fd, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A second end of a socket for other threads: a worker that has an answer ready sends it itself
// instead of waking the main loop to send it. A datagram is whole or not sent, so frames from
// several threads never mix; only their order between each other is not kept. When the socket
// cannot take the frame at once, the caller gives it to the main loop's queue instead.
class DirectSender {
 public:
  explicit DirectSender(int fd) : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  ~DirectSender() {
    if (fd_ >= 0) close(fd_);
  }
  DirectSender(const DirectSender&) = delete;
  DirectSender& operator=(const DirectSender&) = delete;

  // True if the frame went out; then `fd` (if any) has been closed here.
  bool try_send(const FrameHeader& header, const std::array<std::string_view, 4>& parts, int& fd) const {
    if (fd_ < 0) return false;
    auto data = encode_frame(header, parts);
    if (data.empty() || send_datagram(fd_, data, fd) < 0) return false;
    if (fd >= 0) close(std::exchange(fd, -1));
    return true;
  }

 private:
  int fd_;
};

class FrameSocket {
 public:
  // `on_frame` gets each well-formed frame, its parts, and the attached descriptor (-1 if none),
  // which it owns from then on; it must not destroy the socket. `on_closed` runs once when the
  // other side has gone or the socket failed; no frame follows it.
  using OnFrame = std::function<void(const FrameHeader&, const std::array<std::string_view, 4>&, int fd)>;
  using OnClosed = std::function<void()>;

  FrameSocket(int fd, OnFrame on_frame, OnClosed on_closed)
      : fd_(fd), on_frame_(std::move(on_frame)), on_closed_(std::move(on_closed)) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    in_source_ =
        g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &FrameSocket::on_in, this);
    // A frame's handler may run a nested main loop (a modal dialog); frames that arrive meanwhile
    // are still taken, as WebKit's own messages are.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, in_source_)) g_source_set_can_recurse(source, TRUE);
  }
  ~FrameSocket() {
    *alive_ = false;
    shut();
  }
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  bool open() const { return fd_ >= 0; }

  // Sends a frame; `fd` (or -1) is taken in every case. False if the socket is closed or the frame
  // is larger than a datagram may be (nothing is sent then).
  bool send(FrameHeader header, const std::array<std::string_view, 4>& parts, int fd) {
    Outgoing out;
    out.data = encode_frame(header, parts);
    if (fd_ < 0 || out.data.empty()) {
      if (fd >= 0) close(fd);
      return false;
    }
    out.fd = fd;
    queue_.push_back(std::move(out));
    flush();
    return fd_ >= 0;
  }

  // The sending end for other threads, while the socket is open (null after).
  std::shared_ptr<DirectSender> direct_sender() {
    if (fd_ < 0) return nullptr;
    if (!direct_) direct_ = std::make_shared<DirectSender>(fd_);
    return direct_;
  }

 private:
  struct Outgoing {
    std::vector<char> data;
    int fd = -1;
  };

  void flush() {
    while (fd_ >= 0 && !queue_.empty()) {
      Outgoing& out = queue_.front();
      ssize_t n = send_datagram(fd_, out.data, out.fd);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The other side is behind: the rest waits until the socket takes more.
        if (!out_source_) out_source_ = g_unix_fd_add(fd_, G_IO_OUT, &FrameSocket::on_out, this);
        return;
      }
      if (out.fd >= 0) close(out.fd);
      queue_.pop_front();
      if (n < 0) return fail();
    }
    if (out_source_) {
      g_source_remove(out_source_);
      out_source_ = 0;
    }
  }

  static gboolean on_out(gint, GIOCondition, gpointer self) {
    auto* s = static_cast<FrameSocket*>(self);
    s->out_source_ = 0;
    s->flush();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_in(gint, GIOCondition condition, gpointer self) {
    auto* s = static_cast<FrameSocket*>(self);
    std::shared_ptr<bool> alive = s->alive_;
    bool open = s->receive();
    // A handler may have let go of the socket (in a nested loop); then nothing of it is left.
    if (!*alive) return G_SOURCE_REMOVE;
    if (!open || (condition & (G_IO_HUP | G_IO_ERR))) {
      // The source goes by this return.
      s->in_source_ = 0;
      s->fail();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // Takes every datagram waiting; false once the socket is closed or failed. Each frame is handled
  // from a copy of its own, so a nested turn of the loop may take the next one meanwhile.
  bool receive() {
    std::shared_ptr<bool> alive = alive_;
    std::vector<char>& incoming = incoming_;
    if (incoming.empty()) incoming.resize(max_frame + 1);
    for (int turn = 0; turn < 64 && *alive && fd_ >= 0; ++turn) {
      iovec iov{incoming.data(), incoming.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return false;
      int fd = -1;
      bool extra_fds = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Only what lies inside the control buffer is read, whatever the header claims.
        const auto* data = reinterpret_cast<const char*>(CMSG_DATA(c));
        std::size_t room = static_cast<std::size_t>(control + msg.msg_controllen - data);
        std::size_t claimed = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
        std::size_t count = (claimed < room ? claimed : room) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int got = -1;
          std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          if (fd < 0) {
            fd = got;
          } else {
            close(got);
            extra_fds = true;
          }
        }
      }
      // An empty datagram is the peer's end (or no frame): a descriptor sent with it goes too.
      if (n == 0) {
        if (fd >= 0) close(fd);
        return false;
      }
      std::string buffer(incoming.data(), static_cast<std::size_t>(n));
      FrameHeader header;
      std::array<std::string_view, 4> parts{};
      bool well_formed = !extra_fds && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                         parse_frame(buffer.data(), buffer.size(), header, parts);
      // The two ends belong to the program and its own extension; a frame that does not parse means
      // the other side is not what it should be, and the socket is given up.
      if (!well_formed) {
        if (fd >= 0) close(fd);
        return false;
      }
      OnFrame handler = on_frame_;
      handler(header, parts, fd);
    }
    return *alive && fd_ >= 0;
  }

  // The owner may let go of the socket in `on_closed`, so nothing here touches it afterwards.
  void fail() {
    if (fd_ < 0) return;
    shut();
    OnClosed closed = std::move(on_closed_);
    if (closed) closed();
  }

  void shut() {
    if (in_source_) g_source_remove(in_source_);
    if (out_source_) g_source_remove(out_source_);
    in_source_ = out_source_ = 0;
    for (auto& out : queue_) {
      if (out.fd >= 0) close(out.fd);
    }
    queue_.clear();
    direct_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_;
  OnFrame on_frame_;
  OnClosed on_closed_;
  guint in_source_ = 0;
  guint out_source_ = 0;
  std::deque<Outgoing> queue_;
  std::vector<char> incoming_;
  std::shared_ptr<DirectSender> direct_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace channel
