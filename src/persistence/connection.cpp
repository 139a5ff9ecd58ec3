#include "persistence/connection.hpp"

namespace persistence {

namespace {

int authorize(void* user, int action, const char* arg1, const char*, const char*, const char*) {
  const auto* policy = static_cast<const Connection::Policy*>(user);
  switch (action) {
    case SQLITE_ATTACH:
      // A plain VACUUM attaches an unnamed temporary database; every named file (ATTACH 'x',
      // VACUUM INTO 'x') would read or write outside the library database.
      return (arg1 == nullptr || arg1[0] == '\0') ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      // These two move SQLite's temporary or data files into another folder for the whole process.
      if (arg1 != nullptr && (sqlite3_stricmp(arg1, "temp_store_directory") == 0 ||
                              sqlite3_stricmp(arg1, "data_store_directory") == 0)) {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return policy->refuse_transaction_control ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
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

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file) {
  QUILLORA_TRY(db, sqlite::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                          SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE));
  sqlite3* h = db.get();
  if (auto r = config(h, SQLITE_DBCONFIG_DEFENSIVE, 1); !r) return fail(r.error());
  if (auto r = config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0); !r) return fail(r.error());
  if (auto r = config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0); !r) return fail(r.error());
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  auto policy = std::make_unique<Policy>();
  sqlite3_set_authorizer(h, authorize, policy.get());
  // WAL lets the page read while an import writes; the mode is stored in the file, so this only
  // changes anything on the first open of a new database.
  QUILLORA_TRY(stmt, sqlite::prepare(h, "PRAGMA journal_mode = WAL"));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(sqlite::error_text(h));
  auto mode = sqlite::column_text(stmt.get(), 0);
  stmt.reset();
  if (mode != "wal") {
    return fail(sqlite::error_text(SQLITE_ERROR, "unable to switch the database to WAL journal mode (" + mode + ")"));
  }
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
