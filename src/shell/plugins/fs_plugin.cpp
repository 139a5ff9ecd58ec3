#include "shell/plugins/fs_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/atomic_file.hpp"
#include "shell/core/asset_scope.hpp"

namespace fs = std::filesystem;

namespace fs_plugin {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Result<std::string> text_arg(const nlohmann::json& args, const char* key, const std::string& command) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a string");
  }
  return args[key].get<std::string>();
}

bool flag(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains("options") || !args["options"].is_object()) return false;
  const auto& o = args["options"];
  return o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

nlohmann::ordered_json ms_or_null(const struct timespec& t, bool present) {
  if (!present) return nullptr;
  // Times are whole milliseconds since the epoch, rounded down.
  auto ms = static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1000000);
  return ms;
}

Response stat_reply(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return Response::reject("failed to get metadata of " + p.string() + ": " + os_error(errno));
  }
  struct stat lst {};
  bool is_link = ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
  nlohmann::ordered_json j;
  j["isFile"] = S_ISREG(sx.stx_mode);
  j["isDirectory"] = S_ISDIR(sx.stx_mode);
  j["isSymlink"] = is_link;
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

Response write_file(const Invocation& call, const FsScope& scope) {
  auto header = call.headers.find("path");
  if (header == call.headers.end()) return Response::reject("write_file: missing path header");
  auto decoded = asset_scope::percent_decode(header->second);
  if (!decoded) return Response::reject("write_file: malformed path header");
  auto target = scope.check(*decoded);
  if (!target) return Response::reject(target.error());
  nlohmann::json options = nlohmann::json::object();
  if (auto o = call.headers.find("options"); o != call.headers.end() && !o->second.empty()) {
    options = nlohmann::json::parse(o->second, nullptr, false);
    if (options.is_discarded() || !(options.is_object() || options.is_null())) {
      return Response::reject("write_file: malformed options header");
    }
  }
  nlohmann::json wrapped{{"options", options}};
  bool append = flag(wrapped, "append");
  bool create_new = flag(wrapped, "createNew");
  bool create = !options.is_object() || !options.contains("create") || flag(wrapped, "create");
  std::error_code ec;
  bool exists = fs::exists(*target, ec);
  if (create_new && exists) return Response::reject("failed to open file " + target->string() + ": File exists (os error 17)");
  if (!create && !exists) return Response::reject("failed to open file " + target->string() + ": No such file or directory (os error 2)");
  if (exists && !fs::is_regular_file(*target, ec)) return Response::reject("write_file: not a regular file: " + target->string());
  if (append) {
    int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Response::reject("failed to open file " + target->string() + ": " + os_error(errno));
    std::size_t done = 0;
    while (done < call.body.size()) {
      auto n = ::write(fd, call.body.data() + done, call.body.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Response::reject("failed to write file: " + os_error(err));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return Response::value(nullptr);
  }
  // A whole-file write goes to a temporary sibling first, so a failed write never leaves half a file.
  auto r = write_file_atomic(*target, std::span<const std::uint8_t>(call.body.data(), call.body.size()), false);
  if (!r) return Response::reject("failed to write file " + target->string() + ": " + r.error());
  return Response::value(nullptr);
}

}  // namespace

Response run(const std::string& command, const Invocation& call, const FsScope& scope) {
  if (command == "write_file") return write_file(call, scope);
  const auto& args = call.args;
  if (command == "rename") {
    auto from = text_arg(args, "fromPath", command);
    auto to = text_arg(args, "toPath", command);
    if (!from) return Response::reject(from.error());
    if (!to) return Response::reject(to.error());
    auto src = scope.check_entry(*from);
    if (!src) return Response::reject(src.error());
    auto dst = scope.check_entry(*to);
    if (!dst) return Response::reject(dst.error());
    if (::rename(src->c_str(), dst->c_str()) != 0) {
      return Response::reject("failed to rename " + src->string() + " to " + dst->string() + ": " + os_error(errno));
    }
    return Response::value(nullptr);
  }
  auto path_text = text_arg(args, "path", command);
  if (!path_text) return Response::reject(path_text.error());
  if (command == "exists") {
    // A path outside the scope is refused rather than answered, so the page cannot probe for files.
    auto p = scope.check(*path_text);
    if (!p) return Response::reject(p.error());
    std::error_code ec;
    return Response::value(fs::exists(*p, ec));
  }
  if (command == "remove") {
    auto p = scope.check_entry(*path_text);
    if (!p) return Response::reject(p.error());
    std::error_code ec;
    auto st = fs::symlink_status(*p, ec);
    if (ec) return Response::reject("failed to remove " + p->string() + ": " + ec.message());
    if (fs::is_directory(st) && flag(args, "recursive")) {
      fs::remove_all(*p, ec);
    } else {
      fs::remove(*p, ec);
    }
    if (ec) return Response::reject("failed to remove " + p->string() + ": " + ec.message());
    return Response::value(nullptr);
  }
  auto p = scope.check(*path_text);
  if (!p) return Response::reject(p.error());
  std::error_code ec;
  if (command == "mkdir") {
    if (flag(args, "recursive")) {
      fs::create_directories(*p, ec);
    } else if (!fs::create_directory(*p, ec) && !ec) {
      return Response::reject("failed to create directory " + p->string() + ": File exists (os error 17)");
    }
    if (ec) return Response::reject("failed to create directory " + p->string() + ": " + ec.message());
    return Response::value(nullptr);
  }
  if (command == "read_dir") {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      auto st = it->symlink_status(e2);
      auto target = it->status(e2);
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", fs::is_directory(target)},
                         {"isFile", fs::is_regular_file(target)},
                         {"isSymlink", fs::is_symlink(st)}});
    }
    if (ec) return Response::reject("failed to read directory " + p->string() + ": " + ec.message());
    return Response::value(entries);
  }
  if (command == "read_file") {
    if (!fs::is_regular_file(*p, ec)) return Response::reject("failed to read file " + p->string() + ": not a regular file");
    std::ifstream in(*p, std::ios::binary);
    if (!in) return Response::reject("failed to read file " + p->string() + ": " + os_error(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Response::raw(std::move(bytes));
  }
  if (command == "stat" || command == "lstat") return stat_reply(*p);
  return Response::reject("plugin:fs|" + command + " is not supported by this program");
}

}  // namespace fs_plugin
