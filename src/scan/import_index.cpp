#include "scan/import_index.hpp"

#include <sqlite3.h>

#include <chrono>

#include "persistence/connection.hpp"
#include "persistence/sqlite.hpp"
#include "scan/index_changes.hpp"

namespace scan {

namespace {

// The page's own upsert of a scan-index row (the desktop data backend's scan-index save).
constexpr const char* kUpsert =
    "INSERT INTO desktop_scan_cache (path, root_path, size, modified_ms, scanner_version, renderable, meta_json, "
    "updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?) ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, "
    "size = excluded.size, modified_ms = excluded.modified_ms, scanner_version = excluded.scanner_version, "
    "renderable = excluded.renderable, meta_json = excluded.meta_json, updated_at = excluded.updated_at";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<void> write_rows(sqlite3* db, const std::vector<ImportIndexRow>& rows) {
  namespace sql = persistence::sqlite;
  auto stmt = sql::prepare(db, kUpsert);
  if (!stmt) return fail(stmt.error());
  for (const auto& row : rows) {
    sqlite3_reset(stmt->get());
    sqlite3_clear_bindings(stmt->get());
    Result<void> bound = sql::bind_text(db, stmt->get(), 1, row.path);
    if (bound) bound = sql::bind_text(db, stmt->get(), 2, row.root_path);
    if (bound) bound = sql::bind_int64(db, stmt->get(), 3, static_cast<std::int64_t>(row.size));
    if (bound && row.modified_ms) bound = sql::bind_int64(db, stmt->get(), 4, *row.modified_ms);
    if (bound) bound = sql::bind_int64(db, stmt->get(), 5, kScanIndexScannerVersion);
    if (bound) bound = sql::bind_text(db, stmt->get(), 6, row.meta_json);
    if (bound) bound = sql::bind_int64(db, stmt->get(), 7, now_ms());
    if (!bound) return bound;
    if (auto done = sql::step_to_end(db, stmt->get()); !done) return done;
  }
  return {};
}

}  // namespace

Result<void> save_import_index_rows(persistence::LoadedDatabases* databases, const std::vector<ImportIndexRow>& rows) {
  if (rows.empty()) return {};
  auto database = databases ? databases->find(kScanIndexDatabase) : nullptr;
  if (!database) return fail(std::string("the scan index is not loaded"));
  auto lease = database->acquire_isolated();
  if (!lease) return fail(lease.error());
  auto done = persistence::run_in_transaction((*lease)->handle(), [&] { return write_rows((*lease)->handle(), rows); });
  if (!done) return fail(done.error().message);
  return {};
}

}  // namespace scan
