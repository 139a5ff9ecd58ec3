/*
 * Works out a library rescan in three steps. load_index_rows reads the index rows of the roots
 * from SQLite. compare_listing_with_index merges the sorted listing with the sorted rows in one
 * pass, sorting each file into unchanged (counted only), to read, or gone. pack_scan_changes
 * writes the result as a "QSD1" reply around a packed listing.
 */
#include "scan/index_changes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "persistence/sqlite.hpp"

namespace scan {

namespace {

// Case is ignored for ASCII letters only, and the size check rejects longer names: "DICOMDIR"
// matches, "dicomdir.bak" does not.
bool is_dicomdir_name(std::string_view name) {
  static constexpr std::string_view kName = "dicomdir";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// The page reads a row's size and time as numbers and anything else as none.
std::optional<double> number_of(sqlite3_stmt* stmt, int column) {
  // An integer column becomes a double and a float is kept as is; text, blob and null give none.
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    default:
      return std::nullopt;
  }
}

// Two missing times match, and a missing time never matches a present one; otherwise a row time of
// 1500.0 matches a listed 1500.
bool same_time(const std::optional<double>& row, const std::optional<std::int64_t>& listed) {
  if (!row || !listed) return !row && !listed;
  return *row == static_cast<double>(*listed);
}

// Writes at a fixed offset, so `out` must already be sized to hold the value.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
  static_assert(std::endian::native == std::endian::little, "the reply is written in host order");
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

// Only the byte length of a text is checked, so a text "0" counts as truthy; blobs and nulls never
// do.
bool index_column_truthy(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column) != 0;
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column) != 0.0;
    case SQLITE_TEXT:
      return sqlite3_column_bytes(stmt, column) > 0;
    default:
      return false;
  }
}

ScanChanges compare_listing_with_index(std::vector<ManifestEntry> listing, std::vector<IndexRow> rows,
                                       const std::unordered_set<std::string>& reread) {
  // The stable sort followed by unique keeps the first of each listed path in its original order.
  std::stable_sort(listing.begin(), listing.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  listing.erase(std::unique(listing.begin(), listing.end(),
                            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path == b.path; }),
                listing.end());
  std::sort(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.path < b.path; });

  ScanChanges out;
  out.listed = listing.size();
  std::size_t r = 0;
  for (auto& file : listing) {
    while (r < rows.size() && rows[r].path < file.path) out.gone.push_back(std::move(rows[r++].path));
    const IndexRow* row = r < rows.size() && rows[r].path == file.path ? &rows[r] : nullptr;
    if (row) ++r;
    // A row sized 1024.0 for a listed size of 1024, with no time on either side, renderable and
    // with metadata, counts as unchanged renderable; a missing or non-numeric size always sends
    // the file to be read.
    bool unchanged = row && row->size && *row->size == static_cast<double>(file.size) &&
                     same_time(row->modified_ms, file.modified_ms) && !is_dicomdir_name(file.name) &&
                     !reread.contains(file.path) && (!row->renderable || row->has_meta);
    if (unchanged) {
      ++(row->renderable ? out.unchanged_renderable : out.unchanged_other);
      continue;
    }
    // had_row grows in step with to_read, so flag i belongs to file i.
    out.had_row.push_back(row ? kChangedFileHadRow : 0);
    out.to_read.push_back(std::move(file));
  }
  for (; r < rows.size(); ++r) out.gone.push_back(std::move(rows[r].path));
  return out;
}

Result<std::vector<IndexRow>> load_index_rows(sqlite3* db, const std::vector<std::string>& roots) {
  std::vector<IndexRow> rows;
  // With no roots, no query is run and no rows come back.
  if (roots.empty()) return rows;
  std::string sql =
      "SELECT path, size, modified_ms, renderable, meta_json FROM desktop_scan_cache "
      "WHERE scanner_version = ? AND root_path IN (";
  // One placeholder per root: with three roots this gives "IN (?,?,?)", bound as parameters 2 to 4
  // after the version in parameter 1.
  for (std::size_t i = 0; i < roots.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  auto stmt = persistence::sqlite::prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = persistence::sqlite::bind_int64(db, stmt->get(), 1, kScanIndexScannerVersion); !bound) {
    return fail(bound.error());
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto bound = persistence::sqlite::bind_text(db, stmt->get(), static_cast<int>(i + 2), roots[i]);
    if (!bound) return fail(bound.error());
  }
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(persistence::sqlite::error_text(db));
    // Rows whose path is not text, or is empty, are skipped.
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) continue;
    IndexRow row;
    row.path = persistence::sqlite::column_text(stmt->get(), 0);
    if (row.path.empty()) continue;
    row.size = number_of(stmt->get(), 1);
    row.modified_ms = number_of(stmt->get(), 2);
    row.renderable = index_column_truthy(stmt->get(), 3);
    // Only a non-empty text counts as metadata; a blob counts as none.
    row.has_meta = sqlite3_column_type(stmt->get(), 4) == SQLITE_TEXT && sqlite3_column_bytes(stmt->get(), 4) > 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::uint8_t> pack_scan_changes(const ScanChanges& changes, const std::vector<std::string>& roots) {
  // Without a cap, and given every root, the collector receives to_read as its entries, so the
  // packed listing describes exactly the files to read.
  ManifestCollector collector(std::nullopt);
  for (const auto& root : roots) collector.add_root(root);
  collector.entries() = changes.to_read;
  std::vector<std::uint8_t> listing = finish_manifest_packed(collector, &changes.had_row);
  std::size_t gone_bytes = 0;
  // Each gone path takes its bytes plus one zero terminator.
  for (const auto& path : changes.gone) gone_bytes += path.size() + 1;
  constexpr std::size_t kHeader = 32;
  // The buffer is zero-filled, so the terminators and the u32 at byte 28 need no writes of their
  // own.
  std::vector<std::uint8_t> out(kHeader + listing.size() + gone_bytes, 0);
  std::memcpy(out.data(), "QSD1", 4);
  put<std::uint32_t>(out, 4, static_cast<std::uint32_t>(changes.listed));
  put<std::uint32_t>(out, 8, static_cast<std::uint32_t>(changes.unchanged_renderable));
  put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(changes.unchanged_other));
  put<std::uint32_t>(out, 16, static_cast<std::uint32_t>(changes.gone.size()));
  put<std::uint32_t>(out, 20, static_cast<std::uint32_t>(gone_bytes));
  put<std::uint32_t>(out, 24, static_cast<std::uint32_t>(listing.size()));
  std::memcpy(out.data() + kHeader, listing.data(), listing.size());
  std::size_t at = kHeader + listing.size();
  for (const auto& path : changes.gone) {
    std::memcpy(out.data() + at, path.data(), path.size());
    // Skipping one byte past each path leaves its zero terminator in place.
    at += path.size() + 1;
  }
  return out;
}

}  // namespace scan
