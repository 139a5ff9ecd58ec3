/*
 * Installs a new program image by writing it beside the resolved executable and renaming it over
 * the executable, and reports each failed system call with its errno text. replace_executable
 * resolves links and requires a regular file. It then writes the bytes to a fresh sibling, copies
 * the old permission bits, flushes, renames and flushes the folder. Every failure before the
 * rename removes the sibling.
 */
#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"

namespace updater {

namespace {

// Adds to each failure what was being done and the text of its errno.
std::string os_error(const std::string& what, int err) {
  return "could not install the update: " + what + ": " + os_error_text(err);
}

}  // namespace

Result<void> replace_executable(const std::filesystem::path& given, std::span<const std::uint8_t> data) {
  // Through a link the program file itself is replaced, not the link.
  std::error_code ec;
  // canonical fails on a missing path, so a program file that no longer exists is refused before
  // anything is written.
  auto target = std::filesystem::canonical(given, ec);
  if (ec) return fail("could not install the update: the program file " + given.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(os_error("the program file " + target.string(), errno));
  // st is kept because its mode is copied onto the new file further on.
  if (!S_ISREG(st.st_mode)) return fail("could not install the update: " + target.string() + " is not a regular file");

  auto tmp = temp_sibling(target, "update");
  // O_EXCL refuses a leftover file of the same name instead of writing into it; mode 0600 keeps
  // the file private until fchmod sets the final bits.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("creating " + tmp.string(), errno));
  // Used only while fd is open: it closes the file and removes the partial sibling, so no failure
  // leaves a half-written file behind.
  auto abandon = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(what, err));
  };
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from done, and an interrupted
  // call is retried instead of failing the install.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("writing " + tmp.string(), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The old file's permission bits (executable ones included), set before the file is visible.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon("setting the permissions of " + tmp.string(), errno);
  // Flushing before the rename keeps the name from ever pointing at bytes that are not yet on
  // disk.
  if (::fsync(fd) != 0) return abandon("flushing " + tmp.string(), errno);
  // errno is saved before unlink, which could overwrite it; the same holds after a failed rename.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("closing " + tmp.string(), err));
  }
  // A rename within one folder replaces the target in one step; processes already running the old
  // program keep their open image.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("replacing " + target.string(), err));
  }
  auto parent = target.parent_path();
  // The folder is opened only to flush the new directory entry; if it cannot be opened, the
  // install still succeeds.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The new program is in place; a failed flush of the folder only weakens durability.
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace updater
