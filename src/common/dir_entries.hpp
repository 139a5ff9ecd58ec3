#pragma once

#include <dirent.h>

// The next entry of an open folder listing, or null at its end or on an error (errno tells them
// apart when the caller cleared it first). Any thread, one listing per thread: the C library's
// readdir keeps its state in the DIR stream, so separate streams never share it.
inline struct dirent* next_dir_entry(DIR* stream) {
  return ::readdir(stream);  // NOLINT(concurrency-mt-unsafe): each stream has one reader
}
