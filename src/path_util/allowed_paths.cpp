/*
 * Keeps a set of root paths behind a shared mutex. The queries take a shared lock, so lookups can
 * run side by side, while add_root and add_roots take an exclusive lock and wait for them. Both
 * queries rest on is_component_prefix, which compares whole components rather than text.
 */
#include "path_util/allowed_paths.hpp"

#include <mutex>

bool is_component_prefix(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // Example: root "/a/b" and path "/a/bc" differ at the third component, "b" against "bc", so a
  // mere text prefix does not count.
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator on the root shows up as an empty last component; it matches anything.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool AllowedPaths::is_within_scope(const std::filesystem::path& canonical) const {
  std::shared_lock lock(mutex_);
  for (const auto& root : roots_) {
    if (is_component_prefix(root, canonical)) return true;
  }
  return false;
}

std::optional<std::filesystem::path> AllowedPaths::covering_root(const std::filesystem::path& canonical) const {
  std::shared_lock lock(mutex_);
  const std::filesystem::path* best = nullptr;
  for (const auto& root : roots_) {
    if (!is_component_prefix(root, canonical)) continue;
    // Among the covering roots, the one with the longest text is the innermost.
    if (!best || root.native().size() > best->native().size()) best = &root;
  }
  if (!best) return std::nullopt;
  return *best;
}

void AllowedPaths::add_root(std::filesystem::path root) {
  std::unique_lock lock(mutex_);
  roots_.insert(std::move(root));
}

void AllowedPaths::add_roots(std::vector<std::filesystem::path> roots) {
  std::unique_lock lock(mutex_);
  for (auto& r : roots) roots_.insert(std::move(r));
}

std::vector<std::filesystem::path> AllowedPaths::roots() const {
  std::shared_lock lock(mutex_);
  return {roots_.begin(), roots_.end()};
}
