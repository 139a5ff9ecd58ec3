#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "persistence/sqlite.hpp"

namespace persistence {

// The clock that a page statement's time limit is counted by: the steady clock, or a test's.
using StatementClock = std::chrono::steady_clock::time_point (*)();

// One read-write connection to a library database, opened so that the statements run on it (the
// page's among them) reach the library's tables and nothing else: no ATTACH, DETACH or VACUUM
// INTO, no extension loading, no virtual tables (the modules are dropped and creating one is
// refused), the FTS3 tokenizer switch off, SQL functions limited to an allow-list, pragmas limited
// to a few reads, SQLite's defensive mode on, a schema that cannot run functions with side effects
// from views or triggers, and no value larger than `kMaxValueBytes`. The journal is WAL (set by
// the backend, never by a statement) and a busy connection waits up to `kBusyTimeoutMs` before it
// answers "database is locked". The page's own statements are held to more (`PageStatement`).
//
// A connection is used by one thread at a time; its owner serialises the calls.
class Connection {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr int kMaxValueBytes = 32 * 1024 * 1024;

  // Opens (and creates when missing) `file`.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file);
  // A private database in memory held to the same rules (its journal is the memory's own).
  static Result<std::unique_ptr<Connection>> open_scratch();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_.get(); }

  // While set, BEGIN, COMMIT, ROLLBACK and SAVEPOINT are refused, so the statements of a batch
  // cannot end or split the transaction the batch runs in.
  void refuse_transaction_control(bool refuse);

  // True when the connection is not inside a transaction.
  bool in_autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }

  // Statements kept for their next run, so that a text sent again (the page's batches repeat the
  // same statement of a few hundred rows) is not parsed again each time. A statement is taken
  // out while it runs, so no caller is ever handed one that another holds; it is kept only under
  // the authorizer's settings it was prepared with (page statement, transaction control), since
  // those decide what a text may do when it is prepared. SQLite prepares a kept statement again
  // by itself when the schema changed since. Each is finalized with the connection.
  static constexpr std::size_t kMaxKeptStatements = 8;
  // The statement kept for `sql` under the current settings, taken out of the store; null when
  // there is none.
  sqlite::StmtPtr take_statement(std::string_view sql);
  // Keeps `stmt`, prepared from `sql` under the current settings and run to its end without an
  // error, for the next take of the same text: it is reset and its values let go. The statement
  // used longest ago is finalized when the store is full.
  void keep_statement(std::string_view sql, sqlite::StmtPtr stmt);

  // While one lives, the statement prepared and run on the connection is the page's: it may not
  // drop or alter a table or drop an index of the database (temporary ones aside; the schema is
  // the migrations', which run without one), and once its steps have run for `limit` in all it is
  // interrupted, so that no statement holds the connection for longer. The connection then serves
  // the next statement as before. The time between steps (the caller building its reply) is not
  // counted. One at a time per connection, on its owner's thread.
  class PageStatement {
   public:
    PageStatement(Connection& connection, std::chrono::milliseconds limit,
                  StatementClock clock = &std::chrono::steady_clock::now);
    ~PageStatement();
    PageStatement(const PageStatement&) = delete;
    PageStatement& operator=(const PageStatement&) = delete;
    // sqlite3_step of `stmt` within what is left of the limit.
    int step(sqlite3_stmt* stmt);
    // True once the statement was interrupted for running beyond the limit.
    bool timed_out() const;

   private:
    Connection& connection_;
    std::chrono::steady_clock::duration left_;
    StatementClock clock_;
  };

  struct Policy {
    bool refuse_transaction_control = false;
    bool page_statement = false;
    bool timed_out = false;
    std::chrono::steady_clock::time_point deadline{};
    StatementClock clock = &std::chrono::steady_clock::now;
  };

 private:
  Connection(sqlite::DbPtr db, std::unique_ptr<Policy> policy);

  struct KeptStatement {
    std::string sql;
    bool page_statement;
    bool refuse_transaction_control;
    sqlite::StmtPtr stmt;
  };

  std::unique_ptr<Policy> policy_;  // read by the authorizer; declared first so it outlives db_
  sqlite::DbPtr db_;
  std::vector<KeptStatement> kept_;  // most recently kept last; declared after db_, finalized before it
};

// Where a transaction failed, for callers that word each case differently.
struct TransactionError {
  enum class Stage { Begin, Body, Commit };
  Stage stage;
  std::string message;
};

// Runs `body` between BEGIN IMMEDIATE and COMMIT. When the body or the COMMIT fails, the
// transaction is rolled back, so a failure leaves the database as it was.
Result<void, TransactionError> run_in_transaction(sqlite3* db, const std::function<Result<void>()>& body);

}  // namespace persistence
