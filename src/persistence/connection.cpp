#include "persistence/connection.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "common/quit_signal.hpp"
#include "persistence/migrations.hpp"

namespace persistence {

namespace {

// The SQL functions page statements, the schema's triggers and defaults and the backend's own
// statements use, and a few more plain value functions of the same kind. Anything else (the FTS3
// tokenizer function above all, which hands out and accepts raw code pointers) is refused when
// the statement is prepared.
constexpr std::string_view kAllowedFunctions[] = {
    "->", "->>", "abs", "avg", "changes", "char", "coalesce", "count", "date", "datetime", "glob", "group_concat",
    "hex", "ifnull", "iif", "instr", "json", "json_array", "json_array_length", "json_extract", "json_group_array",
    "json_group_object", "json_object", "json_quote", "json_type", "json_valid", "julianday", "last_insert_rowid",
    "length", "like", "likely", "lower", "ltrim", "max", "min", "nullif", "printf", "format", "quote", "random",
    "randomblob", "replace", "round", "rtrim", "strftime", "substr", "substring", "sum", "time", "total", "trim",
    "typeof", "unixepoch", "upper",
    // SQLite's own helpers of ALTER TABLE (a migration renames and drops columns); statements
    // cannot call them.
    "sqlite_drop_column", "sqlite_rename_column", "sqlite_rename_quotefix", "sqlite_rename_table",
    "sqlite_rename_test"};

// Pragmas a statement may read. Every pragma that sets a value (journal_mode, synchronous,
// writable_schema, user_version = ...) and every other pragma is refused: the library database's
// crash safety and schema are the backend's, not the page's. The first list takes a table or
// index name as its argument, the second no argument at all.
constexpr std::string_view kNamedReadPragmas[] = {"foreign_key_list", "index_info", "index_list",
                                                  "index_xinfo",      "table_info", "table_xinfo"};
constexpr std::string_view kPlainReadPragmas[] = {"page_count", "page_size", "user_version"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], const char* name) {
  if (name == nullptr) return false;
  return std::any_of(std::begin(list), std::end(list), [name](std::string_view entry) {
    return entry.size() == std::strlen(name) &&
           sqlite3_strnicmp(entry.data(), name, static_cast<int>(entry.size())) == 0;
  });
}

bool is_migration_record(const char* table) {
  return table != nullptr && sqlite3_stricmp(table, kMigrationRecordTable) == 0;
}

int authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
  const auto* policy = static_cast<const Connection::Policy*>(user);
  switch (action) {
    case SQLITE_ATTACH:
      // A plain VACUUM attaches an unnamed temporary database; every named file (ATTACH 'x',
      // VACUUM INTO 'x') would read or write outside the library database. A file name that is
      // not a plain literal (an expression, a bound value) reaches here as no name at all, and
      // may name any file.
      return (arg1 != nullptr && arg1[0] == '\0') ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      // arg2 is the pragma's argument: a name for the first list, the new value for a setting.
      if (listed(kNamedReadPragmas, arg1)) return SQLITE_OK;
      return arg2 == nullptr && listed(kPlainReadPragmas, arg1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      return listed(kAllowedFunctions, arg2) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return SQLITE_DENY;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return policy->refuse_transaction_control ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_INDEX:
      // The library's tables and indexes are the migrations'; a page that drops one loses data or
      // a constraint the backend relies on. (Temporary ones are other actions.)
      return policy->page_statement ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // The migration record is the runner's: a row the page changes, removes or adds (an unknown
      // version) makes the runner refuse the whole database at the next start.
      return policy->page_statement && is_migration_record(arg1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_INDEX:
      // arg2 is the indexed table: a unique index on the record would fail the next release's
      // migrations, at every start.
      return policy->page_statement && is_migration_record(arg2) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
      // A trigger outlives the statement that made it and runs inside every later write of the
      // backend and the page (one that raises breaks every comment save for good); a view is
      // code of the same kind the schema would carry. The library's schema has neither.
      return policy->page_statement ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_ALTER_TABLE:
      // arg1 is the database: a temporary table of the page's own may be changed.
      return policy->page_statement && !(arg1 != nullptr && sqlite3_stricmp(arg1, "temp") == 0) ? SQLITE_DENY
                                                                                                : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Called every `kProgressSteps` virtual-machine steps while a page statement runs.
constexpr int kProgressSteps = 1000;

int past_deadline(void* user) {
  auto* policy = static_cast<Connection::Policy*>(user);
  // A quitting program does not wait out the page's statements: their replies have nowhere to go.
  if (quit_signal::raised()) return 1;
  if (policy->clock() < policy->deadline) return 0;
  policy->timed_out = true;
  return 1;
}

Result<void> config(sqlite3* db, int op, int value) {
  int applied = -1;
  if (sqlite3_db_config(db, op, value, &applied) != SQLITE_OK || applied != value) {
    return fail(sqlite::error_text(SQLITE_ERROR, "unable to configure the database connection"));
  }
  return {};
}

}  // namespace

Connection::Connection(sqlite::DbPtr db, std::unique_ptr<Policy> policy)
    : policy_(std::move(policy)), db_(std::move(db)) {}

Connection::~Connection() = default;

void Connection::refuse_transaction_control(bool refuse) { policy_->refuse_transaction_control = refuse; }

Connection::PageStatement::PageStatement(Connection& connection, std::chrono::milliseconds limit, StatementClock clock)
    : connection_(connection), left_(limit), clock_(clock) {
  Policy& policy = *connection_.policy_;
  policy.page_statement = true;
  policy.clock = clock_;
  policy.timed_out = false;
  policy.deadline = std::chrono::steady_clock::time_point::max();
  sqlite3_progress_handler(connection_.db_.get(), kProgressSteps, past_deadline, &policy);
}

int Connection::PageStatement::step(sqlite3_stmt* stmt) {
  Policy& policy = *connection_.policy_;
  auto started = clock_();
  policy.deadline = started + left_;
  int rc = sqlite3_step(stmt);
  left_ -= clock_() - started;
  policy.deadline = std::chrono::steady_clock::time_point::max();
  return rc;
}

Connection::PageStatement::~PageStatement() {
  sqlite3_progress_handler(connection_.db_.get(), 0, nullptr, nullptr);
  connection_.policy_->page_statement = false;
  connection_.policy_->clock = &std::chrono::steady_clock::now;
}

bool Connection::PageStatement::timed_out() const { return connection_.policy_->timed_out; }

sqlite::StmtPtr Connection::take_statement(std::string_view sql) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->page_statement == policy_->page_statement &&
        it->refuse_transaction_control == policy_->refuse_transaction_control && it->sql == sql) {
      auto stmt = std::move(it->stmt);
      kept_.erase(it);
      return stmt;
    }
  }
  return nullptr;
}

