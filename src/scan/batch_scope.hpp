#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/owned_fd.hpp"
#include "path_util/allowed_paths.hpp"
#include "path_util/beneath.hpp"

namespace scan {

// The allowed folders as one thread sees them while it works through a batch of files the page
// named. The page names files by the canonical paths of their listing, so most of them can be
// opened straight beneath the root that covers them, with no link allowed on the way: that open
// alone proves the path canonical and in scope, where a full resolution would look up and
// read the link of every component of every path. Each root is opened once per batch. Roots
// added after the batch began are not seen here; their files take the full resolution.
class BatchScope {
 public:
  explicit BatchScope(const AllowedPaths& allowed);
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  struct Below {
    int root = -1;               // the covering root folder, opened without a link on the way
    const char* rest = nullptr;  // the path below it, pointing into the caller's text
  };

  // Where `path_text` names an entry strictly below a root folder and is spelled as a canonical
  // path is: absolute, no empty, "." or ".." component, no trailing separator, no NUL byte. An
  // entry opened from there with beneath::open_below lies in scope and `path_text` is its
  // canonical path. None otherwise (another spelling, a link on the way, a single-file root, no
  // covering root): the caller then resolves the path in full, which gives the same outcome.
  std::optional<Below> below_root(const std::string& path_text);

 private:
  struct Root {
    std::string path;
    OwnedFd fd;
    bool tried = false;
  };
  std::vector<Root> roots_;
};

}  // namespace scan
