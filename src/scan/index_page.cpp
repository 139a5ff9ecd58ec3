/*
 * Reads one page of scan-cache rows under the given roots whose paths sort after a key, and packs
 * it into one byte buffer: a 32-byte header, an f64 size per image row, the last path read, the
 * zero-terminated paths and a JSON array of the metadata texts. The caller passes the last path
 * back as `after_path` for the next page. With no roots, no query runs and the page is "[]" with
 * zero rows.
 */
#include "scan/index_page.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "persistence/sqlite.hpp"
#include "scan/index_changes.hpp"

namespace scan {

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
  // The header promises little-endian, so a big-endian host fails to build rather than write
  // swapped numbers.
  static_assert(std::endian::native == std::endian::little, "the page is written in host order");
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_scan_index_page(sqlite3* db, const std::vector<std::string>& roots,
                                                       const std::string& after_path, std::size_t limit) {
  // A limit of 0 becomes 1 and 9000 becomes 5000.
  limit = std::clamp<std::size_t>(limit, 1, kIndexPageMaxRows);
  std::size_t scanned = 0;
  std::string last;
  std::vector<double> sizes;
  std::string paths;
  std::string metas = "[";
  if (!roots.empty()) {
    // "+root_path" keeps SQLite off the root index, which would gather every row of the roots and
    // sort them all for each page (a start-up over 100,000 rows sorted them a hundred times); on the
    // path key a page starts where the last one ended and reads only its own rows.
    std::string sql = "SELECT path, size, renderable, meta_json FROM desktop_scan_cache WHERE +root_path IN (";
    // One placeholder per root: three roots give "?,?,?".
    for (std::size_t i = 0; i < roots.size(); ++i) sql += i ? ",?" : "?";
    sql += ") AND scanner_version = ? AND path > ? ORDER BY path LIMIT ?";
    auto stmt = persistence::sqlite::prepare(db, sql);
    if (!stmt) return fail(stmt.error());
    int at = 1;
    for (const auto& root : roots) {
      auto bound = persistence::sqlite::bind_text(db, stmt->get(), at++, root);
      if (!bound) return fail(bound.error());
    }
    // The remaining binds follow the roots: with two roots, the version is at 3, the key at 4 and
    // the limit at 5.
    for (auto bound : {persistence::sqlite::bind_int64(db, stmt->get(), at, kScanIndexScannerVersion),
                       persistence::sqlite::bind_text(db, stmt->get(), at + 1, after_path),
                       persistence::sqlite::bind_int64(db, stmt->get(), at + 2, static_cast<std::int64_t>(limit))}) {
      if (!bound) return fail(bound.error());
    }
    for (;;) {
      int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(persistence::sqlite::error_text(db));
      ++scanned;
      // Taken before the filters so that a skipped row still moves the page key on.
      last = persistence::sqlite::column_text(stmt->get(), 0);
      if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT || last.empty() || !index_column_truthy(stmt->get(), 2))
        continue;
      if (sqlite3_column_type(stmt->get(), 3) != SQLITE_TEXT || sqlite3_column_bytes(stmt->get(), 3) == 0) continue;
      switch (sqlite3_column_type(stmt->get(), 1)) {
        case SQLITE_INTEGER:
          sizes.push_back(static_cast<double>(sqlite3_column_int64(stmt->get(), 1)));
          break;
        case SQLITE_FLOAT:
          sizes.push_back(sqlite3_column_double(stmt->get(), 1));
          break;
        default:
          sizes.push_back(std::numeric_limits<double>::quiet_NaN());
      }
      paths += last;
      paths += '\0';
      // `metas` starts as "[", so a size above 1 means a text is already there and needs a comma.
      if (metas.size() > 1) metas += ',';
      metas += persistence::sqlite::column_text(stmt->get(), 3);
    }
  }
  metas += ']';
  constexpr std::size_t kHeader = 32;
  const std::size_t n = sizes.size();
  // Zero-filled, so the two unused header words at 24 and 28 stay zero. With two rows "a" and
  // "bc", this is 32 + 16 + 2 + 5 + the metadata bytes.
  std::vector<std::uint8_t> out(kHeader + 8 * n + last.size() + paths.size() + metas.size(), 0);
  std::memcpy(out.data(), "QSI1", 4);
  put<std::uint32_t>(out, 4, static_cast<std::uint32_t>(scanned));
  put<std::uint32_t>(out, 8, static_cast<std::uint32_t>(n));
  put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(last.size()));
  put<std::uint32_t>(out, 16, static_cast<std::uint32_t>(paths.size()));
  put<std::uint32_t>(out, 20, static_cast<std::uint32_t>(metas.size()));
  std::size_t at = kHeader;
  // Skipped for no rows, where `sizes.data()` may be null.
  if (n > 0) std::memcpy(out.data() + at, sizes.data(), 8 * n);
  at += 8 * n;
  std::memcpy(out.data() + at, last.data(), last.size());
  at += last.size();
  std::memcpy(out.data() + at, paths.data(), paths.size());
  at += paths.size();
  std::memcpy(out.data() + at, metas.data(), metas.size());
  return out;
}

}  // namespace scan
