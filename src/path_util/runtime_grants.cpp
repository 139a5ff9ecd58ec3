/*
 * Holds the grants in a set under one mutex. add, covering and grants read or change the set under
 * that lock. load and save move it to and from a JSON document of the form {"version", "grants":
 * [{"path" or "pathBytes", "recursive"}]}. A path that is not valid UTF-8 is written as hex in
 * pathBytes and read back through path_bytes::from_hex.
 */
#include "path_util/runtime_grants.hpp"

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/bounded_file.hpp"
#include "common/bounded_json.hpp"
#include "common/path_bytes.hpp"
#include "path_util/allowed_paths.hpp"

namespace {

bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// A grant's path as it is saved: its text, or, for a name that is not UTF-8 (a folder from an
// old archive), its bytes, which JSON text cannot carry.
std::optional<std::string> saved_path(const nlohmann::json& g) {
  // When an entry has both, the readable "path" is preferred over "pathBytes".
  if (g.contains("path") && g["path"].is_string()) return g["path"].get<std::string>();
  if (g.contains("pathBytes") && g["pathBytes"].is_string()) {
    return path_bytes::from_hex(g["pathBytes"].get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

bool RuntimeGrants::add(const std::filesystem::path& canonical, bool recursive) {
  std::lock_guard lock(mutex_);
  // A Grant compares both path and flag, so the same path added once recursive and once not is
  // kept twice.
  return grants_.insert(Grant{canonical, recursive}).second;
}

bool RuntimeGrants::covers(const std::filesystem::path& canonical) const { return covering(canonical).has_value(); }

std::optional<std::filesystem::path> RuntimeGrants::covering(const std::filesystem::path& canonical) const {
  std::lock_guard lock(mutex_);
  for (const auto& g : grants_) {
    if (g.path == canonical) return g.path;
    if (g.recursive && is_component_prefix(g.path, canonical)) return g.path;
    // Example: a non-recursive "/a" covers "/a/f" but not "/a/b/f". The first matching grant in
    // set order is returned, not the innermost.
    if (!g.recursive && canonical.parent_path() == g.path) return g.path;
  }
  return std::nullopt;
}

std::vector<RuntimeGrants::Grant> RuntimeGrants::grants() const {
  std::lock_guard lock(mutex_);
  return {grants_.begin(), grants_.end()};
}

Result<void> RuntimeGrants::load(const std::filesystem::path& file) {
  auto content = read_bounded_file(file, kMaxGrantFileBytes);
  // A missing file leaves the set unchanged and succeeds.
  if (!content && content.error().kind == BoundedFileError::Kind::not_found) return {};
  auto damaged = [&] { return fail("grant file is damaged: " + file.filename().string()); };
  if (!content) return damaged();
  auto parsed = bounded_json::parse(*content, {kMaxGrantFileBytes, bounded_json::default_max_depth});
  if (!parsed) return damaged();
  const auto& doc = *parsed;
  // Only a bad top level rejects the file, and then no grant from it is added. Entries of the
  // wrong shape are skipped one by one.
  if (!doc.is_object() || !doc.contains("grants") || !doc["grants"].is_array()) return damaged();
  std::lock_guard lock(mutex_);
  for (const auto& g : doc["grants"]) {
    if (!g.is_object()) continue;
    auto text = saved_path(g);
    if (!text) continue;
    std::filesystem::path p(*text);
    if (!p.is_absolute()) continue;
    // Loaded grants are added to those already held rather than replacing them.
    grants_.insert(Grant{p, g.value("recursive", false)});
  }
  return {};
}

Result<void> RuntimeGrants::save(const std::filesystem::path& file) const {
  nlohmann::json doc = {{"version", 1}, {"grants", nlohmann::json::array()}};
  {
    std::lock_guard lock(mutex_);
    for (const auto& g : grants_) {
      const auto& text = g.path.string();
      doc["grants"].push_back(
          is_utf8(text) ? nlohmann::json{{"path", text}, {"recursive", g.recursive}}
                        : nlohmann::json{{"pathBytes", path_bytes::to_hex(text)}, {"recursive", g.recursive}});
    }
  }
  std::error_code ec;
  // A failure to create the folder is ignored here, and the write that follows reports it.
  std::filesystem::create_directories(file.parent_path(), ec);
  return write_file_atomic(file, doc.dump(2) + "\n", true);
}
