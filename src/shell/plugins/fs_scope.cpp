/*
 * Turns absolute path text into a canonical path, even when its last components do not exist yet,
 * and finds the root that covers it: the data folder first, then the run-time grants. check_scoped
 * joins the two steps; check_entry_scoped makes only the parent canonical, so a link in the last
 * place stays unfollowed; check and check_entry return the path without its root.
 */
#include "shell/plugins/fs_scope.hpp"

#include "path_util/allowed_paths.hpp"

namespace fs = std::filesystem;

Result<fs::path> FsScope::make_canonical(std::string_view path_text) {
  if (path_text.empty()) return fail("path is empty");
  if (path_text.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  if (path_text.front() != '/') return fail("path must be absolute: " + std::string(path_text));
  fs::path path{std::string(path_text)};
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  // Only a missing path takes the fallback below; any other error, such as a denied access or a
  // loop of links, refuses the path.
  if (ec != std::errc::no_such_file_or_directory)
    return fail("failed to access " + path.string() + ": " + ec.message());
  // The nearest existing parent, made canonical, and the rest appended as plain names.
  fs::path existing = path;
  // Example: "/data/new/sub" with only "/data" existing collects "sub", then "new", stops at
  // "/data", and returns canonical "/data" with "new/sub" appended in their order.
  std::vector<fs::path> missing;
  while (true) {
    if (existing == existing.root_path()) break;
    auto name = existing.filename();
    // A trailing slash gives an empty last name, which is stepped over.
    if (name.empty()) {
      existing = existing.parent_path();
      continue;
    }
    // A "." or ".." after a missing folder cannot be resolved against a real folder, so it is
    // refused.
    if (name == "." || name == "..") return fail("path must not contain . or .. after a missing folder");
    missing.push_back(name);
    existing = existing.parent_path();
    // symlink_status counts a dangling link as existing, so the walk stops there and the canonical
    // call below fails on it.
    if (fs::exists(fs::symlink_status(existing, ec))) break;
  }
  auto base = fs::canonical(existing, ec);
  if (ec) return fail("failed to access " + path.string() + ": " + ec.message());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base /= *it;
  return base;
}

std::optional<fs::path> FsScope::covering(const fs::path& canonical) const {
  std::error_code ec;
  // The data folder is made canonical on each call; when that fails, only the grants can cover the
  // path.
  auto root = fs::canonical(app_data_dir_, ec);
  if (!ec && is_component_prefix(root, canonical)) return root;
  return grants_.covering(canonical);
}

Result<FsScope::Scoped> FsScope::check_scoped(std::string_view path_text) const {
  auto canonical = make_canonical(path_text);
  if (!canonical) return fail(canonical.error());
  auto root = covering(*canonical);
  if (!root) return fail("forbidden path: " + std::string(path_text));
  return Scoped{std::move(*root), std::move(*canonical)};
}

Result<FsScope::Scoped> FsScope::check_entry_scoped(std::string_view path_text) const {
  fs::path path{std::string(path_text)};
  auto name = path.filename();
  // A last name that is empty, "." or ".." names no entry of its own, so the whole path is checked
  // as usual.
  if (name.empty() || name == "." || name == "..") return check_scoped(path_text);
  auto parent = make_canonical(path.parent_path().string());
  if (!parent) return fail(parent.error());
  // The last component is appended as it is: neither followed when it is a link nor required to
  // exist.
  auto entry = *parent / name;
  auto root = covering(entry);
  if (!root) return fail("forbidden path: " + std::string(path_text));
  return Scoped{std::move(*root), std::move(entry)};
}

Result<fs::path> FsScope::check(std::string_view path_text) const {
  QUILLORA_TRY(scoped, check_scoped(path_text));
  return scoped.path;
}

Result<fs::path> FsScope::check_entry(std::string_view path_text) const {
  QUILLORA_TRY(scoped, check_entry_scoped(path_text));
  return scoped.path;
}
