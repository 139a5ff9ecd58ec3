#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "path_util/runtime_grants.hpp"

// Files and folders dropped on the window: the "text/uri-list" the desktop sends becomes absolute
// local paths, and each dropped path becomes a run-time grant (a folder covers everything below
// it). Main thread, where the drop arrives.
namespace drop {

// Local paths of the file: URIs in the list, in order; comments, blank lines and other schemes are
// passed over, and so is a URI whose decoded path holds a NUL byte.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Grants each path that exists (made canonical); returns the canonical paths granted.
std::vector<std::string> grant_dropped(const std::vector<std::string>& paths, RuntimeGrants& grants);

}  // namespace drop
