#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

// Any thread.
namespace decode {

// What identifies the content of a file on disk: a file replaced, grown or rewritten between two
// looks has a different identity (within the file system's timestamp resolution).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity a file's status describes.
FileIdentity identity_of_stat(const struct stat& st);

// The identity of the file at `path`, following links; the system's error text on failure.
Result<FileIdentity> identity_of_path(const std::filesystem::path& path);

}  // namespace decode
