#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/invoke.hpp"
#include "common/result.hpp"
#include "persistence/loaded_databases.hpp"
#include "persistence/migrations.hpp"
#include "shell/sql/packed_statement.hpp"
#include "shell/sql/statement.hpp"

// The SQL plugin: the page's access to its SQLite databases in the application data directory.
// Portable; the shell's IPC router hands it the "plugin:sql|..." calls.
namespace sql {

// Connection string ("sqlite:viewer.db") to the migrations its first successful load applies.
using MigrationSets = std::map<std::string, std::vector<persistence::Migration>>;

// Calls (all arguments in one JSON object):
//   load {db}                      -> db; opens the database (creating the file) and applies its
//                                     pending migrations. A load that fails leaves nothing loaded,
//                                     and the next load checks and applies them again.
//   execute {db, query, values?}   -> [rowsAffected, lastInsertId]; the arguments may also come as
//                                     a packed statement, the raw body of the call
//                                     (packed_statement.hpp), and are then checked and run alike.
//   select {db, query, values?}    -> [{column: value, ...}, ...], keys in column order
//   execute_batch {db, statements: [{query, values?}, ...]}
//                                  -> [{rowsAffected, lastInsertId}, ...]; all statements in one
//                                     transaction on a connection of their own, all or nothing.
//                                     BEGIN, COMMIT, ROLLBACK and SAVEPOINT are refused inside.
//                                     The arguments may also come as a packed batch.
// Every statement is the page's: it may not drop or alter the database's tables or drop its
// indexes (the migrations own the schema), and one that runs longer than the time limit is
// stopped with an error, the connection left for the next; the statements of a batch are held to
// that limit together.
//   close {db?}                    -> true; without db every database is closed.
//
// `db` is "sqlite:" and a bare file name ([A-Za-z0-9._-], not starting with ".", ending in ".db",
// ".sqlite" or ".sqlite3"); it resolves in the application data directory and nowhere else.
// A query is one statement. Values bind by position ("?", "?NNN" or "$NNN"); the number of values
// must match. JSON null, booleans (as 0 and 1), integers, reals and text bind as themselves; a
// list or object binds as its JSON text. There are no blob parameters; a BLOB column reads back as
// a list of byte values. Database errors are SQLite's own text:
// "error returned from database: (code: 5) database is locked".
//
// Thread-safe. Calls may block on SQLite (up to the busy timeout), so the shell makes them on a
// worker thread. The page's execute and select calls on one database run one at a time, in order,
// on one shared connection.
class SqlPlugin {
 public:
  SqlPlugin(std::filesystem::path app_data_dir, std::shared_ptr<persistence::LoadedDatabases> databases,
            MigrationSets migrations);

  // `command` is the full name ("plugin:sql|load") or the part after the "|". `body` is the raw
  // body of a call that carried bytes instead of JSON arguments: only execute and execute_batch
  // take one.
  Response handle(const std::string& command, const nlohmann::json& args, const std::vector<std::uint8_t>& body = {});

  Response load(const nlohmann::json& args);
  Response execute(const nlohmann::json& args);
  Response select(const nlohmann::json& args);
  Response execute_batch(const nlohmann::json& args);
  Response close(const nlohmann::json& args);

  // The database file a connection string names, or why it is refused.
  Result<std::filesystem::path> resolve(const std::string& db) const;

  const std::shared_ptr<persistence::LoadedDatabases>& databases() const { return databases_; }

  // How long one statement of the page, or one batch, may run (`kPageStatementTimeLimit` unless a
  // test sets a shorter bound).
  void set_statement_time_limit(std::chrono::milliseconds limit) { statement_time_limit_ = limit; }
  // The clock the limit is counted by (the steady clock unless a test moves its own).
  void set_statement_clock(persistence::StatementClock clock) { statement_clock_ = clock; }

 private:
  // A packed statement or batch, its texts and values read where they lie in the body.
  Response execute_packed(const PackedBatch& packed);
  Response execute_batch_packed(const PackedBatch& packed);

  // Runs statement i of a batch with what is left of the batch's time on `connection`, telling
  // through the last argument whether it ran out of it.
  using BatchStatement =
      std::function<Result<StatementResult>(std::size_t, persistence::Connection&, std::chrono::milliseconds, bool*)>;
  // The `count` statements of a batch in one transaction on a connection of their own.
  Response run_batch(const std::string& db, std::size_t count, const BatchStatement& run_one);

  std::filesystem::path app_data_dir_;
  std::shared_ptr<persistence::LoadedDatabases> databases_;
  MigrationSets migrations_;
  std::chrono::milliseconds statement_time_limit_;
  persistence::StatementClock statement_clock_ = &std::chrono::steady_clock::now;
};

}  // namespace sql
