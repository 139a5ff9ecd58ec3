#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

// The canonical root folders (or single files) inside which the backend reads a file the page names.
// Roots are only ever added during a run and never saved. Safe to use from any thread.
class AllowedPaths {
 public:
  // True when some root equals `canonical` or is a whole-component prefix of it.
  bool is_within_scope(const std::filesystem::path& canonical) const;
  // The innermost root that covers `canonical`, for opening it beneath that root; none when the
  // path is outside every root.
  std::optional<std::filesystem::path> covering_root(const std::filesystem::path& canonical) const;

  void add_root(std::filesystem::path root);
  void add_roots(std::vector<std::filesystem::path> roots);

  std::vector<std::filesystem::path> roots() const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::filesystem::path> roots_;
};

// True when `root` equals `path` or continues it after a separator, comparing whole components.
bool is_component_prefix(const std::filesystem::path& root, const std::filesystem::path& path);
