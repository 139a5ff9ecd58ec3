#include "main/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"

namespace single_instance {

namespace {}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& temp_dir, const std::string& app_identifier) {
  return temp_dir / (app_identifier + ".single-instance.lock");
}

Result<std::filesystem::path> private_lock_folder(const std::filesystem::path& shared_temp_dir,
                                                  const std::string& app_identifier) {
  auto folder = shared_temp_dir / (app_identifier + "-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  // Another user may have made the name first (as a folder, a link or a file): only a folder of
  // this user's own that nobody else can enter is used.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return fail(folder.string() + " is open to other users");
  return folder;
}

LockResult acquire_single_instance_lock_in(const std::filesystem::path& temp_dir, bool temp_dir_is_private,
                                           const std::string& app_identifier) {
  auto folder = temp_dir;
  if (!temp_dir_is_private) {
    auto own = private_lock_folder(temp_dir, app_identifier);
    if (!own) return {Outcome::CannotVerify, -1, "macOS instance lock could not be opened: " + own.error()};
    folder = *own;
  }
  return acquire_single_instance_lock(lock_file_path(folder, app_identifier));
}

LockResult acquire_single_instance_lock(const std::filesystem::path& lock_path) {
  // Never through a link: a link planted under the lock's name would make this process create or
  // lock a file of someone else's choosing.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return {Outcome::CannotVerify, -1, "macOS instance lock could not be opened: " + os_error_text(errno)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {Outcome::Locked, fd, {}};
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return {Outcome::AlreadyRunning, -1, {}};
  return {Outcome::CannotVerify, -1, "macOS instance lock failed: " + os_error_text(err)};
}

}  // namespace single_instance
