/*
 * Exercises the framed channel over a SOCK_SEQPACKET socket pair, with the GLib main loop turned
 * by hand to deliver what was sent. Each frame is a header, four byte parts and at most one
 * descriptor; the receive callback gets the parts as views and owns any descriptor it is passed,
 * and a second callback reports the end of the socket. The tests cover a backlog far beyond the
 * socket's capacity, an oversized frame, malformed datagrams and a closed peer, and a handler that
 * runs a nested loop.
 */
#include "shell/channel/frame_socket.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One delivered frame, with its parts copied into owned strings before the handler returns.
struct Received {
  channel::FrameHeader header;
  std::vector<std::string> parts;
  std::string fd_content;  // what the attached descriptor held, if any
  bool had_fd = false;
};

// Turns the main loop until `done` or a generous bound of turns (the test then fails on content).
template <typename Done>
void turn_until(Done done) {
  // FALSE keeps each turn from blocking, so the bound counts turns even when nothing is pending.
  for (int i = 0; i < 200000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// Frames go from a to b; a's handler only closes descriptors, b's records every frame, and each
// side counts its close callbacks.
struct Pair {
  std::vector<Received> got;
  int closed_a = 0;
  int closed_b = 0;
  std::unique_ptr<channel::FrameSocket> a, b;

  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    a = std::make_unique<channel::FrameSocket>(
        sv[0],
        [](const channel::FrameHeader&, const std::array<std::string_view, 4>&, int fd) {
          if (fd >= 0) close(fd);
        },
        [this] { ++closed_a; });
    b = std::make_unique<channel::FrameSocket>(
        sv[1],
        [this](const channel::FrameHeader& h, const std::array<std::string_view, 4>& parts, int fd) {
          Received r;
          r.header = h;
          for (auto p : parts) r.parts.emplace_back(p);
          if (fd >= 0) {
            r.had_fd = true;
            char buf[64] = {};
            // pread from offset 0 reads the text even though memfd_with's write left the file
            // offset at its end.
            ssize_t n = pread(fd, buf, sizeof buf, 0);
            if (n > 0) r.fd_content.assign(buf, static_cast<std::size_t>(n));
            close(fd);
          }
          got.push_back(std::move(r));
        },
        [this] { ++closed_b; });
  }
};

int memfd_with(const std::string& text) {
  int fd = memfd_create("frame-test", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return fd;
}

}  // namespace

TEST(FrameSocket, FramesBeyondWhatTheSocketHoldsArriveInOrderWithTheirPartsAndDescriptors) {
  Pair p;
  // Every 500th frame carries a memfd, so frames 0, 500, 1000, 1500, 2000 and 2500 do; part 3 has
  // k % 5 bytes, e.g. two for k = 7.
  constexpr int count = 3000;  // about 3 MB: many times what the socket holds at once
  const std::string pad(1000, 'p');
  for (int k = 0; k < count; ++k) {
    channel::FrameHeader h;
    h.type = channel::FrameType::invoke;
    h.call = static_cast<std::uint64_t>(k);
    h.body_size = static_cast<std::uint64_t>(k) * 3;
    std::string key = "key" + std::to_string(k);
    int fd = k % 500 == 0 ? memfd_with("body " + std::to_string(k)) : -1;
    // All 3000 sends must succeed before the loop has turned once, so what the socket cannot take
    // yet has to wait in the sender.
    ASSERT_TRUE(p.a->send(h, {key, "", pad, std::string(static_cast<std::size_t>(k % 5), 'x')}, fd));
  }
  turn_until([&] { return p.got.size() == count; });
  ASSERT_EQ(p.got.size(), static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const auto& r = p.got[static_cast<std::size_t>(k)];
    ASSERT_EQ(r.header.call, static_cast<std::uint64_t>(k));
    EXPECT_EQ(r.header.body_size, static_cast<std::uint64_t>(k) * 3);
    EXPECT_EQ(r.parts[0], "key" + std::to_string(k));
    EXPECT_EQ(r.parts[1], "");
    EXPECT_EQ(r.parts[2], pad);
    EXPECT_EQ(r.parts[3], std::string(static_cast<std::size_t>(k % 5), 'x'));
    EXPECT_EQ(r.had_fd, k % 500 == 0);
    if (r.had_fd) {
      EXPECT_EQ(r.fd_content, "body " + std::to_string(k));
    }
  }
  EXPECT_EQ(p.closed_a + p.closed_b, 0);
}

TEST(FrameSocket, AFrameTooLargeForOneDatagramIsNotSentAndItsDescriptorIsClosed) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  channel::FrameHeader h;
  // A first part of max_frame bytes, with the header added, is over max_frame.
  std::string huge(channel::max_frame, 'h');
  EXPECT_FALSE(p.a->send(h, {huge, "", "", ""}, pipe_fds[1]));
  // The write end went with the refused frame: the read end sees the end of the pipe.
  char c = 0;
  EXPECT_EQ(read(pipe_fds[0], &c, 1), 0);
  close(pipe_fds[0]);
  EXPECT_TRUE(p.a->send(h, {"small", "", "", ""}, -1));
  turn_until([&] { return !p.got.empty(); });
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0].parts[0], "small");
}

