/*
 * Writes a file so that readers see either its old contents or the whole new ones: the bytes go to
 * a hidden sibling created exclusively, are flushed when durable, and the sibling is renamed over
 * the target. A durable write then flushes the folder as well, so that the rename is on disk too.
 * `temp_sibling` and `now_ms` only name the sibling, `fsync_dir` flushes the folder, and the
 * string overload only views the text as bytes.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/os_error.hpp"

namespace {

Result<void> fsync_dir(const std::filesystem::path& dir) {
  // The folder is opened read-only just to get a descriptor that fsync can take.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path temp_sibling(const std::filesystem::path& target, const char* kind) {
  // For example, target "a/b.json" with pid 42, kind "tmp" and ms 5 gives "a/.b.json.tmp-42-5".
  auto name =
      "." + target.filename().string() + "." + kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms());
  return target.parent_path() / name;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> data, bool durable) {
  auto tmp = temp_sibling(target);
  // O_EXCL refuses a name that already exists, so a leftover or concurrent sibling is never
  // written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so it is called again for the rest; EINTR retries the
  // same write.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  // A rename within one folder replaces the target in one step; if it fails, the target keeps its
  // old contents.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (durable) {
    auto parent = target.parent_path();
    // An empty parent means the target was a bare name in the current folder.
    return fsync_dir(parent.empty() ? std::filesystem::path(".") : parent);
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, const std::string& text, bool durable) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), durable);
}
