/*
 * Runs SQLite's quick_check on a read-only connection and turns the result into a preflight
 * verdict. Tables are counted only after every row reads "ok".
 */
#include "db_integrity/quick_check.hpp"

#include "persistence/sqlite.hpp"

namespace db_integrity {

namespace sqlite = persistence::sqlite;

Result<QuickCheck> run_quick_check(const std::filesystem::path& database, const Env& env) {
  QUILLORA_TRY(db, sqlite::open_read_only(database));
  sqlite3* h = db.get();
  QUILLORA_TRY(check, sqlite::prepare(h, "PRAGMA quick_check"));
  bool any = false;
  bool all_ok = true;
  for (;;) {
    // Steps through the rows until SQLITE_DONE; each row is one line of the check's report.
    int rc = sqlite3_step(check.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // A row that already named damage is a verdict; the check stopping on that damage (for
      // example SQLITE_CORRUPT a few pages further on) does not make it inconclusive.
      if (!all_ok) return QuickCheck::Failed;
      return fail(sqlite::error_text(h));
    }
    any = true;
    // A row that is not text, or is any text other than "ok", counts as damage.
    if (sqlite3_column_type(check.get(), 0) != SQLITE_TEXT || sqlite::column_text(check.get(), 0) != "ok") {
      all_ok = false;
    }
  }
  // A check that returns no rows at all is also treated as Failed.
  if (!any || !all_ok) return QuickCheck::Failed;
  check.reset();

  QUILLORA_TRY(count, sqlite::prepare(
                          h, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  if (sqlite3_step(count.get()) != SQLITE_ROW) return fail(sqlite::error_text(h));
  // Having zero application tables is only logged and still passes.
  if (sqlite3_column_int64(count.get(), 0) == 0) {
    env.line(
        "[db-integrity] database is physically healthy but has no application tables; migrations will validate its "
        "logical schema");
  }
  return QuickCheck::Passed;
}

PreflightOutcome classify_quick_check_result(const Result<QuickCheck>& result) {
  if (!result) return PreflightOutcome::inconclusive(result.error());
  // A check that could not run becomes Inconclusive with its error text, so the database stays in
  // place.
  return *result == QuickCheck::Passed ? PreflightOutcome::healthy() : PreflightOutcome::corrupt("quick-check-failed");
}

}  // namespace db_integrity