TEST(FrameSocket, AMalformedDatagramOrAClosedPeerEndsTheSocketOnce) {
  struct Case {
    const char* name;
    std::string datagram;  // empty: the peer closes instead
  };
  // A frame whose first part claims more than follows, and one of another protocol version.
  const auto good = channel::encode_frame(channel::FrameHeader{}, {"0123456789", "", "", ""});
  // Cutting 8 bytes off the end leaves fewer bytes than the encoded part sizes add up to.
  std::string lying(good.begin(), good.end() - 8);
  std::string other_version(good.begin(), good.end());
  other_version[4] = 2;
  const Case cases[] = {{"shorter than a header", "abc"},
                        {"parts longer than the datagram", lying},
                        {"another protocol version", other_version},
                        {"peer closed", ""}};
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    int frames = 0;
    int closed = 0;
    channel::FrameSocket s(
        sv[0],
        [&](const channel::FrameHeader&, const std::array<std::string_view, 4>&, int fd) {
          if (fd >= 0) close(fd);
          ++frames;
        },
        [&] { ++closed; });
    if (c.datagram.empty()) {
      close(sv[1]);
    } else {
      ASSERT_EQ(send(sv[1], c.datagram.data(), c.datagram.size(), 0), static_cast<ssize_t>(c.datagram.size()));
    }
    turn_until([&] { return closed > 0; });
    // The extra turns give a second close callback or a stray frame the chance to show, so closed
    // == 1 checks it fired once.
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(closed, 1) << c.name;
    EXPECT_EQ(frames, 0) << c.name;
    EXPECT_FALSE(s.open()) << c.name;
    channel::FrameHeader h;
    // An ended socket refuses to send even a frame of empty parts.
    EXPECT_FALSE(s.send(h, {}, -1)) << c.name;
    if (!c.datagram.empty()) close(sv[1]);
  }
}

TEST(FrameSocket, FramesKeepArrivingWhileAHandlerRunsANestedLoop) {
  // As a modal dialog does: the first frame's handler turns the loop until the second has come.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<std::uint64_t> order;
  bool nested_saw_second = false;
  channel::FrameSocket sender(
      sv[0], [](const channel::FrameHeader&, const std::array<std::string_view, 4>&, int) {}, nullptr);
  channel::FrameSocket receiver(
      sv[1],
      [&](const channel::FrameHeader& h, const std::array<std::string_view, 4>& parts, int fd) {
        if (fd >= 0) close(fd);
        order.push_back(h.call);
        if (h.call == 1) {
          // Copied before the nested loop, to compare with the frame's view once the second frame
          // has been read.
          std::string mine(parts[0]);
          channel::FrameHeader next;
          next.call = 2;
          // The second frame is sent from inside the first's handler, with a longer part so that
          // reading it into the same storage would show in parts[0].
          EXPECT_TRUE(sender.send(next, {"second-and-longer", "", "", ""}, -1));
          // The nested loop must deliver frame 2 while frame 1's handler is still running.
          turn_until([&] { return order.size() >= 2; });
          nested_saw_second = order.size() >= 2;
          EXPECT_EQ(mine, "first");
          EXPECT_EQ(std::string(parts[0]), "first");  // its own frame, not overwritten by the next
        }
      },
      nullptr);
  channel::FrameHeader h;
  h.call = 1;
  ASSERT_TRUE(sender.send(h, {"first", "", "", ""}, -1));
  turn_until([&] { return order.size() >= 2; });
  EXPECT_TRUE(nested_saw_second);
  // Call 1 is recorded before its handler turns the loop, so 2 follows it.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2}));
}
