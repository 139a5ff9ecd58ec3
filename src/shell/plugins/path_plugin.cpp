#include "shell/plugins/path_plugin.hpp"

#include <vector>

namespace path_plugin {

namespace {

Result<std::string> text(const nlohmann::json& args, const char* key, const std::string& command) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a string");
  }
  return args[key].get<std::string>();
}

Result<std::vector<std::string>> texts(const nlohmann::json& args, const char* key, const std::string& command) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_array()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a sequence");
  }
  std::vector<std::string> out;
  for (const auto& p : args[key]) {
    if (!p.is_string())
      return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected strings");
    out.push_back(p.get<std::string>());
  }
  return out;
}

std::string join_all(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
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
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

}  // namespace

std::string normalize(const std::string& path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(i, next - i);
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
  if (out.empty()) return ".";
  return out;
}

Response run(const std::string& command, const nlohmann::json& args, const DirectoryLookup& lookup) {
  if (command == "resolve_directory") {
    if (!args.is_object() || !args.contains("directory") || !args["directory"].is_number_integer()) {
      return Response::reject("invalid args `directory` for command `resolve_directory`: expected a number");
    }
    auto dir = lookup(args["directory"].get<int>());
    if (!dir) return Response::reject("unknown path");
    std::string path = *dir;
    if (args.contains("path") && args["path"].is_string()) path = join_all({path, args["path"].get<std::string>()});
    return Response::value(path);
  }
  if (command == "join" || command == "resolve") {
    auto parts = texts(args, "paths", command);
    if (!parts) return Response::reject(parts.error());
    auto joined = join_all(*parts);
    if (command == "resolve" && (joined.empty() || joined.front() != '/')) {
      return Response::reject("resolve: the result is not an absolute path");
    }
    return Response::value(normalize(joined));
  }
  auto path = text(args, "path", command);
  if (!path) return Response::reject(path.error());
  if (command == "normalize") return Response::value(normalize(*path));
  if (command == "is_absolute") return Response::value(!path->empty() && path->front() == '/');
  if (command == "dirname") {
    auto n = normalize(*path);
    auto cut = n.find_last_of('/');
    if (cut == std::string::npos) return Response::reject("dirname: the path has no parent");
    return Response::value(cut == 0 ? std::string("/") : n.substr(0, cut));
  }
  if (command == "basename") {
    auto base = basename_of(*path);
    if (args.contains("ext") && args["ext"].is_string()) {
      auto ext = args["ext"].get<std::string>();
      if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
        base.resize(base.size() - ext.size());
      }
    }
    return Response::value(base);
  }
  if (command == "extname") {
    auto base = basename_of(*path);
    auto dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return Response::reject("extname: the path has no extension");
    return Response::value(base.substr(dot + 1));
  }
  return Response::reject("plugin:path|" + command + " is not supported by this program");
}

}  // namespace path_plugin
