#include "scan/header_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "path_util/path_util.hpp"

namespace scan {

namespace {

std::string errno_text(int err) { return path_util::system_error_text(std::error_code(err, std::generic_category())); }

decode::DecodeError open_failed(const std::string& reason) {
  return decode::DecodeError{"scan-header", "Failed to open DICOM file: " + reason};
}

}  // namespace

Result<std::vector<std::uint8_t>, decode::DecodeError> read_scan_header_impl(const std::filesystem::path& canonical,
                                                                             std::size_t max_bytes) {
  std::size_t n = std::min(max_bytes, kScanHeaderCap);
  if (max_bytes == 0) return std::vector<std::uint8_t>{};

  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return fail(open_failed(errno_text(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(open_failed("not a regular file"));

  int fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(open_failed(errno_text(errno)));
  // The path may have been swapped for a special file between the look and the open.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return fail(open_failed("not a regular file"));
  }
  std::vector<std::uint8_t> bytes(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, bytes.data() + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return fail(decode::DecodeError{"scan-header", "Failed to read scan header: " + errno_text(err)});
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

}  // namespace scan
