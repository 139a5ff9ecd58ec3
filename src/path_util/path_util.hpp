#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "path_util/allowed_paths.hpp"

// Any thread; resolving a path asks the file system, so the commands call these on workers.
namespace path_util {

// The part of the page's path text after its last "/" or "\"; refusals show only this.
std::string shown_segment(std::string_view path_text);

// The absolute, link-free form of an existing path, or "<label>: ..." naming only the shown segment.
Result<std::filesystem::path> resolve_canonical_path(std::string_view path_text, std::string_view label);

// As resolve_canonical_path, then refused unless some allowed root covers the canonical path.
Result<std::filesystem::path> resolve_within_scope(std::string_view path_text, std::string_view label,
                                                   const AllowedPaths& allowed);

}  // namespace path_util
