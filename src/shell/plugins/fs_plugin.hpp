#pragma once

#include <string>

#include "common/invoke.hpp"
#include "shell/plugins/fs_scope.hpp"

// The file-system plugin's commands: exists, mkdir, read_dir, read_file, remove, rename, stat and
// write_file, every path checked against the scope first. Blocking: run on a worker.
namespace fs_plugin {

Response run(const std::string& command, const Invocation& call, const FsScope& scope);

}  // namespace fs_plugin
