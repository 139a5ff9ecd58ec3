#include "scan/library_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/os_error.hpp"
#include "path_util/beneath.hpp"
#include "path_util/path_util.hpp"
#include "scan/batch_scope.hpp"
#include "scan/manifest.hpp"

namespace scan {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLabel = "import-copy";

std::string message(std::string_view what, std::string_view detail) {
  std::string out = std::string(kLabel) + ": " + std::string(what);
  if (!detail.empty()) out += ": " + std::string(detail);
  return out;
}

LibraryCopyResult present(const struct stat& st, bool copied) {
  return LibraryCopyResult{copied, static_cast<std::uint64_t>(st.st_size), modified_ms_of(st)};
}

// Whether the first `size` bytes of `a` and `b` are the same; a read failure or a file that ends
// early is an error.
Result<bool> same_bytes(int a, int b, off_t size) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<char> left(static_cast<std::size_t>(std::min<off_t>(size, kChunk)));
  std::vector<char> right(left.size());
  for (off_t at = 0; at < size;) {
    auto want = static_cast<std::size_t>(std::min<off_t>(size - at, kChunk));
    for (auto [fd, buf] : {std::pair{a, &left}, std::pair{b, &right}}) {
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd, buf->data() + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return false;  // shorter than its status said: not the same file
        got += static_cast<std::size_t>(n);
      }
    }
    if (std::memcmp(left.data(), right.data(), want) != 0) return false;
    at += static_cast<off_t>(want);
  }
  return true;
}

// The components of `destination` below the library, when it names a file there: absolute, no
// empty, "." or ".." component, and at least one folder level or a file directly in the library.
std::optional<std::vector<std::string>> components_below(std::string_view destination,
                                                         const std::vector<std::string>& library_forms) {
  for (const auto& library : library_forms) {
    if (library.empty() || destination.size() <= library.size() + 1) continue;
    if (destination.compare(0, library.size(), library) != 0 || destination[library.size()] != '/') continue;
    std::vector<std::string> parts;
    std::string_view rest = destination.substr(library.size() + 1);
    for (;;) {
      auto cut = rest.find('/');
      std::string_view part = rest.substr(0, cut);
      if (part.empty() || part == "." || part == "..") return std::nullopt;
      parts.emplace_back(part);
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 1);
    }
    return parts;
  }
  return std::nullopt;
}

// Copies [offset, end) of `from` to the same offsets of `to`. The kernel copies without the
// bytes passing through here where it can; other file systems take the plain read/write loop.
// `reached` is where the copy ended: before `end` when the source became shorter meanwhile.
Result<void> copy_range(int from, int to, off_t offset, off_t end, bool& kernel, std::vector<char>& buffer,
                        off_t* reached = nullptr) {
  off_t in = offset;
  off_t out = offset;
  if (reached) *reached = offset;
  while (in < end) {
    if (reached) *reached = in;
    auto want = static_cast<std::size_t>(std::min<off_t>(end - in, off_t{1} << 30));
    if (kernel) {
      ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0) continue;
      if (n == 0) return {};  // the source became shorter meanwhile
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return fail(os_error_text(errno));
      kernel = false;
    }
    if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
    ssize_t got = ::pread(from, buffer.data(), std::min(want, buffer.size()), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      ssize_t put = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got) - done, out);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(os_error_text(errno));
      done += static_cast<std::size_t>(put);
      out += put;
    }
    in += got;
  }
  if (reached) *reached = in;
  return {};
}

