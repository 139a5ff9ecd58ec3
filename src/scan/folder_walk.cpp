#include "scan/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/dir_entries.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "scan/skip_rules.hpp"

namespace scan {

namespace {

std::string display(std::string_view bytes) { return utf8::lossy(bytes); }

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

bool folder_entered(Folders folders, std::string_view name) {
  return folders == Folders::All || !is_skipped_folder_name(name);
}

Result<WalkOutcome> walk_folder(int dir_fd, const std::string& folder, std::size_t depth, std::size_t max_depth,
                                FolderVisitor& visit) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dir_fd);
    return fail(fmt::format("scan-manifest: failed to read directory {}: {}", display(folder), os_error_text(err)));
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  for (;;) {
    errno = 0;
    struct dirent* entry = next_dir_entry(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(fmt::format("scan-manifest: failed to read directory entry under {}: {}", display(folder),
                                os_error_text(errno)));
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(fmt::format("scan-manifest: failed to read entry type under {}: {}", display(folder),
                                os_error_text(errno)));
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_FIFO;
    }
    if (type == DT_LNK) continue;
    std::string path = join(folder, name);
    if (type == DT_REG) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(fmt::format("scan-manifest: failed to stat {}: {}", display(path), os_error_text(errno)));
      }
      if (!S_ISREG(st.st_mode)) continue;  // swapped for a link or something else since the listing
      if (visit.file(path, name, st)) return WalkOutcome::TooLarge;
    } else if (type == DT_DIR) {
      if (depth >= max_depth || !visit.enters(name)) continue;
      int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // ELOOP or ENOTDIR: the folder was replaced by a link or a file after it was listed; a
        // link is never followed, so it is passed over like any other link.
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return fail(fmt::format("scan-manifest: failed to read directory {}: {}", display(path), os_error_text(errno)));
      }
      auto below = visit.folder(child, std::move(path), depth + 1);
      if (!below || *below == WalkOutcome::TooLarge) return below;
    }
  }
  return WalkOutcome::Complete;
}

namespace {

// Folders found but not walked yet hold an open descriptor each; past this many queued, a thread
// walks what it finds itself, so a wide tree never holds more descriptors than this plus a path
// of folders per thread.
constexpr std::size_t kQueuedFoldersMax = 64;

struct QueuedFolder {
  int fd = -1;
  std::string path;
  std::size_t depth = 0;
};

// The state the walk's threads share: the queue of folders to walk, how many are being walked,
// and whether the walk has stopped (a failure, or the cap). Guarded by `mutex`; `halt` mirrors
// `stopped` for threads that only look.
struct SharedWalk {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueuedFolder> queue;
  std::size_t walking = 0;
  bool stopped = false;
  std::atomic<bool> halt{false};
  std::atomic<std::size_t> files{0};
  std::optional<std::size_t> room;
  std::size_t max_depth = 0;
  Folders folders = Folders::All;
};

class ThreadVisitor final : public FolderVisitor {
 public:
  ThreadVisitor(SharedWalk& shared, std::size_t root) : shared_(shared), root_(root) {}

  bool file(const std::string& path, std::string_view name, const struct stat& st) override {
    if (shared_.halt.load(std::memory_order_relaxed)) return true;
    std::size_t count = shared_.files.fetch_add(1, std::memory_order_relaxed) + 1;
    if (shared_.room && count > *shared_.room) return true;
    entries.push_back(make_manifest_entry(root_, path, name, st));
    return false;
  }

  Result<WalkOutcome> folder(int fd, std::string path, std::size_t depth) override {
    if (shared_.halt.load(std::memory_order_relaxed)) {
      ::close(fd);
      return WalkOutcome::TooLarge;
    }
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.queue.size() < kQueuedFoldersMax) {
        shared_.queue.push_back({fd, std::move(path), depth});
        shared_.changed.notify_one();
        return WalkOutcome::Complete;
      }
    }
    return walk_folder(fd, path, depth, shared_.max_depth, *this);
  }

  bool enters(std::string_view name) const override { return folder_entered(shared_.folders, name); }

  std::vector<ManifestEntry> entries;

 private:
  SharedWalk& shared_;
  std::size_t root_;
};

// One thread of the walk: takes queued folders until none is queued or being walked, or the walk
// has stopped.
void walk_queued_folders(SharedWalk& shared, ThreadVisitor& visit) {
  for (;;) {
    QueuedFolder next;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.stopped || !shared.queue.empty() || shared.walking == 0; });
      if (shared.stopped || shared.queue.empty()) return;
      next = std::move(shared.queue.back());
      shared.queue.pop_back();
      ++shared.walking;
    }
    auto walked = walk_folder(next.fd, next.path, next.depth, shared.max_depth, visit);
    bool complete = walked && *walked == WalkOutcome::Complete;
    {
      std::lock_guard lock(shared.mutex);
      --shared.walking;
      if (!complete) {
        shared.stopped = true;
        shared.halt.store(true, std::memory_order_relaxed);
      }
    }
    shared.changed.notify_all();
  }
}

}  // namespace

std::optional<std::vector<ManifestEntry>> walk_root_in_parallel(std::size_t root, int root_fd,
                                                                const std::string& root_path, std::size_t max_depth,
                                                                Folders folders, std::optional<std::size_t> room,
                                                                unsigned threads) {
  SharedWalk shared;
  shared.room = room;
  shared.max_depth = max_depth;
  shared.folders = folders;
  shared.queue.push_back({root_fd, root_path, 0});
  if (threads == 0) threads = 1;
  std::vector<std::unique_ptr<ThreadVisitor>> visitors;
  for (unsigned i = 0; i < threads; ++i) visitors.push_back(std::make_unique<ThreadVisitor>(shared, root));
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(walk_queued_folders, std::ref(shared), std::ref(*visitors[i]));
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the walk is the same, only slower
    }
  }
  walk_queued_folders(shared, *visitors[0]);
  for (auto& helper : helpers) helper.join();
  for (auto& left : shared.queue) ::close(left.fd);
  if (shared.stopped) return std::nullopt;
  std::vector<ManifestEntry> found = std::move(visitors[0]->entries);
  for (std::size_t i = 1; i < visitors.size(); ++i) {
    auto& more = visitors[i]->entries;
    found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return found;
}

}  // namespace scan
