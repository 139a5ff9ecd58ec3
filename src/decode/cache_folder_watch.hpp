#pragma once

#include <filesystem>

#include "common/owned_fd.hpp"

// Tells whether anything but this process's own writes changed the cache folder since the last
// look: a change notification watch on the folder, drained at the end of every write (those events
// are the write's own) and read at the start of the next (any event there came from elsewhere: a
// user's hand, a restore, a crash's leftovers are only ever seen through the full listing). One
// thread at a time: the cache's writes, under decode_cache_io_lock() (decode/decode_cache.hpp).
namespace decode {

class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() { stop(); }

  // Watching `dir` from now on; false when the system gives no watch (the full listing then runs
  // on every write, as without one).
  bool watch(const std::filesystem::path& dir);

  // Reads every pending event; true when there was none and the watch still stands.
  bool quiet();

  void stop();

 private:
  OwnedFd fd_;
  std::filesystem::path dir_;
};

}  // namespace decode
