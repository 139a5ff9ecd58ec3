#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "persistence/connection.hpp"

namespace persistence {

enum class MigrationKind { Up };

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;
  MigrationKind kind = MigrationKind::Up;
};

// The nine schema migrations of "viewer.db", versions 1 to 9 ascending, from the texts embedded at
// build time. A text never changes once it has shipped: the runner refuses a database that
// recorded a different one.
const std::vector<Migration>& library_migrations();

// The lowercase hex SHA-256 of a migration text, as the record keeps it.
std::string migration_checksum(const std::string& sql);

// The runner's record of applied migrations, inside the migrated database.
inline constexpr const char* kMigrationRecordTable = "schema_migrations";

// What `apply_migrations` would make of the record in `db`, found without changing anything:
// nothing when it would go on, else the text of its refusal. The error is SQLite's, when the
// record cannot be read at all. Runs on the caller's thread, on any connection (a read-only one).
Result<std::optional<std::string>> migration_record_refusal(sqlite3* db, const std::vector<Migration>& migrations);

// For a record the runner takes (nothing refused) that lacks some of `migrations`: whether those
// would apply to the database as it stands. They are run in order on a copy of its schema alone
// (tables, indexes, views and triggers without their rows) in memory, with its record; the answer
// is the text of the first that fails there, nothing when none does or none is pending. A record
// behind its own schema (rows deleted from it from outside) has a migration run again that fails on
// what it made the first time, at every start; one that fails on the schema fails on the database,
// and no full disk or busy file has any part in it. Changes nothing in `db`; the caller's thread.
Result<std::optional<std::string>> pending_migration_conflict(sqlite3* db, const std::vector<Migration>& migrations);

// Brings the database on `connection` up to the end of `migrations` (ascending versions).
//
// First the whole record is checked, and the database refused before anything is applied when an
// applied migration's checksum differs from its text, a migration is recorded as failed, or a
// recorded version is not in the list (a database written by a later release). Then each pending
// migration runs in a transaction of its own together with its record row, so a migration that
// fails leaves neither a statement nor a record behind. The error names the migration.
Result<void> apply_migrations(Connection& connection, const std::vector<Migration>& migrations);

}  // namespace persistence
