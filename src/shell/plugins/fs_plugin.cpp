#include "shell/plugins/fs_plugin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/bounded_json.hpp"
#include "common/dir_entries.hpp"
#include "common/os_error.hpp"
#include "path_util/beneath.hpp"
#include "shell/core/asset_scope.hpp"
#include "shell/reuse/reply_memory.hpp"

namespace fs = std::filesystem;

namespace fs_plugin {

namespace {

// The arguments of every command but rename and write_file.
struct PathArgs {
  std::string path;
  bool recursive = false;  // options.recursive, of mkdir and remove
};

Result<PathArgs> read_path_args(const Args& args) {
  QUILLORA_TRY(path, args.require<std::string>("path", "expected a string"));
  return PathArgs{std::move(path), args.nested("options").get_if<bool>("recursive").value_or(false)};
}

struct RenameArgs {
  std::string from;
  std::string to;
};

Result<RenameArgs> read_rename_args(const Args& args) {
  QUILLORA_TRY(from, args.require<std::string>("fromPath", "expected a string"));
  QUILLORA_TRY(to, args.require<std::string>("toPath", "expected a string"));
  return RenameArgs{std::move(from), std::move(to)};
}

std::string too_large_text(std::uint64_t size) {
  return "the file holds " + std::to_string(size) + " bytes, more than the " +
         std::to_string(kMaxWholeFileRead / (1024 * 1024)) + " MiB (" + std::to_string(kMaxWholeFileRead) +
         " bytes) a whole-file read may return";
}

nlohmann::ordered_json ms_or_null(const struct timespec& t, bool present) {
  if (!present) return nullptr;
  // Times are whole milliseconds since the epoch, rounded down.
  auto ms = static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1000000);
  return ms;
}

std::string open_error_text(const beneath::OpenError& e) {
  // A link or a folder swapped in after the check: the path no longer names what was checked.
  if (e.code == ELOOP || e.code == EXDEV) return "a symbolic link lies on the path (" + e.text + ")";
  return e.text;
}

Result<OwnedFd> open_scoped(const FsScope::Scoped& s, int flags, mode_t mode = 0) {
  auto fd = beneath::open(s.root, s.path, flags, mode);
  if (!fd) return fail(open_error_text(fd.error()));
  return std::move(*fd);
}

Result<OwnedFd> open_parent(const FsScope::Scoped& s) {
  auto fd = beneath::open_parent(s.root, s.path);
  if (!fd) return fail(open_error_text(fd.error()));
  return std::move(*fd);
}

std::string leaf(const FsScope::Scoped& s) { return s.path.filename().string(); }

Response stat_reply(const FsScope::Scoped& s) {
  auto fd = open_scoped(s, O_PATH);
  if (!fd) return Response::reject("failed to get metadata of " + s.path.string() + ": " + fd.error());
  struct statx sx {};
  if (::statx(fd->get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return Response::reject("failed to get metadata of " + s.path.string() + ": " + os_error_text(errno));
  }
  auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
  nlohmann::ordered_json j;
  j["isFile"] = S_ISREG(sx.stx_mode);
  j["isDirectory"] = S_ISDIR(sx.stx_mode);
  // The checked path is canonical and opened without following links, so it is never a link.
  j["isSymlink"] = S_ISLNK(sx.stx_mode);
  j["size"] = sx.stx_size;
  j["mtime"] = ms_or_null(ts(sx.stx_mtime), true);
  j["atime"] = ms_or_null(ts(sx.stx_atime), true);
  j["birthtime"] = ms_or_null(ts(sx.stx_btime), (sx.stx_mask & STATX_BTIME) != 0);
  j["readonly"] = (sx.stx_mode & 0222) == 0;
  j["mode"] = sx.stx_mode;
  j["uid"] = sx.stx_uid;
  j["gid"] = sx.stx_gid;
  j["nlink"] = sx.stx_nlink;
  j["ino"] = sx.stx_ino;
  return Response::value(j);
}

Result<void> write_all(int fd, const std::vector<std::uint8_t>& body) {
  std::size_t done = 0;
  while (done < body.size()) {
    auto n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Response write_file(const Invocation& call, const FsScope& scope) {
  auto header = call.headers.find("path");
  if (header == call.headers.end()) return Response::reject("write_file: missing path header");
  auto decoded = asset_scope::percent_decode(header->second);
  if (!decoded) return Response::reject("write_file: malformed path header");
  auto target = scope.check_scoped(*decoded);
  if (!target) return Response::reject(target.error());
  const auto& path = target->path;
  nlohmann::json options = nlohmann::json::object();
  if (auto o = call.headers.find("options"); o != call.headers.end() && !o->second.empty()) {
    auto parsed = bounded_json::parse(o->second, {64u * 1024, bounded_json::default_max_depth});
    options = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (options.is_discarded() || !(options.is_object() || options.is_null())) {
      return Response::reject("write_file: malformed options header");
    }
  }
  Args opts("write_file", options);
  bool append = opts.get_if<bool>("append").value_or(false);
  bool create_new = opts.get_if<bool>("createNew").value_or(false);
  bool create = !opts.contains("create") || opts.get_if<bool>("create").value_or(false);
  if (path == target->root && !target->root.has_filename()) return Response::reject("write_file: not a file path");
  auto dir = open_parent(*target);
  if (!dir) return Response::reject("failed to open file " + path.string() + ": " + dir.error());
  auto name = leaf(*target);
  struct stat st {};
  bool exists = ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (create_new && exists)
    return Response::reject("failed to open file " + path.string() + ": File exists (os error 17)");
  if (!create && !exists)
    return Response::reject("failed to open file " + path.string() + ": No such file or directory (os error 2)");
  if (exists && !S_ISREG(st.st_mode)) return Response::reject("write_file: not a regular file: " + path.string());
  if (append) {
    // The entry may have been swapped for a FIFO since the look above: opened for writing it
    // would wait for a reader, so it is opened without waiting and its type checked again.
    int flags =
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create_new ? O_EXCL : 0);
    OwnedFd fd(::openat(dir->get(), name.c_str(), flags, 0644));
    if (!fd) return Response::reject("failed to open file " + path.string() + ": " + os_error_text(errno));
    if (auto regular = beneath::require_regular(fd.get()); !regular) {
      return Response::reject("write_file: not a regular file: " + path.string());
    }
    if (auto w = write_all(fd.get(), call.body); !w) return Response::reject("failed to write file: " + w.error());
    return Response::value(nullptr);
  }
  // A whole-file write goes to a temporary sibling in the same opened folder first, so a failed
  // write never leaves half a file and the rename cannot land anywhere else.
  auto temp = temp_sibling(path).filename().string();
  OwnedFd fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return Response::reject("failed to write file " + path.string() + ": " + os_error_text(errno));
  auto written = write_all(fd.get(), call.body);
  if (written && ::close(fd.release()) != 0) written = fail(os_error_text(errno));
  if (written && ::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0)
    written = fail(os_error_text(errno));
  if (!written) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return Response::reject("failed to write file " + path.string() + ": " + written.error());
  }
  return Response::value(nullptr);
}

// Removes the entry `name` of the opened folder `dir` and, for a folder, everything below it,
// each level opened from the one above without following links.
Result<void> remove_tree_at(int dir, const std::string& name) {
  OwnedFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(os_error_description(errno));
      return {};
    }
    return fail(os_error_description(errno));
  }
  int listed = ::dup(sub.get());
  if (listed < 0) return fail(os_error_description(errno));
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return fail(os_error_description(errno));
  }
  std::vector<std::string> names;
  while (auto* entry = next_dir_entry(stream)) {
    std::string n(entry->d_name);
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(stream);
  for (const auto& n : names) {
    if (auto r = remove_tree_at(sub.get(), n); !r) return r;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(os_error_description(errno));
  return {};
}

Result<std::vector<std::uint8_t>> read_whole(const FsScope::Scoped& s) {
  // A FIFO opened for reading waits for a writer that may never come, holding a worker of the
  // bounded pool for good; it is refused at the open instead, as every other special file is.
  auto fd = beneath::open_regular(s.root, s.path, O_RDONLY);
  if (!fd) return fail(open_error_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(os_error_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxWholeFileRead) return fail(too_large_text(size));
  std::vector<std::uint8_t> bytes = reuse::read_buffer(static_cast<std::size_t>(size));
  std::size_t done = 0;
  for (;;) {
    // A file that grows while it is read is read up to the bound and no further. Whether there is
    // more after the size on disk is asked with a small read first: growing the buffer would copy
    // the whole file once more, and almost every file ends where its size said.
    if (done == bytes.size()) {
      if (bytes.size() > kMaxWholeFileRead) return fail(too_large_text(bytes.size()));
      std::uint8_t probe[4096];
      auto more = ::read(fd->get(), probe, sizeof probe);
      if (more < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (more == 0) break;
      bytes.insert(bytes.end(), probe, probe + more);
      done += static_cast<std::size_t>(more);
      if (bytes.size() > kMaxWholeFileRead) return fail(too_large_text(bytes.size()));
      bytes.resize(std::min<std::size_t>(bytes.size() + 65536, kMaxWholeFileRead + 1));
      continue;
    }
    auto n = ::read(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

Response rename(const RenameArgs& args, const FsScope& scope) {
  auto src = scope.check_entry_scoped(args.from);
  if (!src) return Response::reject(src.error());
  auto dst = scope.check_entry_scoped(args.to);
  if (!dst) return Response::reject(dst.error());
  auto failed = [&](const std::string& why) {
    return Response::reject("failed to rename " + src->path.string() + " to " + dst->path.string() + ": " + why);
  };
  // An entry moves only within the allowed folder it lies in. A dropped folder may hold links
  // (or folders of them) to anywhere; moved into the data folder, they would be followed there
  // by code that opens its own files by name (the databases, the decode cache).
  if (src->root != dst->root) return failed("both paths must lie in the same allowed folder");
  auto src_dir = open_parent(*src);
  if (!src_dir) return failed(src_dir.error());
  auto dst_dir = open_parent(*dst);
  if (!dst_dir) return failed(dst_dir.error());
  if (::renameat(src_dir->get(), leaf(*src).c_str(), dst_dir->get(), leaf(*dst).c_str()) != 0) {
    return failed(os_error_text(errno));
  }
  return Response::value(nullptr);
}

Response path_command(const std::string& command, const PathArgs& args, const FsScope& scope) {
  if (command == "exists") {
    // A path outside the scope is refused rather than answered, so the page cannot probe for files.
    auto p = scope.check_scoped(args.path);
    if (!p) return Response::reject(p.error());
    auto fd = beneath::open(p->root, p->path, O_PATH);
    if (fd) return Response::value(true);
    if (fd.error().code == ENOENT || fd.error().code == ENOTDIR) return Response::value(false);
    return Response::reject("failed to check " + p->path.string() + ": " + open_error_text(fd.error()));
  }
  if (command == "remove") {
    auto p = scope.check_entry_scoped(args.path);
    if (!p) return Response::reject(p.error());
    auto failed = [&](const std::string& why) {
      return Response::reject("failed to remove " + p->path.string() + ": " + why);
    };
    auto dir = open_parent(*p);
    if (!dir) return failed(dir.error());
    auto name = leaf(*p);
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(os_error_description(errno));
    if (S_ISDIR(st.st_mode) && args.recursive) {
      if (auto r = remove_tree_at(dir->get(), name); !r) return failed(r.error());
    } else if (::unlinkat(dir->get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      return failed(os_error_description(errno));
    }
    return Response::value(nullptr);
  }
  auto p = scope.check_scoped(args.path);
  if (!p) return Response::reject(p.error());
  if (command == "mkdir") {
    auto failed = [&](const std::string& why) {
      return Response::reject("failed to create directory " + p->path.string() + ": " + why);
    };
    if (args.recursive) {
      // Each missing folder is made in the one above it, opened without following links.
      auto dir = beneath::open(p->root, p->root, O_PATH | O_DIRECTORY);
      if (!dir) return failed(open_error_text(dir.error()));
      OwnedFd current = std::move(*dir);
      for (const auto& part : p->path.lexically_relative(p->root)) {
        if (part.empty() || part == ".") continue;
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return failed(os_error_text(errno));
        OwnedFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failed(os_error_text(errno));
        current = std::move(next);
      }
      return Response::value(nullptr);
    }
    if (p->path == p->root) return failed("File exists (os error 17)");
    auto dir = open_parent(*p);
    if (!dir) return failed(dir.error());
    if (::mkdirat(dir->get(), leaf(*p).c_str(), 0777) != 0) return failed(os_error_text(errno));
    return Response::value(nullptr);
  }
  if (command == "read_dir") {
    auto failed = [&](const std::string& why) {
      return Response::reject("failed to read directory " + p->path.string() + ": " + why);
    };
    auto dir = open_scoped(*p, O_RDONLY | O_DIRECTORY);
    if (!dir) return failed(dir.error());
    int listed = ::dup(dir->get());
    if (listed < 0) return failed(os_error_text(errno));
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
      int err = errno;
      ::close(listed);
      return failed(os_error_text(err));
    }
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    while (auto* entry = next_dir_entry(stream)) {
      std::string name(entry->d_name);
      if (name == "." || name == "..") continue;
      struct stat own {};
      struct stat target {};
      bool has_own = ::fstatat(dir->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
      bool has_target = ::fstatat(dir->get(), name.c_str(), &target, 0) == 0;
      entries.push_back({{"name", name},
                         {"isDirectory", has_target && S_ISDIR(target.st_mode)},
                         {"isFile", has_target && S_ISREG(target.st_mode)},
                         {"isSymlink", has_own && S_ISLNK(own.st_mode)}});
    }
    ::closedir(stream);
    return Response::value(entries);
  }
  if (command == "read_file") {
    auto bytes = read_whole(*p);
    if (!bytes) return Response::reject("failed to read file " + p->path.string() + ": " + bytes.error());
    return Response::raw(std::move(*bytes));
  }
  if (command == "stat" || command == "lstat") return stat_reply(*p);
  return Response::reject("plugin:fs|" + command + " is not supported by this program");
}

}  // namespace

Response run(const std::string& command, const Invocation& call, const FsScope& scope) {
  if (command == "write_file") return write_file(call, scope);
  if (command == "rename") {
    return with_args(command, call.args, read_rename_args, [&](RenameArgs a) { return rename(a, scope); });
  }
  return with_args(command, call.args, read_path_args, [&](PathArgs a) { return path_command(command, a, scope); });
}

}  // namespace fs_plugin
