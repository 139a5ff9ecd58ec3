#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

// Reads a small file that lies where the page can write (a marker, a cache entry's attributes, a
// manifest): its size is taken from the open descriptor and a file past `max_bytes` is refused
// before anything is read or allocated, so a file grown to hundreds of megabytes costs one fstat.
// The open never waits on a special file (a FIFO put in the file's place). Any thread.
struct BoundedFileError {
  enum class Kind {
    not_found,   // nothing at the path
    too_large,   // a regular file longer than the bound: the caller treats it as damaged
    unreadable,  // anything else (not a regular file, a read error)
  };
  Kind kind;
  std::string text;  // the system's description, or which bound was passed
};

Result<std::string, BoundedFileError> read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes);
