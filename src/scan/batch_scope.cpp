/*
 * Maps a canonical absolute path onto an opened root folder and the rest of the path beneath it.
 * Roots are kept longest path first. Each root is opened on its first match only, and the
 * descriptor is kept for the scope's lifetime. A root whose open fails stays marked as tried and
 * is skipped from then on.
 */
#include "scan/batch_scope.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string_view>

namespace scan {

namespace {

// Example: "a/b" passes, while "", "a//b", "a/./b" and "a/" fail, the last one on its empty final
// part.
bool spelled_canonically(std::string_view rest) {
  if (rest.empty()) return false;
  for (;;) {
    auto cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

BatchScope::BatchScope(const AllowedPaths& allowed) {
  for (auto& root : allowed.roots()) roots_.push_back(Root{root.string(), {}, false});
  // The innermost root first: the shortest walk below it.
  std::sort(roots_.begin(), roots_.end(), [](const Root& a, const Root& b) { return a.path.size() > b.path.size(); });
}

std::optional<BatchScope::Below> BatchScope::below_root(const std::string& path_text) {
  if (path_text.empty() || path_text.front() != '/' || path_text.find('\0') != std::string::npos) return std::nullopt;
  for (auto& root : roots_) {
    const std::string& r = root.path;
    if (r.empty() || r.front() != '/' || path_text.size() <= r.size()) continue;
    if (path_text.compare(0, r.size(), r) != 0) continue;
    // With root "/srv", "/srv/x/y" gives rest "x/y"; with root "/", a trailing separator already
    // in the root, it gives "srv/x/y".
    std::size_t from = r.back() == '/' ? r.size() : r.size() + 1;
    // This rejects "/srvx/y" under root "/srv".
    if (r.back() != '/' && path_text[r.size()] != '/') continue;
    std::string_view rest = std::string_view(path_text).substr(from);
    // Returns at once: an outer root's rest ends with this same rest, so it would fail as well.
    if (!spelled_canonically(rest)) return std::nullopt;
    if (!root.tried) {
      root.tried = true;
      // A root that is a single file, or that cannot be opened now, serves no file here.
      auto fd = beneath::open(r, r, O_PATH | O_DIRECTORY);
      if (fd) root.fd = std::move(*fd);
    }
    // An unopened root falls through to the next, shorter covering root.
    if (!root.fd) continue;
    return Below{root.fd.get(), path_text.c_str() + from};
  }
  return std::nullopt;
}

}  // namespace scan
