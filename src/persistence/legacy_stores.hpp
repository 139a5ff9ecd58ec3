#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Finding and reading the web view's old local-storage databases ("localstorage.sqlite3"), from
// which the page moves its notes and library configuration into the library database once.
// Workers: the command that loads the old stores reads them on the pool, never on the main thread.
namespace persistence {

struct LegacyDesktopBrowserStore {
  std::string source_path;  // lossy UTF-8
  std::optional<std::int64_t> modified_ms;
  std::optional<std::string> notes_json;
  std::optional<std::string> library_config_json;
};

nlohmann::ordered_json to_json(const LegacyDesktopBrowserStore& store);

// Directories are searched this many levels below a root, and no deeper.
inline constexpr int kLegacyWalkMaxDepth = 12;

// home/Library/WebKit/<identifier> then home/Library/WebKit/korvale-desktop, those that exist
// (following links). An empty identifier leaves its candidate out.
std::vector<std::filesystem::path> legacy_webkit_roots(const std::filesystem::path& home,
                                                       const std::string& identifier);

// Every regular file named "localstorage.sqlite3" under the roots, never following a link, in
// path order, each once.
std::vector<std::filesystem::path> collect_localstorage_dbs(const std::vector<std::filesystem::path>& roots);

// Oldest first by modification time, files without one first, equal times by path.
std::vector<std::filesystem::path> sort_localstorage_db_paths(std::vector<std::filesystem::path> paths);

// Modification time in ms since the epoch (following links), capped at the signed 64-bit
// maximum; none on error or before the epoch.
std::optional<std::int64_t> modified_ms(const std::filesystem::path& path);

// The two storage keys of one database, or none when it cannot be read or holds neither.
std::optional<LegacyDesktopBrowserStore> read_legacy_browser_store_from_db(const std::filesystem::path& path);

// A stored value: UTF-16 little-endian (one leading byte-order mark dropped) when that decodes to a
// non-empty text, else strict UTF-8; none for empty or undecodable bytes.
std::optional<std::string> decode_webkit_localstorage_blob(std::span<const std::uint8_t> bytes);

std::vector<LegacyDesktopBrowserStore> load_legacy_desktop_browser_stores(const std::filesystem::path& home,
                                                                          const std::string& identifier);

}  // namespace persistence
