/*
 * Opens a path under a root through openat2 with RESOLVE_BENEATH and no links, and falls back to
 * walk() when the kernel answers ENOSYS. open checks both paths, opens the root as an O_PATH
 * folder and resolves the remainder relative to it. open_regular adds non-blocking flags and
 * passes the descriptor to require_regular. open_parent reduces to open or open_without_links.
 * Every failure comes back as an OpenError that failure() builds from an errno.
 */
#include "path_util/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"
#include "path_util/allowed_paths.hpp"

namespace beneath {

namespace fs = std::filesystem;

namespace {

tl::unexpected<OpenError> failure(int code) { return tl::unexpected(OpenError{code, os_error_text(code)}); }

int openat2_call(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? static_cast<std::uint64_t>(mode) : 0u;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// Without openat2: every component in turn, none of them a link.
Result<OwnedFd, OpenError> walk(const fs::path& path, int flags, mode_t mode) {
  OwnedFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failure(errno);
  std::vector<std::string> parts;
  // Empty components, such as the one a trailing separator leaves, are dropped.
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  // Only "/" itself leaves no parts, and it is opened as "." of the root folder.
  if (parts.empty()) {
    OwnedFd self(::openat(dir.get(), ".", flags | O_CLOEXEC, mode));
    if (!self) return failure(errno);
    return self;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return failure(EXDEV);
    // O_NOFOLLOW with O_DIRECTORY makes a component that is a link or not a folder fail instead of
    // being followed.
    OwnedFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failure(errno);
    dir = std::move(next);
  }
  if (parts.back() == "..") return failure(EXDEV);
  OwnedFd last(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!last) return failure(errno);
  return last;
}

constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Whole-path open with no link anywhere, from "/" (both `root` and `path` are canonical).
Result<OwnedFd, OpenError> open_without_links(const fs::path& path, int flags, mode_t mode) {
  int fd = openat2_call(AT_FDCWD, path.c_str(), flags | O_CLOEXEC, mode, kNoLinks);
  if (fd >= 0) return OwnedFd(fd);
  if (errno == ENOSYS) return walk(path, flags, mode);
  return failure(errno);
}

}  // namespace

Result<OwnedFd, OpenError> open(const fs::path& root, const fs::path& path, int flags, mode_t mode) {
  // A relative path, or one outside root (such as "/rootx" against "/root"), fails with EXDEV
  // before anything is opened.
  if (!root.is_absolute() || !path.is_absolute() || !is_component_prefix(root, path)) return failure(EXDEV);
  if (path == root) return open_without_links(path, flags, mode);
  auto rest = path.lexically_relative(root);
  if (rest.empty()) return failure(EXDEV);
  QUILLORA_TRY(dir, open_without_links(root, O_PATH | O_DIRECTORY, 0));
  int fd = openat2_call(dir.get(), rest.c_str(), flags | O_CLOEXEC, mode, RESOLVE_BENEATH | kNoLinks);
  if (fd >= 0) return OwnedFd(fd);
  // The walk starts from "/" over the whole canonical path; with no link and no ".." allowed on
  // the way, it stays on the root's own prefix.
  if (errno == ENOSYS) return walk(path, flags, mode);
  return failure(errno);
}

Result<OwnedFd, OpenError> open_below(int root_fd, const char* rest, int flags, mode_t mode) {
  if (root_fd < 0 || rest == nullptr || rest[0] == '\0' || rest[0] == '/') return failure(EXDEV);
  int fd = openat2_call(root_fd, rest, flags | O_CLOEXEC, mode, RESOLVE_BENEATH | kNoLinks);
  if (fd >= 0) return OwnedFd(fd);
  return failure(errno);
}

Result<OwnedFd, OpenError> open_parent(const fs::path& root, const fs::path& path) {
  if (path == root) {
    // A root of "/" has no folder above it, so the call fails with EXDEV.
    if (!path.has_parent_path() || path.parent_path() == path) return failure(EXDEV);
    return open_without_links(path.parent_path(), O_PATH | O_DIRECTORY, 0);
  }
  // Example: root "/r" and path "/r/a" open "/r" through open's path == root case.
  return open(root, path.parent_path(), O_PATH | O_DIRECTORY);
}

Result<void, OpenError> require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(OpenError{EINVAL, "not a regular file"});
  int status = ::fcntl(fd, F_GETFL);
  // Clearing O_NONBLOCK only after the type check gives the caller ordinary blocking reads.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return failure(errno);
  return {};
}

Result<OwnedFd, OpenError> open_regular(const fs::path& root, const fs::path& path, int flags) {
  auto fd = open(root, path, flags | O_NONBLOCK | O_NOCTTY);
  if (!fd) return tl::unexpected(fd.error());
  if (auto regular = require_regular(fd->get()); !regular) return tl::unexpected(regular.error());
  return std::move(*fd);
}

}  // namespace beneath
