#pragma once

// The page channel's direct socket: a socket pair whose one end the web-process extension keeps and
// whose other end it hands the program in a "quillora.connect" message (checked there like every
// call: the main web view showing the program's own page, the run's key). Calls and replies then
// travel as datagrams between the two main loops, without WebKit's message road, which passes each
// message through an I/O thread on both sides and costs several thread wake-ups per call.
//
// A frame is one datagram, as channel_protocol.hpp encodes it, with a body larger than
// `inline_body_limit` as the one descriptor attached. A frame too large for one datagram is not
// sent here; the caller takes the message road.
//
// Shared by both sides, so it uses GLib and the C library only. `FrameSocket` belongs to the main
// thread (its sources are on the default main context); `DirectSender` may be used from any thread.

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "shell/channel/channel_protocol.hpp"

namespace channel {

// A second end of a socket for other threads: a worker that has an answer ready sends it itself
// instead of waking the main loop to send it. A datagram is whole or not sent, so frames from
// several threads never mix; only their order between each other is not kept. When the socket
// cannot take the frame at once, the caller gives it to the main loop's queue instead.
class DirectSender {
 public:
  explicit DirectSender(int fd);
  ~DirectSender();
  DirectSender(const DirectSender&) = delete;
  DirectSender& operator=(const DirectSender&) = delete;

  // Any thread. True if the frame went out; then `fd` (if any) has been closed here.
  bool try_send(const FrameHeader& header, const FrameParts& parts, int& fd) const;

 private:
  int fd_;
};

class FrameSocket {
 public:
  // `on_frame` gets each well-formed frame, its parts, and the attached descriptor (-1 if none),
  // which it owns from then on; it must not destroy the socket. `on_closed` runs once when the
  // other side has gone, the socket failed or the other side sent what is no frame; no frame
  // follows it.
  using OnFrame = std::function<void(const FrameHeader&, const FrameParts&, int fd)>;
  using OnClosed = std::function<void()>;

  // Takes `fd`, a SOCK_SEQPACKET socket.
  FrameSocket(int fd, OnFrame on_frame, OnClosed on_closed);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  bool open() const { return fd_ >= 0; }

  // Sends a frame; `fd` (or -1) is taken in every case. False if the socket is closed or the frame
  // is larger than a datagram may be (nothing is sent then).
  bool send(const FrameHeader& header, const FrameParts& parts, int fd);

  // The sending end for other threads, while the socket is open (null after).
  std::shared_ptr<DirectSender> direct_sender();

 private:
  struct Outgoing {
    std::vector<char> data;
    int fd = -1;
  };

  void flush();
  static gboolean on_out(gint, GIOCondition, gpointer self);
  static gboolean on_in(gint, GIOCondition condition, gpointer self);
  bool receive();
  void fail();
  void shut();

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
