/*
 * Holds one non-blocking inotify descriptor on the cache folder. watch opens it once per folder,
 * quiet drains every queued event and answers whether there was none, and stop closes it and
 * forgets the folder. Any read failure, or any event showing the watch no longer covers the
 * folder, closes it, so quiet answers false until watch runs again.
 */
#include "decode/cache_folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace decode {

bool FolderWatch::watch(const std::filesystem::path& dir) {
  // Asking for the folder already watched keeps the descriptor and the events still queued on it.
  if (fd_ && dir_ == dir) return true;
  stop();
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return false;
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd_.get(), dir.c_str(), kMask) < 0) {
    stop();
    return false;
  }
  dir_ = dir;
  return true;
}

bool FolderWatch::quiet() {
  if (!fd_) return false;
  bool none = true;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      stop();
      return false;
    }
    none = false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // An overflow means events were dropped, and the other three mean the watch or the folder
      // itself is gone, so the watch can no longer vouch for the folder.
      if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        stop();
        return false;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return none;
}

void FolderWatch::stop() {
  fd_.reset();
  dir_.clear();
}

}  // namespace decode
