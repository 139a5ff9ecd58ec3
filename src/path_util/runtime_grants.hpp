#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"

// The file-system grants made at run time: every file or folder the user picked in a dialog or
// dropped on the window. Kept as literal canonical paths (never patterns, so a path holding "*" or
// "?" grants nothing more than itself) and saved to a file outside every page-writable folder.
// Any thread: the set has its own lock; load and save touch the disk and run at start-up and on
// the main thread after a dialog or a drop.
class RuntimeGrants {
 public:
  struct Grant {
    std::filesystem::path path;
    bool recursive = false;  // a folder grant covers everything below it
    auto operator<=>(const Grant&) const = default;
  };

  // Adds a grant for a canonical path; returns true when it was new.
  bool add(const std::filesystem::path& canonical, bool recursive);

  // True when some grant covers `canonical`: equal to it, or a recursive grant above it, or a
  // non-recursive folder grant of which it is a direct child.
  bool covers(const std::filesystem::path& canonical) const;

  // The path of a grant that covers `canonical` (the folder a file is opened beneath), or none.
  std::optional<std::filesystem::path> covering(const std::filesystem::path& canonical) const;

  std::vector<Grant> grants() const;

  // Persistence as a small JSON document; a missing file is an empty set, a damaged one (which
  // includes one larger than `kMaxGrantFileBytes`, some hundred thousand paths) is reported and
  // ignored.
  static constexpr std::size_t kMaxGrantFileBytes = 32u * 1024 * 1024;
  Result<void> load(const std::filesystem::path& file);
  Result<void> save(const std::filesystem::path& file) const;

 private:
  mutable std::mutex mutex_;
  std::set<Grant> grants_;
};
