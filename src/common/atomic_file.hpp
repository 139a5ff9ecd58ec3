#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

// Files that must never be seen half-written are written whole to ".<name>.tmp-<pid>-<ms>" in the
// same folder and then renamed over the target. Any thread; the writes block, so callers on the
// main thread keep them to small files.

// The temporary sibling name for `target`, unique per process and millisecond.
std::filesystem::path temp_sibling(const std::filesystem::path& target, const char* kind = "tmp");

// Writes `data` to a temporary sibling, optionally flushes it to disk, renames it over `target`
// and (when durable) flushes the folder. On failure the temporary file is removed and the target
// is unchanged. The error is the system's description.
Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> data, bool durable);
Result<void> write_file_atomic(const std::filesystem::path& target, const std::string& text, bool durable);

std::int64_t now_ms();
