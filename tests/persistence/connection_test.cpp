/*
 * Checks run_in_transaction and the connection pool. A body that fails, a commit that fails and a
 * begin that cannot get the lock must each leave the connection in autocommit with no rows
 * written, and must report which stage failed. Counts are read on a separate connection, so they
 * see only committed rows.
 */
#include <gtest/gtest.h>

#include "persistence/db_test_util.hpp"
#include "persistence/loaded_databases.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using persistence::Connection;
using persistence::TransactionError;

struct Transactions : ::testing::Test {
  TempDir dir;
  std::filesystem::path file = dir.path() / "t.db";
  std::unique_ptr<Connection> c;

  void SetUp() override {
    auto opened = Connection::open(file);
    ASSERT_TRUE(opened) << opened.error();
    c = std::move(*opened);
    // Statements may not set pragmas; the test turns foreign keys on through the C interface.
    int on = 0;
    // sqlite3_db_config writes the setting now in force into `on`, so the check proves foreign
    // keys are really on.
    ASSERT_EQ(sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &on), SQLITE_OK);
    ASSERT_EQ(on, 1);
    // child's reference to parent is deferred, so a missing parent is caught only at COMMIT.
    // note's UNIQUE column makes a duplicate insert fail inside the body.
    ASSERT_TRUE(persistence::sqlite::exec(c->handle(),
                                          "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                          "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES "
                                          "parent(id) DEFERRABLE INITIALLY DEFERRED);"
                                          "CREATE TABLE note (t TEXT UNIQUE);"));
  }

  std::string count(const char* table) { return dbtest::RawDb(file).one(std::string("SELECT COUNT(*) FROM ") + table); }
};

// The first insert succeeds and the second hits the UNIQUE column, so a count of 0 shows that the
// first insert was rolled back too.
TEST_F(Transactions, FailingStatementRollsBackTheWholeBody) {
  auto r = persistence::run_in_transaction(c->handle(), [&]() -> Result<void> {
    if (auto a = persistence::sqlite::exec(c->handle(), "INSERT INTO note VALUES ('a')"); !a) return a;
    return persistence::sqlite::exec(c->handle(), "INSERT INTO note VALUES ('a')");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, TransactionError::Stage::Body);
  EXPECT_NE(r.error().message.find("(code: 19) UNIQUE constraint failed: note.t"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(c->in_autocommit());
  EXPECT_EQ(count("note"), "0");
}

TEST_F(Transactions, FailedCommitRollsBackInsteadOfLeavingTheTransactionOpen) {
  // A deferred foreign key is checked only at COMMIT, and a COMMIT refused for it leaves SQLite's
  // transaction open: exactly the state in which a later statement would silently join it.
  auto r = persistence::run_in_transaction(c->handle(), [&]() -> Result<void> {
    if (auto a = persistence::sqlite::exec(c->handle(), "INSERT INTO note VALUES ('kept?')"); !a) return a;
    return persistence::sqlite::exec(c->handle(), "INSERT INTO child VALUES (1, 99)");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, TransactionError::Stage::Commit);
  EXPECT_NE(r.error().message.find("FOREIGN KEY constraint failed"), std::string::npos) << r.error().message;
  EXPECT_TRUE(c->in_autocommit());
  EXPECT_EQ(count("note"), "0");
  EXPECT_EQ(count("child"), "0");
}

// The other connection holds the write lock, and the 1 ms busy timeout makes the wait give up at
// once with code 5. Because the error comes at Begin and not later, the begin itself must ask for
// the write lock.
TEST_F(Transactions, BusyBeginIsReportedAsBeginWithTheLockedText) {
  dbtest::RawDb other(file);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  sqlite3_busy_timeout(c->handle(), 1);
  auto r = persistence::run_in_transaction(c->handle(), [] { return Result<void>{}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, TransactionError::Stage::Begin);
  EXPECT_EQ(r.error().message, "error returned from database: (code: 5) database is locked");
  // Its result is not checked; the lock only had to last for the call above.
  other.exec("ROLLBACK");
}

// The first lease goes back idle and is handed out again. The second goes back with a BEGIN still
// open, and the next lease must not be inside a transaction.
TEST(DatabasePool, ConnectionLeftInATransactionIsNotHandedOutAgain) {
  TempDir dir;
  auto db = persistence::Database::open(dir.path() / "p.db");
  ASSERT_TRUE(db);
  sqlite3* first = nullptr;
  {
    auto lease = (*db)->acquire_isolated();
    ASSERT_TRUE(lease);
    first = (*lease)->handle();
  }
  {
    auto lease = (*db)->acquire_isolated();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->handle(), first) << "an idle connection is reused";
    ASSERT_TRUE(persistence::sqlite::exec((*lease)->handle(), "BEGIN"));
  }
  auto lease = (*db)->acquire_isolated();
  ASSERT_TRUE(lease);
  EXPECT_TRUE((*lease)->in_autocommit());
}

// Names are matched exactly, case included, and remove reports whether there was anything to
// remove.
TEST(LoadedDatabases, FindsInsertedAndForgetsRemoved) {
  TempDir dir;
  persistence::LoadedDatabases table;
  auto db = persistence::Database::open(dir.path() / "p.db");
  ASSERT_TRUE(db);
  table.insert("sqlite:p.db", *db);
  EXPECT_EQ(table.find("sqlite:p.db"), *db);
  EXPECT_EQ(table.find("sqlite:P.db"), nullptr);
  EXPECT_EQ(table.names(), std::vector<std::string>{"sqlite:p.db"});
  EXPECT_TRUE(table.remove("sqlite:p.db"));
  EXPECT_FALSE(table.remove("sqlite:p.db"));
  EXPECT_EQ(table.find("sqlite:p.db"), nullptr);
}

}  // namespace
