/*
 * Splits the list into lines and keeps the file: URIs whose host is empty or localhost, decoding
 * their paths; grant_dropped then resolves each path and records it as a grant, as a folder grant
 * when it is a directory.
 */
#include "shell/plugins/drop.hpp"

#include <filesystem>

#include "shell/core/asset_scope.hpp"

namespace drop {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < uri_list.size()) {
    auto end = uri_list.find('\n', pos);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view scheme = "file://";
    if (line.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = line.substr(scheme.size());
    // "file:///a" and "file://localhost/a" name local files; another host does not.
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') continue;
    auto decoded = asset_scope::percent_decode(rest);
    if (!decoded) continue;
    out.push_back(*decoded);
  }
  return out;
}

std::vector<std::string> grant_dropped(const std::vector<std::string>& paths, RuntimeGrants& grants) {
  std::vector<std::string> granted;
  for (const auto& p : paths) {
    std::error_code ec;
    // canonical resolves links and fails on a path that no longer exists, so such a path is
    // skipped and not granted.
    auto canonical = std::filesystem::canonical(p, ec);
    if (ec) continue;
    // On an error is_directory yields false, so the path is granted as a single file.
    grants.add(canonical, std::filesystem::is_directory(canonical, ec));
    granted.push_back(canonical.string());
  }
  return granted;
}

}  // namespace drop
