#include "shell/channel/frame_socket.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/fd_send.hpp"

namespace channel {

namespace {

// Sends one datagram (with `fd` attached when >= 0) without waiting; the result of sendmsg. The
// descriptor stays the caller's: sent, the other side has its own copy.
ssize_t send_datagram(int socket, const std::vector<char>& data, int fd) {
  return fd_send::send_with_fd(socket, data.data(), data.size(), fd, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

DirectSender::DirectSender(int fd) : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

DirectSender::~DirectSender() {
  if (fd_ >= 0) close(fd_);
}

bool DirectSender::try_send(const FrameHeader& header, const FrameParts& parts, int& fd) const {
  if (fd_ < 0) return false;
  auto data = encode_frame(header, parts);
  if (data.empty() || send_datagram(fd_, data, fd) < 0) return false;
  if (fd >= 0) close(std::exchange(fd, -1));
  return true;
}

FrameSocket::FrameSocket(int fd, OnFrame on_frame, OnClosed on_closed)
    : fd_(fd), on_frame_(std::move(on_frame)), on_closed_(std::move(on_closed)) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  in_source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &FrameSocket::on_in, this);
  // A frame's handler may run a nested main loop (a modal dialog); frames that arrive meanwhile
  // are still taken, as WebKit's own messages are.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, in_source_)) g_source_set_can_recurse(source, TRUE);
}

FrameSocket::~FrameSocket() {
  *alive_ = false;
  shut();
}

bool FrameSocket::send(const FrameHeader& header, const FrameParts& parts, int fd) {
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

std::shared_ptr<DirectSender> FrameSocket::direct_sender() {
  if (fd_ < 0) return nullptr;
  if (!direct_) direct_ = std::make_shared<DirectSender>(fd_);
  return direct_;
}

void FrameSocket::flush() {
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

gboolean FrameSocket::on_out(gint, GIOCondition, gpointer self) {
  auto* s = static_cast<FrameSocket*>(self);
  s->out_source_ = 0;
  s->flush();
  return G_SOURCE_REMOVE;
}

gboolean FrameSocket::on_in(gint, GIOCondition condition, gpointer self) {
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
bool FrameSocket::receive() {
  std::shared_ptr<bool> alive = alive_;
  std::vector<char>& incoming = incoming_;
  if (incoming.empty()) incoming.resize(max_frame + 1);
  for (int turn = 0; turn < 64 && *alive && fd_ >= 0; ++turn) {
    fd_send::Received got = fd_send::receive_with_fds(fd_, incoming.data(), incoming.size(), MSG_DONTWAIT);
    ssize_t n = got.size;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return false;
    // An empty datagram is the peer's end (or no frame): a descriptor sent with it goes too.
    if (n == 0) return false;
    std::string buffer(incoming.data(), static_cast<std::size_t>(n));
    Result<FrameView> frame = ::fail("the datagram was cut short or came with several descriptors");
    if (got.fds.size() <= 1 && !got.truncated) frame = decode_frame(buffer.data(), buffer.size());
    // The two ends belong to the program and its own extension; a frame that does not decode means
    // the other side is not what it should be (or of another build), and the socket is given up:
    // the calls take the message road from then on.
    if (!frame) return false;
    // The handler takes the descriptor.
    int fd = got.fds.empty() ? -1 : got.fds.front().release();
    OnFrame handler = on_frame_;
    handler(frame->header, frame->parts, fd);
  }
  return *alive && fd_ >= 0;
}

// The owner may let go of the socket in `on_closed`, so nothing here touches it afterwards.
void FrameSocket::fail() {
  if (fd_ < 0) return;
  shut();
  OnClosed closed = std::move(on_closed_);
  if (closed) closed();
}

void FrameSocket::shut() {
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

}  // namespace channel
