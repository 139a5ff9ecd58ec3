/*
 * Checks how a request from the page is read and decoded: read_request_body takes a body either
 * inline or from one sealed memfd within a byte limit, decode_page_frame turns a frame into an
 * invoke, a release or nothing, and the frame socket drops datagrams it cannot deliver. In each
 * case any descriptor handed in must be closed afterwards, which the tests see by whether its
 * number is free again.
 */
#include "shell/channel/page_request.hpp"

#include "common/fd_send.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int all_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// The bytes are written and the size set before the seals are added, since F_SEAL_WRITE and the
// size seals would refuse them afterwards; ftruncate to 1 << 30 makes a 1 GiB file without writing
// it.
int memfd_with(const std::string& bytes, int seals, off_t size = -1) {
  // Without MFD_ALLOW_SEALING the memfd would refuse F_ADD_SEALS.
  int fd = memfd_create("request-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (size >= 0) {
    EXPECT_EQ(ftruncate(fd, size), 0);
  }
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// A descriptor the test keeps a second copy of, to see that the reader closed its own.
struct Given {
  int fd = -1;    // handed to the reader
  int mine = -1;  // the test's copy
};

// The test's copy keeps the open file alive after the reader closes fd, and is used to probe
// whether fd's number is free again.
Given give(int fd) { return {fd, fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1}; }

}  // namespace

