#include "scan/header_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.hpp"
#include "path_util/beneath.hpp"

namespace scan {

namespace {

decode::DecodeError open_failed(const std::string& reason) {
  return decode::DecodeError{"scan-header", "Failed to open DICOM file: " + reason};
}

}  // namespace

Result<std::vector<std::uint8_t>, decode::DecodeError> read_header_beneath(const std::filesystem::path& root,
                                                                           const std::filesystem::path& canonical,
                                                                           std::size_t max_bytes) {
  std::size_t n = std::min(max_bytes, kScanHeaderCap);
  if (max_bytes == 0) return std::vector<std::uint8_t>{};

  // Looked at without opening it (a device's open may act), beneath the root with no link on the
  // way; a folder or link swapped into the path since it was resolved fails here.
  struct stat st {};
  auto look = beneath::open(root, canonical, O_PATH);
  if (!look) return fail(open_failed(look.error().text));
  if (::fstat(look->get(), &st) != 0) return fail(open_failed(os_error_text(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(open_failed("not a regular file"));

  auto opened = beneath::open(root, canonical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(open_failed(opened.error().text));
  int fd = opened->get();
  // The path may have been swapped for a special file between the look and the open.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    return fail(open_failed("not a regular file"));
  }
  std::vector<std::uint8_t> bytes(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, bytes.data() + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(decode::DecodeError{"scan-header", "Failed to read scan header: " + os_error_text(errno)});
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace scan
