#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.hpp"

namespace updater {

// Replaces the executable at `target` with `data` so that the file is at every moment either the
// old program or the whole new one: the new bytes are written to a sibling in the same folder
// with the old file's permission bits, flushed to disk, renamed over the target, and the folder
// is flushed. The running process keeps its old image until it restarts. On failure the target is
// unchanged and the sibling removed. Only ever called with bytes whose signature has verified.
// Blocks on the disk: a worker.
Result<void> replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> data);

}  // namespace updater