TEST(PageRequest, ABodyComesInlineOrAsOneSealedMemfdWithinItsLimit) {
  // With 16 bytes allowed, an inline body of 16 is taken and one of 17 is refused.
  constexpr std::size_t limit = 16;
  struct Case {
    const char* name;
    std::function<int()> descriptor;  // -1: none
    std::string inline_body;
    bool accepted;
    std::string body;
  };
  const Case cases[] = {
      {"inline", [] { return -1; }, "{\"a\":1}", true, "{\"a\":1}"},
      {"inline at the limit", [] { return -1; }, std::string(limit, 'x'), true, std::string(limit, 'x')},
      {"inline beyond the limit", [] { return -1; }, std::string(limit + 1, 'x'), false, ""},
      {"sealed memfd", [] { return memfd_with("from memory", all_seals); }, "", true, "from memory"},
      {"sealed memfd beyond the limit", [] { return memfd_with("", all_seals, off_t{1} << 30); }, "", false, ""},
      {"sealed memfd beside inline bytes", [] { return memfd_with("one", all_seals); }, "two", false, ""},
      {"memfd not sealed", [] { return memfd_with("changeable", 0); }, "", false, ""},
      {"memfd with its bytes still writable",
       [] { return memfd_with("changeable", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, "", false, ""},
      {"pipe",
       [] {
         int p[2];
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         EXPECT_EQ(write(p[1], "x", 1), 1);
         close(p[1]);
         return p[0];
       },
       "", false, ""},
      {"regular file",
       [] {
         // O_TMPFILE gives an unnamed regular file in the temporary directory.
         int fd = open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
         EXPECT_EQ(write(fd, "file", 4), 4);
         return fd;
       },
       "", false, ""},
  };
  for (const auto& c : cases) {
    Given given = give(c.descriptor());
    // Pre-filled, so an empty body after a refusal shows the reader cleared it.
    std::vector<std::uint8_t> body{1, 2, 3};
    EXPECT_EQ(channel::read_request_body(given.fd, c.inline_body, limit, body), c.accepted) << c.name;
    EXPECT_EQ(std::string(body.begin(), body.end()), c.body) << c.name;
    if (given.fd >= 0) {
      // The reader's descriptor is closed in every case: its number is free again.
      int reused = fcntl(given.mine, F_DUPFD_CLOEXEC, given.fd);
      EXPECT_EQ(reused, given.fd) << c.name;
      close(reused);
      close(given.mine);
    }
  }
}

TEST(PageRequest, OnlyAnInvokeCarriesABodyAndOnlyABareReleaseReleases) {
  const std::array<std::string_view, 4> none{};
  // In order the key, the command, the headers as JSON and the body, as the invoke case reads them
  // back.
  const std::array<std::string_view, 4> call_parts{"key", "plugin:fs|stat", "{\"X-Thing\":\"v\",\"n\":1}", "{}"};
  const channel::BodyLimits limits{64, 64};
  auto header = [](channel::FrameType type) {
    channel::FrameHeader h;
    h.type = type;
    h.call = 9;
    h.buffer = 4;
    return h;
  };
  struct Case {
    const char* name;
    channel::FrameHeader h;
    std::array<std::string_view, 4> parts;
    bool with_fd;
    channel::PageFrame::Kind kind;
  };
  channel::FrameHeader unknown;
  // A value that is none of the named types.
  unknown.type = static_cast<channel::FrameType>(77);
  // A release counts only bare, with no descriptor and no parts; a reply coming this way and an
  // unknown type are ignored.
  const Case cases[] = {
      {"release", header(channel::FrameType::release), none, false, channel::PageFrame::Kind::release},
      {"release with a descriptor", header(channel::FrameType::release), none, true, channel::PageFrame::Kind::ignored},
      {"release with parts", header(channel::FrameType::release), call_parts, false, channel::PageFrame::Kind::ignored},
      {"reply from the web process", header(channel::FrameType::reply), call_parts, true,
       channel::PageFrame::Kind::ignored},
      {"unknown type", unknown, call_parts, true, channel::PageFrame::Kind::ignored},
      {"invoke", header(channel::FrameType::invoke), call_parts, false, channel::PageFrame::Kind::invoke},
  };
  for (const auto& c : cases) {
    Given given = give(c.with_fd ? memfd_with("x", all_seals) : -1);
    auto frame = channel::decode_page_frame(c.h, c.parts, given.fd, limits);
    EXPECT_EQ(frame.kind, c.kind) << c.name;
    if (given.fd >= 0) {
      int reused = fcntl(given.mine, F_DUPFD_CLOEXEC, given.fd);
      // Every case with a descriptor is ignored, and the descriptor is still closed.
      EXPECT_EQ(reused, given.fd) << c.name << ": the frame's descriptor was kept";
      close(reused);
      close(given.mine);
    }
    if (c.kind == channel::PageFrame::Kind::release) {
      EXPECT_EQ(frame.buffer, 4u);
    }
    if (c.kind == channel::PageFrame::Kind::invoke) {
      EXPECT_EQ(frame.call.call, 9u);
      EXPECT_EQ(frame.call.key, "key");
      EXPECT_EQ(frame.call.command, "plugin:fs|stat");
      // Header names are lower-cased and the non-string value n is dropped.
      EXPECT_EQ(frame.call.headers, (std::map<std::string, std::string>{{"x-thing", "v"}}));
      EXPECT_TRUE(frame.call.body_ok);
      EXPECT_EQ(std::string(frame.call.body.begin(), frame.call.body.end()), "{}");
    }
  }
}

TEST(PageRequest, TheSocketClosesEveryDescriptorOfADatagramItDoesNotDeliver) {
  // An empty datagram ends the socket; several descriptors are no frame either.
  struct Case {
    const char* name;
    std::string datagram;
    int descriptors;
  };
  // A well-formed frame of empty parts, so only the descriptor count makes the second and third
  // cases fail.
  const auto encoded = channel::encode_frame(channel::FrameHeader{}, {});
  const std::string frame(encoded.begin(), encoded.end());
  const Case cases[] = {{"empty datagram with a descriptor", "", 1},
                        {"frame with two descriptors", frame, 2},
                        {"frame with six descriptors", frame, 6},
                        {"short datagram with a descriptor", "abc", 1}};
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // One pipe; every descriptor sent is a copy of its write end, so the read end sees its end
    // only once every copy that arrived has been closed.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::vector<int> fds(static_cast<std::size_t>(c.descriptors), p[1]);
    ASSERT_EQ(fd_send::send_with_fds(sv[1], c.datagram.data(), c.datagram.size(), fds.data(), fds.size(), 0),
              static_cast<ssize_t>(c.datagram.size()))
        << c.name;
    // The test's own write end is closed so only the copies in flight keep the pipe open.
    close(p[1]);
    int frames = 0;
    bool closed = false;
    {
      channel::FrameSocket socket(
          sv[0],
          [&](const channel::FrameHeader&, const std::array<std::string_view, 4>&, int fd) {
            ++frames;
            if (fd >= 0) close(fd);
          },
          [&] { closed = true; });
      for (int i = 0; i < 100000 && !closed; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_TRUE(closed) << c.name;
    }
    EXPECT_EQ(frames, 0) << c.name;
    char byte = 0;
    int flags = fcntl(p[0], F_GETFL);
    // Non-blocking, so a copy left open makes read fail at once instead of hanging the test.
    fcntl(p[0], F_SETFL, flags | O_NONBLOCK);
    EXPECT_EQ(read(p[0], &byte, 1), 0) << c.name << ": a copy of the write end is still open";
    close(p[0]);
    close(sv[1]);
  }
}
