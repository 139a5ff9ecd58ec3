#include "scan/import_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

// Saves of batches copied at once go to the database together: while one transaction commits,
// the saves that arrive wait in line here instead of in the database's busy handler (which sleeps
// for milliseconds at a time), and the first of them then writes the rows of all that wait in one
// transaction, one commit (and its sync) where each would pay its own. No save answers before
// its own rows are committed.
struct PendingSave {
  const persistence::Database* database = nullptr;
  const std::vector<ImportIndexRow>* rows = nullptr;
  Result<void> result;
  bool done = false;
};

struct SaveLine {
  std::mutex mutex;
  std::condition_variable turn;
  std::vector<PendingSave*> waiting;
  bool writing = false;
};

SaveLine& save_line() {
  static SaveLine line;
  return line;
}

Result<void> write_in_one_transaction(persistence::Database& database,
                                      const std::vector<const std::vector<ImportIndexRow>*>& batches) {
  auto lease = database.acquire_isolated();
  if (!lease) return fail(lease.error());
  sqlite3* db = (*lease)->handle();
  auto done = persistence::run_in_transaction(db, [&]() -> Result<void> {
    for (const auto* rows : batches) {
      if (auto written = write_rows(db, *rows); !written) return written;
    }
    return {};
  });
  if (!done) return fail(done.error().message);
  return {};
}

}  // namespace

Result<void> save_import_index_rows(persistence::LoadedDatabases* databases, const std::vector<ImportIndexRow>& rows) {
  if (rows.empty()) return {};
  auto database = databases ? databases->find(kScanIndexDatabase) : nullptr;
  if (!database) return fail(std::string("the scan index is not loaded"));
  auto& line = save_line();
  PendingSave mine;
  mine.database = database.get();
  mine.rows = &rows;
  std::unique_lock lock(line.mutex);
  line.waiting.push_back(&mine);
  line.turn.wait(lock, [&] { return mine.done || !line.writing; });
  if (mine.done) return mine.result;
  line.writing = true;
  std::vector<PendingSave*> group;
  std::erase_if(line.waiting, [&](PendingSave* one) {
    if (one->database != mine.database) return false;
    group.push_back(one);
    return true;
  });
  lock.unlock();
  std::vector<const std::vector<ImportIndexRow>*> batches;
  batches.reserve(group.size());
  for (const auto* one : group) batches.push_back(one->rows);
  std::vector<Result<void>> results(group.size(), Result<void>());
  try {
    auto together = write_in_one_transaction(*database, batches);
    std::fill(results.begin(), results.end(), together);
    if (!together && group.size() > 1) {
      // One batch's rows that the database refuses must not cost another batch its rows: each is
      // written again on its own, all of its rows or none, as if it had come alone.
      for (std::size_t i = 0; i < group.size(); ++i) {
        results[i] = write_in_one_transaction(*database, {group[i]->rows});
      }
    }
  } catch (const std::exception& e) {
    // The line goes on: the saves that waited for this one are answered, not left waiting.
    std::fill(results.begin(), results.end(), Result<void>(fail(std::string("failed to save the rows: ") + e.what())));
  }
  lock.lock();
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->result = std::move(results[i]);
    group[i]->done = true;
  }
  line.writing = false;
  line.turn.notify_all();
  return mine.result;
}

}  // namespace scan
