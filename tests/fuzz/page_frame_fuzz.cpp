// libFuzzer target for the program's side of the page socket: a datagram from the web process, with
// whatever descriptors it attaches, goes through the real socket reader and the program's reading of
// a call. Whatever the bytes and descriptors: nothing is read outside the datagram, a delivered
// frame's parts fill it exactly, a call's body is accepted only from a sealed memfd (or inline) and
// within its limit, and every descriptor that came in is closed once the frame is handled.
//
// Input: [plan] [flags] [datagram length, 2 bytes LE] [datagram] [descriptor contents]
//   plan   what travels with the datagram (see `attach`)
//   flags  bit 0: the datagram is padded beyond the largest frame (a truncated read)
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/fd_send.hpp"
#include "shell/channel/frame_socket.hpp"
#include "shell/channel/page_request.hpp"

namespace {

// Small limits, so that the fuzzer reaches them with inputs of its size; a body beyond them must
// be refused before memory is taken for it (the run's malloc limit catches a read of a huge body).
constexpr channel::BodyLimits limits{1024, 2048};

// The files behind descriptors, to find whether any of the ones handed over is still open here
// (the fuzzer's own descriptors, such as its symbolizer's pipes, come and go meanwhile).
using FileId = std::pair<dev_t, ino_t>;

FileId file_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) std::abort();
  return {st.st_dev, st.st_ino};
}

bool any_still_open(const std::vector<FileId>& files) {
  bool found = false;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      int fd = std::atoi(entry->d_name);
      struct stat st {};
      if (entry->d_name[0] == '.' || fd == own || fstat(fd, &st) != 0) continue;
      for (const auto& f : files) found = found || (f.first == st.st_dev && f.second == st.st_ino);
    }
    closedir(dir);
  }
  return found;
}

int memfd_holding(const std::string& bytes, int seals, off_t size) {
  int fd = memfd_create("fuzz-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) std::abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (size >= 0 && ftruncate(fd, size) != 0) std::abort();
  if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0) std::abort();
  return fd;
}

enum Plan : std::uint8_t {
  none,
  sealed,            // a sealed memfd holding the contents: the one accepted form
  unsealed,          // a memfd the web process could still change
  size_sealed_only,  // its size fixed but its bytes still writable
  huge_sealed,       // a sealed memfd far beyond the body limits (sparse, costs no memory)
  pipe_end,
  regular_file,  // a file of its own, not shared memory
  two_sealed,
  many,  // more than the reader takes at once
  plan_count
};

// The descriptors for `plan`; `accepted_body` says whether a call's body may be taken from them.
std::vector<int> attach(Plan plan, const std::string& contents, bool& accepted_body) {
  constexpr int all_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  accepted_body = plan == none || plan == sealed;
  switch (plan) {
    case none:
    case plan_count:
      return {};
    case sealed:
      return {memfd_holding(contents, all_seals, -1)};
    case unsealed:
      return {memfd_holding(contents, 0, -1)};
    case size_sealed_only:
      return {memfd_holding(contents, F_SEAL_SHRINK | F_SEAL_GROW, -1)};
    case huge_sealed:
      return {memfd_holding(contents, all_seals, off_t{256} << 20)};
    case pipe_end: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) std::abort();
      close(p[1]);
      return {p[0]};
    }
    case regular_file: {
      int fd = open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) std::abort();
      return {fd};
    }
    case two_sealed:
      return {memfd_holding(contents, all_seals, -1), memfd_holding(contents, all_seals, -1)};
    case many: {
      std::vector<int> fds;
      for (int i = 0; i < 7; ++i) fds.push_back(memfd_holding(contents, all_seals, -1));
      return fds;
    }
  }
  return {};
}

void send_all(int socket, const std::string& datagram, const std::vector<int>& fds) {
  if (fd_send::send_with_fds(socket, datagram.data(), datagram.size(), fds.data(), fds.size(), MSG_DONTWAIT) < 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto plan = static_cast<Plan>(data[0] % plan_count);
  const bool padded = (data[1] & 1) != 0;
  std::size_t length = data[2] | (std::size_t{data[3]} << 8);
  const std::uint8_t* rest = data + 4;
  std::size_t rest_size = size - 4;
  if (length > rest_size) length = rest_size;
  std::string datagram(reinterpret_cast<const char*>(rest), length);
  std::string contents(reinterpret_cast<const char*>(rest + length), rest_size - length);
  if (padded) datagram.resize(channel::max_frame + 1 + datagram.size(), '\0');

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  bool accepted_body = false;
  std::vector<int> fds = attach(plan, contents, accepted_body);
  std::vector<FileId> handed{file_of(sv[0])};
  for (int fd : fds) handed.push_back(file_of(fd));
  send_all(sv[1], datagram, fds);
  for (int fd : fds) close(fd);
  close(sv[1]);

  int frames = 0;
  bool closed = false;
  {
    channel::FrameSocket socket(
        sv[0],
        [&](const channel::FrameHeader& h, const std::array<std::string_view, 4>& parts, int fd) {
          ++frames;
          // The parts are the datagram's bytes after the header, back to back, and nothing else.
          std::size_t at = channel::frame_header_size;
          for (auto part : parts) {
            if (at + part.size() > datagram.size() || part != std::string_view(datagram).substr(at, part.size()))
              std::abort();
            at += part.size();
          }
          if (at != datagram.size()) std::abort();
          if (fds.size() > 1) std::abort();  // a datagram with several descriptors is no frame
          auto frame = channel::decode_page_frame(h, parts, fd, limits);
          if (frame.kind != channel::PageFrame::Kind::invoke) return;
          const auto& call = frame.call;
          if (call.key != parts[0] || call.command != parts[1]) std::abort();
          if (!call.body_ok) return;
          if (!accepted_body) std::abort();
          if (call.body.size() > channel::body_limit_for(call.headers, limits)) std::abort();
          const std::string_view expected = plan == sealed ? std::string_view(contents) : parts[3];
          if (plan == sealed && !parts[3].empty()) std::abort();  // two bodies at once
          if (std::string_view(reinterpret_cast<const char*>(call.body.data()), call.body.size()) != expected)
            std::abort();
        },
        [&] { closed = true; });
    for (int turn = 0; turn < 1000 && !closed; ++turn) g_main_context_iteration(nullptr, FALSE);
    if (!closed || socket.open()) std::abort();  // the other end went away: the socket ends
  }
  if (frames > 1) std::abort();
  if (padded && frames != 0) std::abort();
  if (any_still_open(handed)) std::abort();  // the socket, or a descriptor from the peer, was kept
  return 0;
}
