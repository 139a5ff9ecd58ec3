/*
 * Answers the path plugin's commands by plain text operations on slash-separated paths. run picks
 * an argument reader for the command and hands the parsed arguments to a callback through
 * with_args. resolve_directory looks up the numeric code and may append a path to the folder it
 * finds. join and resolve concatenate their parts with join_all and then normalize the result.
 * Every other command goes to path_command with one path and an optional ext. basename, dirname
 * and extname all work on the normalized path, so "a/b/" and "a//b" give the same answers.
 */
#include "shell/plugins/path_plugin.hpp"

#include <optional>
#include <vector>

#include "common/args.hpp"

namespace path_plugin {

namespace {

// The parts of join and resolve.
Result<std::vector<std::string>> read_parts(const Args& args) {
  auto parts = args.require<std::vector<std::string>>("paths", "expected a sequence");
  // When require fails, this tells an array holding non-strings apart from a missing or non-array
  // value, so the error names the elements; otherwise require's own error is returned.
  if (!parts && args.get_if<nlohmann::json>("paths").value_or(nullptr).is_array()) {
    return fail(args.error("paths", "expected strings"));
  }
  return parts;
}

struct PathArgs {
  std::string path;
  std::optional<std::string> ext;  // of basename
};

Result<PathArgs> read_path_args(const Args& args) {
  QUILLORA_TRY(path, args.require<std::string>("path", "expected a string"));
  return PathArgs{std::move(path), args.get_if<std::string>("ext")};
}

struct DirectoryArgs {
  int directory = 0;
  std::optional<std::string> path;
};

Result<DirectoryArgs> read_directory_args(const Args& args) {
  QUILLORA_TRY(directory, args.require<int>("directory", "expected a number"));
  return DirectoryArgs{directory, args.get_if<std::string>("path")};
}

std::string join_all(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // An absolute part discards everything before it, and a slash is added only when out lacks
    // one: {"a", "/b", "c"} gives "/b/c", and {"a/", "b"} gives "a/b".
    if (p.front() == '/') {
      out = p;
    } else if (out.empty() || out.back() == '/') {
      out += p;
    } else {
      out += "/" + p;
    }
  }
  return out;
}

std::string basename_of(const std::string& path) {
  std::string p = normalize(path);
  auto cut = p.find_last_of('/');
  // Normalizing first drops a trailing slash, so "a/b/" gives "b"; "/" normalizes to "/", and the
  // result is then empty.
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

}  // namespace

std::string normalize(const std::string& path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // i may reach path.size(), so the text after the last slash is read as a final segment, which
  // may be empty.
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(i, next - i);
    // A ".." removes the previous kept segment. With nothing to remove, it is kept only for
    // relative paths: "a/../../b" gives "../b", while "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back("..");
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  // A relative path that folds away entirely, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

namespace {

Response path_command(const std::string& command, const PathArgs& args) {
  const std::string* path = &args.path;
  if (command == "normalize") return Response::value(normalize(*path));
  if (command == "is_absolute") return Response::value(!path->empty() && path->front() == '/');
  if (command == "dirname") {
    auto n = normalize(*path);
    auto cut = n.find_last_of('/');
    // A normalized path without a slash, such as "file" or ".", has no parent and is rejected. A
    // cut at index 0 means the parent is root, so "/a" gives "/".
    if (cut == std::string::npos) return Response::reject("dirname: the path has no parent");
    return Response::value(cut == 0 ? std::string("/") : n.substr(0, cut));
  }
  if (command == "basename") {
    auto base = basename_of(*path);
    if (args.ext) {
      const std::string& ext = *args.ext;
      // The suffix is cut only when it is shorter than the base: with ext ".txt", "x.txt" gives
      // "x", while ".txt" stays ".txt".
      if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
        base.resize(base.size() - ext.size());
      }
    }
    return Response::value(base);
  }
  if (command == "extname") {
    auto base = basename_of(*path);
    auto dot = base.find_last_of('.');
    // A dot at index 0 starts a hidden name, not an extension, so ".bashrc" is rejected. The dot
    // is left out of the result: "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return Response::reject("extname: the path has no extension");
    return Response::value(base.substr(dot + 1));
  }
  return Response::reject("plugin:path|" + command + " is not supported by this program");
}

}  // namespace

Response run(const std::string& command, const nlohmann::json& object, const DirectoryLookup& lookup) {
  if (command == "resolve_directory") {
    return with_args(command, object, read_directory_args, [&](DirectoryArgs args) {
      auto dir = lookup(args.directory);
      if (!dir) return Response::reject("unknown path");
      std::string path = *dir;
      // The folder is the first part, so an absolute path argument replaces it entirely in
      // join_all.
      if (args.path) path = join_all({path, *args.path});
      return Response::value(path);
    });
  }
  if (command == "join" || command == "resolve") {
    return with_args(command, object, read_parts, [&](std::vector<std::string> parts) {
      auto joined = join_all(parts);
      // The slash is checked on the joined text before normalizing. An empty join, from no parts
      // or only empty ones, is rejected too.
      if (command == "resolve" && (joined.empty() || joined.front() != '/')) {
        return Response::reject("resolve: the result is not an absolute path");
      }
      return Response::value(normalize(joined));
    });
  }
  // Any other name, unknown ones included, still needs a string path; path_command rejects the
  // names it does not handle.
  return with_args(command, object, read_path_args, [&](PathArgs args) { return path_command(command, args); });
}

}  // namespace path_plugin