void Connection::keep_statement(std::string_view sql, sqlite::StmtPtr stmt) {
  if (!stmt) return;
  // A kept statement holds no read transaction and none of its caller's values (which may point
  // into memory of the caller's that is gone by the next run).
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  if (kept_.size() >= kMaxKeptStatements) kept_.erase(kept_.begin());
  kept_.push_back(
      KeptStatement{std::string(sql), policy_->page_statement, policy_->refuse_transaction_control, std::move(stmt)});
}

namespace {

Result<void> harden(sqlite3* h) {
  if (auto r = config(h, SQLITE_DBCONFIG_DEFENSIVE, 1); !r) return fail(r.error());
  if (auto r = config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0); !r) return fail(r.error());
  if (auto r = config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0); !r) return fail(r.error());
  if (auto r = config(h, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0); !r) return fail(r.error());
  // No virtual table module at all (full-text, JSON tables, dbstat, R-tree): the library needs
  // none, and their code is where page SQL would reach past plain tables.
  if (sqlite3_drop_modules(h, nullptr) != SQLITE_OK) return fail(sqlite::error_text(h));
  sqlite3_limit(h, SQLITE_LIMIT_LENGTH, Connection::kMaxValueBytes);
  sqlite3_busy_timeout(h, Connection::kBusyTimeoutMs);
  return {};
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file) {
  QUILLORA_TRY(db, sqlite::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                          SQLITE_OPEN_PRIVATECACHE));
  sqlite3* h = db.get();
  if (auto r = harden(h); !r) return fail(r.error());
  // WAL lets the page read while an import writes; the mode is stored in the file, so this only
  // changes anything on the first open of a new database.
  QUILLORA_TRY(stmt, sqlite::prepare(h, "PRAGMA journal_mode = WAL"));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(sqlite::error_text(h));
  auto mode = sqlite::column_text(stmt.get(), 0);
  stmt.reset();
  if (mode != "wal") {
    return fail(sqlite::error_text(SQLITE_ERROR, "unable to switch the database to WAL journal mode (" + mode + ")"));
  }
  // Set after the journal mode, which only the backend chooses.
  auto policy = std::make_unique<Policy>();
  sqlite3_set_authorizer(h, authorize, policy.get());
  return std::unique_ptr<Connection>(new Connection(std::move(db), std::move(policy)));
}

Result<std::unique_ptr<Connection>> Connection::open_scratch() {
  QUILLORA_TRY(db, sqlite::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                                SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_MEMORY));
  if (auto r = harden(db.get()); !r) return fail(r.error());
  auto policy = std::make_unique<Policy>();
  sqlite3_set_authorizer(db.get(), authorize, policy.get());
  return std::unique_ptr<Connection>(new Connection(std::move(db), std::move(policy)));
}

Result<void, TransactionError> run_in_transaction(sqlite3* db, const std::function<Result<void>()>& body) {
  using Stage = TransactionError::Stage;
  if (auto begun = sqlite::exec(db, "BEGIN IMMEDIATE"); !begun) {
    return fail(TransactionError{Stage::Begin, begun.error()});
  }
  auto rollback = [db] {
    if (sqlite3_get_autocommit(db) == 0) (void)sqlite::exec(db, "ROLLBACK");
  };
  if (auto done = body(); !done) {
    rollback();
    return fail(TransactionError{Stage::Body, done.error()});
  }
  if (auto committed = sqlite::exec(db, "COMMIT"); !committed) {
    // A COMMIT that fails (a busy reader, a full disk) can leave the transaction open; end it
    // here so that nothing of it lands later and no other statement on this connection joins it.
    rollback();
    return fail(TransactionError{Stage::Commit, committed.error()});
  }
  return {};
}

}  // namespace persistence
