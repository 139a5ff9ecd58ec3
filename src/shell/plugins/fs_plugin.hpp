#pragma once

#include <cstddef>
#include <string>

#include "common/invoke.hpp"
#include "shell/plugins/fs_scope.hpp"

// The file-system plugin's commands: exists, mkdir, read_dir, read_file, remove, rename, stat and
// write_file, every path checked against the scope first and then opened beneath the root that
// covers it, so a link swapped in after the check is refused instead of followed. Blocking: run
// on a worker.
namespace fs_plugin {

// The largest file read_file returns whole. The reply reaches the page as script text, and the
// web view stops the whole program on a script of 2^31 characters or more; a larger file is
// refused with its size and this bound.
constexpr std::size_t kMaxWholeFileRead = 1024u * 1024 * 1024;

Response run(const std::string& command, const Invocation& call, const FsScope& scope);

}  // namespace fs_plugin
