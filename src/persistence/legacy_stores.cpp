/*
 * Finds the web view's old local-storage databases under the user's home, reads two known keys
 * from each, and returns the results oldest first for the page to import. legacy_webkit_roots
 * keeps the candidate roots that exist. collect_localstorage_dbs walks each root without following
 * links. sort_localstorage_db_paths orders the files by modification time.
 * read_legacy_browser_store_from_db then opens each file read-only and decodes its values. A file
 * that cannot be opened, cannot be queried or holds neither key is left out silently, so one
 * damaged store does not stop the others.
 */
#include "persistence/legacy_stores.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/utf8.hpp"
#include "persistence/sqlite.hpp"

namespace persistence {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotesKey = "korvale-notes-v3";
constexpr const char* kLibraryConfigKey = "korvale-library-config";
constexpr const char* kLocalStorageName = "localstorage.sqlite3";

// Depth 0 is the root, and a subfolder is entered only while depth is below kLegacyWalkMaxDepth. A
// folder that cannot be listed, or that fails mid-listing, ends only that folder's walk.
// symlink_status reports a link as neither a folder nor a regular file, so links are never entered
// or collected.
void walk(const fs::path& dir, int depth, std::set<fs::path>& found) {
  if (depth > kLegacyWalkMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status)) {
      if (depth < kLegacyWalkMaxDepth) walk(it->path(), depth + 1, found);
    } else if (fs::is_regular_file(status) && it->path().filename().native() == kLocalStorageName) {
      found.insert(it->path());
    }
  }
}

}  // namespace

// Absent optionals become JSON null instead of dropping the key, so all four keys are always
// present.
nlohmann::ordered_json to_json(const LegacyDesktopBrowserStore& store) {
  nlohmann::ordered_json j;
  j["sourcePath"] = store.source_path;
  j["modifiedMs"] = store.modified_ms ? nlohmann::ordered_json(*store.modified_ms) : nullptr;
  j["notesJson"] = store.notes_json ? nlohmann::ordered_json(*store.notes_json) : nullptr;
  j["libraryConfigJson"] = store.library_config_json ? nlohmann::ordered_json(*store.library_config_json) : nullptr;
  return j;
}

// fs::status follows links, so a root that links to an existing folder is kept here and is refused
// later by collect_localstorage_dbs. Any error, including not found, drops the candidate.
std::vector<fs::path> legacy_webkit_roots(const fs::path& home, const std::string& identifier) {
  std::vector<fs::path> candidates;
  auto webkit = home / "Library" / "WebKit";
  if (!identifier.empty()) candidates.push_back(webkit / identifier);
  candidates.push_back(webkit / "korvale-desktop");
  std::vector<fs::path> kept;
  for (auto& c : candidates) {
    std::error_code ec;
    (void)fs::status(c, ec);
    if (!ec) kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<fs::path> collect_localstorage_dbs(const std::vector<fs::path>& roots) {
  std::set<fs::path> found;
  for (const auto& root : roots) {
    std::error_code ec;
    // A root that is itself a link is not walked, like every link below it.
    if (!fs::is_directory(fs::symlink_status(root, ec)) || ec) continue;
    walk(root, 0, found);
  }
  // The set gives path order and removes duplicates, e.g. when `identifier` names the second
  // candidate's folder and both roots are walked.
  return {found.begin(), found.end()};
}

// Uses the nanosecond st_mtim of POSIX stat, truncated to whole milliseconds: 1700000000 s and
// 500000000 ns give 1700000000500. The cap test keeps seconds * 1000 + millis from overflowing.
std::optional<std::int64_t> modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  auto seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  auto millis = static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000000);
  if (seconds > (max - millis) / 1000) return max;
  return seconds * 1000 + millis;
}

std::vector<fs::path> sort_localstorage_db_paths(std::vector<fs::path> paths) {
  std::vector<std::pair<std::optional<std::int64_t>, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (auto& p : paths) {
    auto t = modified_ms(p);
    keyed.emplace_back(t, std::move(p));
  }
  // std::optional orders "none" before every value, as the stores without a time come first.
  std::stable_sort(keyed.begin(), keyed.end());
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  for (auto& [_, p] : keyed) out.push_back(std::move(p));
  return out;
}

// Only an even byte count can be UTF-16; an odd count goes straight to the UTF-8 check. Reading
// units[1] is in range because the size is even and non-zero. A UTF-16 result that is empty, such
// as from a lone FF FE, falls through to UTF-8. That check fails on those bytes, so no value is
// returned.
std::optional<std::string> decode_webkit_localstorage_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes.size() % 2 == 0) {
    auto units = bytes;
    if (units[0] == 0xFF && units[1] == 0xFE) units = units.subspan(2);
    if (auto text = utf8::from_utf16le(units); text && !text->empty()) return text;
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!utf8::is_valid(raw)) return std::nullopt;
  return std::string(raw);
}

std::optional<LegacyDesktopBrowserStore> read_legacy_browser_store_from_db(const fs::path& path) {
  auto db = sqlite::open_read_only(path);
  if (!db) return std::nullopt;
  sqlite3* h = db->get();
  auto stmt = sqlite::prepare(h, "SELECT key, value FROM ItemTable WHERE key IN (?, ?)");
  if (!stmt || !*stmt) return std::nullopt;
  if (!sqlite::bind_text(h, stmt->get(), 1, kNotesKey) || !sqlite::bind_text(h, stmt->get(), 2, kLibraryConfigKey)) {
    return std::nullopt;
  }
  LegacyDesktopBrowserStore store;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    // A read that fails part-way leaves the file out, as a query that cannot run does.
    if (rc != SQLITE_ROW) return std::nullopt;
    // Rows whose key is not text cannot match either storage key and are skipped.
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) continue;
    int value_type = sqlite3_column_type(stmt->get(), 1);
    if (value_type != SQLITE_BLOB && value_type != SQLITE_TEXT) continue;
    auto key = sqlite::column_text(stmt->get(), 0);
    // sqlite3_column_blob returns the raw bytes of TEXT values as well, so both types decode the
    // same way. A zero-length value may give a null pointer, so its size counts only when data is
    // set.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->get(), 1));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 1));
    auto value = decode_webkit_localstorage_blob(std::span<const std::uint8_t>(data, data ? size : 0));
    if (!value) continue;
    // If a key appeared twice, the last decodable value would win.
    if (key == kLibraryConfigKey) {
      store.library_config_json = std::move(value);
    } else if (key == kNotesKey) {
      store.notes_json = std::move(value);
    }
  }
  if (!store.notes_json && !store.library_config_json) return std::nullopt;
  // Set only for a store being returned; the timestamp is read again here, after the query.
  store.source_path = utf8::lossy(path.native());
  store.modified_ms = modified_ms(path);
  return store;
}

// Runs root discovery, collection, ordering and reading in sequence. The result keeps the
// oldest-first order, and unreadable files simply leave no entry.
std::vector<LegacyDesktopBrowserStore> load_legacy_desktop_browser_stores(const fs::path& home,
                                                                          const std::string& identifier) {
  std::vector<LegacyDesktopBrowserStore> out;
  auto paths = sort_localstorage_db_paths(collect_localstorage_dbs(legacy_webkit_roots(home, identifier)));
  for (const auto& p : paths) {
    if (auto store = read_legacy_browser_store_from_db(p)) out.push_back(std::move(*store));
  }
  return out;
}

}  // namespace persistence
