/*
 * Reads a whole small file without ever holding more than the bound plus one byte. The open is
 * non-blocking, so a FIFO in the file's place does not stall it. The descriptor's type and size
 * are then checked, and the contents are read into a buffer sized from fstat that grows only up to
 * max_bytes + 1. Every failure closes the descriptor and is reported as not_found, too_large or
 * unreadable.
 */
#include "common/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"

namespace {

tl::unexpected<BoundedFileError> error(BoundedFileError::Kind kind, std::string text) {
  return tl::unexpected<BoundedFileError>(BoundedFileError{kind, std::move(text)});
}

}  // namespace

Result<std::string, BoundedFileError> read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Kind = BoundedFileError::Kind;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Only ENOENT counts as not_found; a permission error or any other failure is unreadable.
  if (fd < 0) return error(errno == ENOENT ? Kind::not_found : Kind::unreadable, os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return error(Kind::unreadable, os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder is told as the read of one would tell it.
    return error(Kind::unreadable, S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return error(Kind::too_large, "the file is " + std::to_string(st.st_size) + " bytes, larger than the " +
                                      std::to_string(max_bytes) + " bytes allowed");
  }
  // One byte more than the bound is asked for, so a file that grew after the fstat is still caught.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    // A full buffer means the file holds more than fstat said. For example, with st_size 10 and
    // max_bytes 100 the buffer starts at 11 and grows to 22, 44, 88 and then 101; once 101 bytes
    // are read, the file is too large.
    if (done == out.size()) {
      if (done > max_bytes) {
        ::close(fd);
        return error(Kind::too_large, "the file grew past the " + std::to_string(max_bytes) + " bytes allowed");
      }
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return error(Kind::unreadable, os_error_text(err));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the spare byte and any unused room from growing.
  out.resize(done);
  return out;
}
