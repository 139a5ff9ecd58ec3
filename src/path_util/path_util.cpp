/*
 * Turns page-supplied path text into a canonical path. Empty text, relative text and text holding
 * a NUL byte are refused before the file system is asked. Every refusal message begins with the
 * caller's label and names only shown_segment of the text, never the full path.
 */
#include "path_util/path_util.hpp"

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace path_util {

std::string shown_segment(std::string_view path_text) {
  // Both separators count, so "C:\docs\a.txt" shows "a.txt", and text ending in a separator shows
  // nothing.
  auto cut = path_text.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path_text);
  return std::string(path_text.substr(cut + 1));
}

Result<std::filesystem::path> resolve_canonical_path(std::string_view path_text, std::string_view label) {
  if (path_text.empty()) return fail(fmt::format("{}: path is empty", label));
  if (path_text.front() != '/') {
    return fail(fmt::format("{}: path must be absolute: {}", label, shown_segment(path_text)));
  }
  // A NUL byte would silently cut the path at the system call; no real file has one.
  if (path_text.find('\0') != std::string_view::npos) {
    return fail(fmt::format("{}: failed to access {}: {}", label, shown_segment(path_text),
                            os_error_text(std::make_error_code(std::errc::invalid_argument))));
  }
  std::error_code ec;
  // canonical follows every link and fails when the path does not exist.
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path_text)), ec);
  if (ec) {
    return fail(fmt::format("{}: failed to access {}: {}", label, shown_segment(path_text), os_error_text(ec)));
  }
  return canonical;
}

Result<std::filesystem::path> resolve_within_scope(std::string_view path_text, std::string_view label,
                                                   const AllowedPaths& allowed) {
  auto canonical = resolve_canonical_path(path_text, label);
  // A failure from resolve_canonical_path is passed through unchanged.
  if (!canonical) return canonical;
  if (!allowed.is_within_scope(*canonical)) {
    return fail(fmt::format("{}: path is outside allowed scope: {}", label, shown_segment(path_text)));
  }
  return canonical;
}

}  // namespace path_util
