/*
 * Asks the migration code on a read-only connection whether it would refuse the database's
 * migration record, and then whether a pending migration conflicts with the schema. Either problem
 * is Corrupt, and a read error at either step is Inconclusive.
 */
#include "db_integrity/record_check.hpp"

#include "persistence/migrations.hpp"
#include "persistence/sqlite.hpp"

namespace db_integrity {

namespace sqlite = persistence::sqlite;

PreflightOutcome check_migration_record(const std::filesystem::path& database, const Env& env) {
  auto db = sqlite::open_read_only(database);
  if (!db) return PreflightOutcome::inconclusive(db.error());
  // The result is an optional text inside a Result: an error gives Inconclusive, and a present
  // text is the refusal.
  auto refusal = persistence::migration_record_refusal(db->get(), persistence::library_migrations());
  if (!refusal) return PreflightOutcome::inconclusive(refusal.error());
  if (*refusal) {
    env.line("[db-integrity] the library database's migration record is refused: " + **refusal);
    return PreflightOutcome::corrupt("migration-record-refused");
  }
  // Checked only when the record itself is accepted; no text means no conflict, so the database is
  // Healthy.
  auto conflict = persistence::pending_migration_conflict(db->get(), persistence::library_migrations());
  if (!conflict) return PreflightOutcome::inconclusive(conflict.error());
  if (!*conflict) return PreflightOutcome::healthy();
  env.line("[db-integrity] the library database's migration record is behind its own schema: " + **conflict);
  return PreflightOutcome::corrupt("migration-record-refused");
}

}  // namespace db_integrity