// Copies the whole file. Only the parts that hold data are copied and the holes of a sparse file
// stay holes, as `cp` keeps them; the length is set at the end so a trailing hole is kept too. A
// file whose blocks cover its length has no hole to look for (most files, all small ones), and is
// copied in one run without the searches for data and holes.
Result<void> copy_bytes(int from, int to, const struct stat& source) {
  const off_t size = source.st_size;
  bool kernel = true;
  std::vector<char> buffer;
  if (size > 0 && static_cast<std::uint64_t>(source.st_blocks) * 512 >= static_cast<std::uint64_t>(size)) {
    off_t reached = 0;
    auto whole = copy_range(from, to, 0, size, kernel, buffer, &reached);
    if (!whole) return whole;
    if (reached < size && ::ftruncate(to, size) != 0) return fail(os_error_text(errno));
    return {};
  }
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) {
      // No hole information on this file system: copy everything that is left.
      auto whole = copy_range(from, to, at, size, kernel, buffer);
      if (!whole) return whole;
      break;
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    auto part = copy_range(from, to, data, std::min(hole, size), kernel, buffer);
    if (!part) return part;
    at = hole;
  }
  if (::ftruncate(to, size) != 0) return fail(os_error_text(errno));
  return {};
}

std::string temporary_name(const std::string& name, std::int64_t ms) {
  // The process never copies from a forked child, so its id is asked once.
  static const pid_t pid = ::getpid();
  return "." + name + ".tmp-" + std::to_string(pid) + "-" + std::to_string(ms);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The managed library as the page names it and in its canonical form, found once per call.
struct Library {
  fs::path named;
  fs::path canonical;
};

Result<Library> find_library(const AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(message("the managed library is unavailable", data_dir.error()));
  Library library{*data_dir / kManagedLibraryFolder, {}};
  std::error_code ec;
  library.canonical = fs::canonical(library.named, ec);
  if (ec) return fail(message("the managed library is unavailable", ec.message()));
  return library;
}

// What one copying thread keeps across the files of a batch: the allowed roots, each opened once,
// and the library and each destination folder below it opened once. A batch names a few folders
// many times over (a series is one folder), so each file then costs its own opens only, not a walk
// of every folder on its paths.
struct BatchCache {
  explicit BatchCache(const AllowedPaths& allowed) : scope(allowed) {}
  BatchScope scope;
  OwnedFd library;
  std::unordered_map<std::string, OwnedFd> folders;
};

// Open folders one thread keeps at most; past it the cache starts afresh, so a batch of files in
// many folders cannot run the process out of descriptors.
constexpr std::size_t kCachedFoldersMax = 64;

struct OpenSource {
  fs::path canonical;
  OwnedFd fd;
};

// The source, checked against the allowed folders and opened beneath the root that covers it with
// no link on the way. A source named as its listing names it is opened straight beneath its root,
// which proves it in scope and canonical; anything that way does not serve (a link, a folder
// swapped for a link since, a missing file, a path out of scope) takes the full resolution, which
// gives the same outcome and its own words.
Result<OpenSource> open_source(const std::string& source, const AllowedPaths& allowed, BatchCache* cache) {
  if (cache) {
    if (auto below = cache->scope.below_root(source)) {
      // O_NONBLOCK keeps a FIFO from stalling the copy at the open; the type is checked on the
      // descriptor afterwards.
      auto fd = beneath::open_below(below->root, below->rest, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (fd) return OpenSource{fs::path(source), OwnedFd(fd->release())};
    }
  }
  auto canonical_source = path_util::resolve_within_scope(source, kLabel, allowed);
  if (!canonical_source) return fail(canonical_source.error());
  auto fd = open_copy_source(*canonical_source, allowed);
  if (!fd) return fail(fd.error());
  return OpenSource{std::move(*canonical_source), OwnedFd(fd->release())};
}

// The named road: a temporary sibling, closed whole and then moved to the name unless something is
// there by then. Two copies to one name within the same millisecond (a batch naming one
// destination twice) take the next free millisecond rather than fail on each other's temporary
// file.
template <typename Existing>
Result<LibraryCopyResult> place_named(int from, const struct stat& source_status, int dir_fd, const std::string& name,
                                      const fs::path& reached, const fs::path& target, const fs::path& source,
                                      const Existing& existing) {
  std::int64_t ms = now_ms();
  std::string temporary = temporary_name(name, ms);
  OwnedFd to(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  for (int attempt = 0; to.get() < 0 && errno == EEXIST && attempt < 64; ++attempt) {
    temporary = temporary_name(name, ++ms);
    to = OwnedFd(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  if (to.get() < 0) return fail(message("failed to create " + (reached / temporary).string(), os_error_text(errno)));
  auto discard = [&] { ::unlinkat(dir_fd, temporary.c_str(), 0); };

  auto copied = copy_bytes(from, to.get(), source_status);
  if (!copied) {
    discard();
    return fail(message("failed to copy " + source.string() + " to " + target.string(), copied.error()));
  }
  struct stat written {};
  if (::fstat(to.get(), &written) != 0) {
    int err = errno;
    discard();
    return fail(message("failed to stat " + target.string(), os_error_text(err)));
  }
  if (::close(to.release()) != 0) {
    int err = errno;
    discard();
    return fail(message("failed to write " + target.string(), os_error_text(err)));
  }
  // The move fails rather than replace a file that appeared at the destination meanwhile.
  if (::renameat2(dir_fd, temporary.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    discard();
    if (err == EEXIST) return existing();
    return fail(message("failed to move the copy to " + target.string(), os_error_text(err)));
  }
  return present(written, true);
}

// Whether the library's file system and the kernel give unnamed files that can be linked to a
// name; found out by the first copy that tries.
std::atomic<bool> unnamed_staging_usable{true};

// Whether the kernel links an unnamed file by its descriptor for the file's own creator (older
// kernels allow that only to privileged callers).
std::atomic<bool> links_by_descriptor{true};

// Links the unnamed file `fd` to `name` in `dir_fd`: 0, or the error number; EEXIST when the name
// is taken, whatever is there (a link included). By the descriptor itself where the kernel allows
// it, else through its /proc name.
int link_unnamed(int fd, int dir_fd, const std::string& name) {
  if (links_by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
  }
  char proc[48];
  (void)std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  links_by_descriptor.store(false, std::memory_order_relaxed);
  return 0;
}

// The unnamed road: the bytes go to a file without a name in the destination's folder, which is
// linked to the name only when whole and only if the name is free. Nothing is ever left behind,
// not even by a program killed in the middle. The status of the file placed, or none when the
// name was taken meanwhile; an empty error when this system has no such files (the named road
// serves then), else the full message.
Result<std::optional<struct stat>> place_unnamed(int from, const struct stat& source_status, int dir_fd,
                                                 const std::string& name, const fs::path& target,
                                                 const fs::path& source) {
  OwnedFd to(::openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644));
  if (to.get() < 0) {
    // Without unnamed files on this file system (EOPNOTSUPP) or in this kernel (EISDIR, EINVAL).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return fail(std::string());
    return fail(message("failed to create " + target.string(), os_error_text(errno)));
  }
  auto copied = copy_bytes(from, to.get(), source_status);
  if (!copied) return fail(message("failed to copy " + source.string() + " to " + target.string(), copied.error()));
  struct stat written {};
  if (::fstat(to.get(), &written) != 0) return fail(message("failed to stat " + target.string(), os_error_text(errno)));
  int err = link_unnamed(to.get(), dir_fd, name);
  if (err == EEXIST) return std::optional<struct stat>();
  // A kernel that links neither way (no /proc): nothing was placed, the named road serves.
  if (err == ENOENT || err == EPERM || err == EINVAL || err == EACCES || err == ENOTDIR || err == ELOOP) {
    return fail(std::string());
  }
  if (err != 0) return fail(message("failed to move the copy to " + target.string(), os_error_text(err)));
  int closed = ::close(to.release());
  if (closed != 0) {
    // A write failure told only at the close: the file that was linked is taken away again,
    // if it is still the one at the name.
    int close_err = errno;
    struct stat there {};
    if (::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_ino == written.st_ino &&
        there.st_dev == written.st_dev) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
    return fail(message("failed to write " + target.string(), os_error_text(close_err)));
  }
  return std::optional<struct stat>(written);
}

Result<LibraryCopyResult> copy_one(const std::string& source, const std::string& destination, const Library& lib,
                                   const AllowedPaths& allowed, BatchCache* cache, CopyStaging staging) {
  const fs::path& canonical_library = lib.canonical;
  auto opened = open_source(source, allowed, cache);
  if (!opened) return fail(opened.error());
  const fs::path* canonical_source = &opened->canonical;
  OwnedFd from = std::move(opened->fd);
  // The page names destinations under the library as the path service gives it; the canonical
  // form is accepted too.
  auto parts = components_below(destination, {lib.named.string(), canonical_library.string()});
  if (!parts) {
    return fail(std::string(kLabel) +
                ": destination is outside the managed library: " + path_util::shown_segment(destination));
  }

  struct stat source_status {};
  if (::fstat(from.get(), &source_status) != 0)
    return fail(message("failed to stat " + canonical_source->string(), os_error_text(errno)));
  if (!S_ISREG(source_status.st_mode)) return fail(message("not a regular file", path_util::shown_segment(source)));

  // Every folder on the way is opened relative to its parent without following a link, so a link
  // planted inside the library can never carry the copy outside it. A folder this thread opened
  // earlier in the batch is used as it was opened.
  std::string folder_key;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    if (i > 0) folder_key += '/';
    folder_key += (*parts)[i];
  }
  fs::path reached = folder_key.empty() ? canonical_library : canonical_library / folder_key;
  OwnedFd own_dir;
  int dir_fd = -1;
  if (cache) {
    auto known = cache->folders.find(folder_key);
    if (known != cache->folders.end()) dir_fd = known->second.get();
  }
  if (dir_fd < 0) {
    OwnedFd dir;
    if (cache && cache->library.get() >= 0) {
      dir = OwnedFd(::fcntl(cache->library.get(), F_DUPFD_CLOEXEC, 0));
    } else {
      dir = OwnedFd(::open(canonical_library.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (cache && dir.get() >= 0) cache->library = OwnedFd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    }
    if (dir.get() < 0) return fail(message("failed to open the managed library", os_error_text(errno)));
    fs::path walked = canonical_library;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      const std::string& part = (*parts)[i];
      walked /= part;
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(message("failed to create folder " + walked.string(), os_error_text(errno)));
      }
      OwnedFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return fail(message("failed to open folder " + walked.string(), os_error_text(errno)));
      dir = std::move(next);
    }
    if (cache) {
      if (cache->folders.size() >= kCachedFoldersMax) cache->folders.clear();
      dir_fd = dir.get();
      cache->folders.emplace(folder_key, std::move(dir));
    } else {
      own_dir = std::move(dir);
      dir_fd = own_dir.get();
    }
  }
  const std::string& name = parts->back();
  fs::path target = reached / name;

  // The file at the destination, opened without following a link, and whether it is the source's
  // twin: equal sizes alone would let a different instance pass for one already imported.
  auto existing = [&]() -> Result<LibraryCopyResult> {
    OwnedFd there(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (there.get() < 0 && errno == ELOOP) {
      return fail(message("destination exists and is not a regular file", target.string()));
    }
    if (there.get() < 0 || ::fstat(there.get(), &st) != 0) {
      return fail(message("failed to stat " + target.string(), os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return fail(message("destination exists and is not a regular file", target.string()));
    LibraryCopyResult result = present(st, false);
    if (st.st_size == source_status.st_size) {
      auto same = same_bytes(from.get(), there.get(), st.st_size);
      if (!same) {
        return fail(
            message("failed to compare " + canonical_source->string() + " with " + target.string(), same.error()));
      }
      result.identical = *same;
    }
    return result;
  };
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return existing();
  if (errno != ENOENT) return fail(message("failed to stat " + target.string(), os_error_text(errno)));

  if (staging == CopyStaging::Unnamed && unnamed_staging_usable.load(std::memory_order_relaxed)) {
    auto placed = place_unnamed(from.get(), source_status, dir_fd, name, target, *canonical_source);
    if (placed) {
      if (*placed) return present(**placed, true);
      return existing();
    }
    if (!placed.error().empty()) return fail(placed.error());
    // No unnamed files here: this copy and every later one take a named temporary file.
    unnamed_staging_usable.store(false, std::memory_order_relaxed);
  }
  return place_named(from.get(), source_status, dir_fd, name, reached, target, *canonical_source, existing);
}

}  // namespace

Result<OwnedFd> open_copy_source(const std::filesystem::path& canonical, const AllowedPaths& allowed) {
  // No root only for a path out of scope: the roots never shrink.
  auto root = allowed.covering_root(canonical);
  if (!root) return fail(message("failed to open " + canonical.string(), os_error_text(EXDEV)));
  // O_NONBLOCK keeps a FIFO from stalling the copy at the open; the type is checked on the
  // descriptor afterwards.
  auto fd = beneath::open(*root, canonical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(message("failed to open " + canonical.string(), fd.error().text));
  return std::move(*fd);
}

Result<LibraryCopyResult> copy_into_library(const std::string& source, const std::string& destination,
                                            const AllowedPaths& allowed, const AppHandle& app, CopyStaging staging) {
  auto library = find_library(app);
  if (!library) return fail(library.error());
  return copy_one(source, destination, *library, allowed, nullptr, staging);
}

std::vector<Result<LibraryCopyResult>> copy_batch_into_library(const std::vector<LibraryCopyRequest>& requests,
                                                               const AllowedPaths& allowed, const AppHandle& app,
                                                               CopyStaging staging, const std::function<bool()>& stop,
                                                               const std::function<void()>& after_first) {
  std::vector<Result<LibraryCopyResult>> results(requests.size(),
                                                 Result<LibraryCopyResult>(fail(std::string(kLabel) + ": not copied")));
  // A batch that arrives stopped (its import was aborted on the way here) starts nothing at all.
  if (stop && stop()) {
    for (auto& r : results) r = fail(std::string(kCopyAbortedText));
    return results;
  }
  auto library = find_library(app);
  if (!library) {
    for (auto& r : results) r = fail(library.error());
    return results;
  }
  // Each thread takes a whole run of files bound for one folder (a series, mostly): copies into
  // one folder at the same time only wait on each other for that folder's lock.
  std::vector<std::size_t> runs;
  auto folder_of = [](const std::string& destination) {
    auto cut = destination.rfind('/');
    return std::string_view(destination).substr(0, cut == std::string::npos ? 0 : cut);
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i == 0 || folder_of(requests[i].destination) != folder_of(requests[i - 1].destination)) runs.push_back(i);
  }
  runs.push_back(requests.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    BatchCache cache(allowed);
    std::size_t started = 0;
    for (std::size_t run = next++; run + 1 < runs.size(); run = next++) {
      for (std::size_t i = runs[run]; i < runs[run + 1]; ++i) {
        if (started++ == 1 && after_first) after_first();
        if (stop && stop()) {
          results[i] = fail(std::string(kCopyAbortedText));
          continue;
        }
        try {
          results[i] = copy_one(requests[i].source, requests[i].destination, *library, allowed, &cache, staging);
        } catch (const std::exception& e) {
          results[i] = fail(message("failed to copy " + requests[i].source, e.what()));
        }
      }
    }
  };
  std::size_t helpers = std::min(kLibraryCopyParallel, runs.size() - 1);
  std::vector<std::thread> threads;
  // This worker copies too; the helpers share the rest.
  for (std::size_t i = 1; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer copies at once
    }
  }
  work();
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace scan
