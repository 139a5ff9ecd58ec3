#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "scan/manifest.hpp"

// The library rescan's comparison of the folder listing with the persisted scan index, made where
// both are: the page is handed only the files it must read again and the rows of files that are
// gone, so that a library of 100,000 unchanged files costs the page nothing per file. The rules
// are the page's own index-hit rules: a file is unchanged when the index has a row for its path
// with the same size and the same modification time (no time matching only no time); a renderable
// row counts only with its metadata text. All of it runs on a worker of the blocking pool.
namespace scan {

// The database the page keeps its scan index in, and the one form of its rows.
inline constexpr const char* kScanIndexDatabase = "sqlite:viewer.db";
inline constexpr int kScanIndexScannerVersion = 1;

// One scan-index row as the comparison needs it; sizes and times as the page reads them (numbers,
// or none for anything else).
struct IndexRow {
  std::string path;
  std::optional<double> size;
  std::optional<double> modified_ms;
  bool renderable = false;
  bool has_meta = false;  // a non-empty metadata text
};

// Flag bits of a file to read, beside bit 0 of the packed listing (its name is its whole path).
inline constexpr std::uint8_t kChangedFileHadRow = 2;  // the index holds a row for the path

struct ScanChanges {
  std::vector<ManifestEntry> to_read;    // sorted by path
  std::vector<std::uint8_t> had_row;     // one per file to read: kChangedFileHadRow or 0
  std::vector<std::string> gone;         // index rows without a listed file, sorted
  std::size_t listed = 0;                // distinct listed files
  std::size_t unchanged_renderable = 0;  // unchanged files whose rows show an image
  std::size_t unchanged_other = 0;       // unchanged files whose rows show none
};

// Compares a listing (any order; a path listed twice counts once) with index rows (any order).
// A listed file named "dicomdir" is always read (it has no row of its own), and so is every path
// of `reread` (rows whose metadata the page could not take).
ScanChanges compare_listing_with_index(std::vector<ManifestEntry> listing, std::vector<IndexRow> rows,
                                       const std::unordered_set<std::string>& reread);

// The rows of scanner version 1 filed under any of `roots`.
// A column's value is truthy as the page reads it: a non-zero number or a non-empty text.
bool index_column_truthy(sqlite3_stmt* stmt, int column);

Result<std::vector<IndexRow>> load_index_rows(sqlite3* db, const std::vector<std::string>& roots);

// The reply, little-endian:
//   "QSD1", u32 listed, u32 unchanged renderable, u32 unchanged other, u32 gone count g,
//   u32 byte length of the gone block, u32 byte length m of the listing block, u32 zero;
//   the files to read as a packed listing (finish_manifest_packed, m bytes, starting at byte 32,
//   its roots every root the listing found; flag bit 1: the index has a row for the path);
//   the gone block: g paths in UTF-8, each followed by one zero byte.
std::vector<std::uint8_t> pack_scan_changes(const ScanChanges& changes, const std::vector<std::string>& roots);

}  // namespace scan
