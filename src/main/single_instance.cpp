#include "main/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace single_instance {

namespace {
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& temp_dir, const std::string& app_identifier) {
  return temp_dir / (app_identifier + ".single-instance.lock");
}

LockResult acquire_single_instance_lock(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return {Outcome::CannotVerify, -1, "macOS instance lock could not be opened: " + errno_text(errno)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {Outcome::Locked, fd, {}};
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return {Outcome::AlreadyRunning, -1, {}};
  return {Outcome::CannotVerify, -1, "macOS instance lock failed: " + errno_text(err)};
}

}  // namespace single_instance
