#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "common/owned_fd.hpp"
#include "common/result.hpp"

// Opening a file that a scope check has approved without a second lookup that a link could
// redirect. The caller checks the canonical path against its roots; these functions then resolve
// that same path beneath the opened root, refusing every link on the way (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or a walk component by component with O_NOFOLLOW where
// the kernel has no openat2). A folder or link swapped in after the check makes the open fail; it
// never reaches a file outside the root. Portable POSIX code, safe on any thread.
namespace beneath {

// A failed open: the system's error number and its text ("No such file or directory (os error 2)").
struct OpenError {
  int code = 0;
  std::string text;
};

// Opens `path` with `flags` (O_CLOEXEC is added) and `mode`. `root` and `path` are absolute and
// canonical, and `path` is `root` or lies below it; otherwise the call fails with EXDEV.
Result<OwnedFd, OpenError> open(const std::filesystem::path& root, const std::filesystem::path& path, int flags,
                                mode_t mode = 0);

// Opens `path` as open() does, for a read of its bytes, and never waits on what it finds there:
// O_NONBLOCK and O_NOCTTY keep a FIFO (which would wait for a writer) or a terminal from holding
// the calling thread at the open, and the type is then checked on the descriptor itself, so a
// FIFO, device, socket or folder swapped in after any earlier look is refused (EISDIR for a
// folder, EINVAL with the text "not a regular file" for the rest) before a byte is read. The
// descriptor is handed back in blocking mode. `flags` are O_RDONLY or O_WRONLY and their
// modifiers (O_APPEND).
Result<OwnedFd, OpenError> open_regular(const std::filesystem::path& root, const std::filesystem::path& path,
                                        int flags = O_RDONLY);

// Checks what an open descriptor holds (see open_regular) and takes it out of non-blocking mode.
// For a file opened another way (openat on a folder's descriptor).
Result<void, OpenError> require_regular(int fd);

// Opens `rest`, a relative path, below the folder that `root_fd` holds (opened with open() on a
// root), with no link anywhere on the way and never above that folder: for a caller that opens
// many files below one root and opens the root once for all of them. Fails with ENOSYS where the
// kernel has no openat2; open() then serves, walking the path itself.
Result<OwnedFd, OpenError> open_below(int root_fd, const char* rest, int flags, mode_t mode = 0);

// The folder holding `path`, opened for a call on its last component by name (mkdirat, unlinkat,
// renameat, openat with O_NOFOLLOW). When `path` is `root` itself (a single granted file), its
// folder is opened with no link allowed anywhere in it.
Result<OwnedFd, OpenError> open_parent(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace beneath
