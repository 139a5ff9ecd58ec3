/*
 * Tests the SQL plugin through the PluginTest helpers, which send "plugin:sql|<command>" with a
 * JSON body and return the plugin's Response. They check the replies and also open the database
 * files directly with dbtest::RawDb, beside the plugin's own connections. Most tests first load
 * "sqlite:test.db", which has no migrations, or "sqlite:viewer.db", which has the library
 * migrations, because execute, select and close answer "not loaded" for any other name. Two
 * parameterized suites cover how values are bound and read back, and which statements are refused.
 * The rest cover batches, close, locked databases, refused migrations and concurrent first loads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "persistence/commands.hpp"
#include "sql/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Loading viewer.db runs the library migrations, so the test expects the WAL journal mode, nine
// successful rows in schema_migrations and one row in sync_state.
TEST_F(PluginTest, LoadCreatesTheMigratedLibraryInTheDataFolder) {
  auto r = call("load", {{"db", "sqlite:viewer.db"}});
  ASSERT_TRUE(r.ok) << error_of(r);
  // A successful load answers with the database name it was given.
  EXPECT_EQ(r.json, "sqlite:viewer.db");
  dbtest::RawDb db(dir.path() / "viewer.db");
  // RawDb opens the file apart from the plugin, so it sees only what the plugin has written to the
  // file.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM schema_migrations WHERE success = 1"), "9");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sync_state"), "1");
  // A second load of a loaded database answers at once and changes nothing.
  auto again = call("load", {{"db", "sqlite:viewer.db"}});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM schema_migrations"), "9");
}

TEST_F(PluginTest, ExecuteAndSelectReplyAsTheBridgeExpects) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER, data BLOB)").ok);
  // execute answers [rowsAffected, lastInsertId]. Here one row is inserted and gets rowid 1, and
  // true is bound as an integer.
  auto inserted = exec("INSERT INTO t (name, score, flag) VALUES (?, ?, ?)", {"a", 1.5, true});
  ASSERT_TRUE(inserted.ok) << error_of(inserted);
  EXPECT_EQ(inserted.json, ojson::array({1, 1}));
  // Numbered placeholders such as $1 and ?1 are accepted, unlike the named ones refused further
  // down.
  ASSERT_TRUE(exec("INSERT INTO t (name, score, flag) VALUES ($1, $2, $3)", {"b", 2, false}).ok);
  auto updated = exec("UPDATE t SET flag = 7 WHERE id >= ?1", {1});
  // Both rows are updated, and the second element stays 2, the rowid of the last insert, because
  // an UPDATE does not change SQLite's last insert id.
  EXPECT_EQ(updated.json, ojson::array({2, 2}));
  // A statement that changes nothing reports no rows, not the count of the last update.
  EXPECT_EQ(exec("SELECT * FROM t").json[0], 0);
  EXPECT_EQ(exec("CREATE INDEX i ON t (name)").json[0], 0);

  auto rows = select("SELECT name, id, score, flag, data FROM t WHERE id = ?", {2});
  ASSERT_TRUE(rows.ok) << error_of(rows);
  // The dump is compared as text, so the keys must come back in the query's column order. The REAL
  // column turned the bound 2 into 2.0, and the empty blob reads back as null.
  EXPECT_EQ(rows.json.dump(), R"([{"name":"b","id":2,"score":2.0,"flag":7,"data":null}])");
  // No matching rows gives an empty array, not null.
  EXPECT_EQ(select("SELECT id FROM t WHERE id > 99").json, ojson::array());
}

// One binding case: the JSON value to bind, the typeof() SQLite must report for it, and what
// select must read back.
struct RoundTrip {
  const char* name;
  json value;
  const char* stored_type;
  ojson read_back;
};

// gtest builds a fresh fixture for each case, so each case gets its own temporary directory and
// plugin.
class ValueRoundTrip : public PluginTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ValueRoundTrip, BindsByTypeAndReadsBack) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (x)").ok);
  auto r = exec("INSERT INTO v VALUES (?)", json::array({GetParam().value}));
  ASSERT_TRUE(r.ok) << error_of(r);
  expect_stored_value(GetParam().stored_type, GetParam().read_back);
}

// 9007199254740993 is 2^53 + 1, so it only reads back unchanged if it never passes through a
// double. 9223372036854775807 is the largest unsigned value that still fits a signed 64-bit
// integer. Objects and arrays are stored as compact JSON text. The lambda turns each case's name
// into its test name.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueRoundTrip,
    ::testing::Values(RoundTrip{"Null", nullptr, "null", nullptr}, RoundTrip{"True", true, "integer", 1},
                      RoundTrip{"False", false, "integer", 0},
                      RoundTrip{"LargeInteger", 9007199254740993LL, "integer", 9007199254740993LL},
                      RoundTrip{"Negative", -42, "integer", -42},
                      RoundTrip{"LargestUnsignedThatFits", 9223372036854775807ULL, "integer", 9223372036854775807LL},
                      RoundTrip{"Real", 0.25, "real", 0.25}, RoundTrip{"Text", "line\nnext", "text", "line\nnext"},
                      RoundTrip{"Unicode", "\xC3\xA9\xF0\x9F\x98\x80", "text", "\xC3\xA9\xF0\x9F\x98\x80"},
                      RoundTrip{"ObjectAsJsonText", json{{"k", 1}}, "text", "{\"k\":1}"},
                      RoundTrip{"ListAsJsonText", json::array({1, "a"}), "text", "[1,\"a\"]"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Blobs read back as arrays of byte values. Text that is not valid UTF-8 reads back with the bad
// byte 0xff replaced by U+FFFD (EF BF BD).
TEST_F(PluginTest, BlobsAndInvalidTextReadBackAsJson) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE b (x)").ok);
  ASSERT_TRUE(exec("INSERT INTO b VALUES (x'00ff10'), (CAST(x'41ff42' AS TEXT))").ok);
  auto rows = select("SELECT x FROM b ORDER BY rowid");
  ASSERT_TRUE(rows.ok);
  EXPECT_EQ(rows.json[0]["x"], ojson::array({0, 255, 16}));
  EXPECT_EQ(rows.json[1]["x"],
            "A\xEF\xBF\xBD"
            "B");
  // nlohmann's dump throws on invalid UTF-8 by default, so a dump that does not throw shows the
  // text was repaired before the reply was built.
  EXPECT_NO_THROW((void)rows.json.dump());
}

// A refused statement: the query, its values and a part of the error text it must produce.
struct BadCall {
  const char* name;
  const char* query;
  json values;
  const char* error;
};

class RefusedStatement : public PluginTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(RefusedStatement, IsRejectedWithAClearErrorAndChangesNothing) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a, b)").ok);
  auto r = exec(GetParam().query, GetParam().values);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(error_of(r).find(GetParam().error), std::string::npos) << error_of(r);
  // Table t must still be empty after the refusal, so no part of a refused statement may have been
  // written.
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM t").json[0]["n"], 0);
}

// Each case passes only if its error contains the given text. Two placeholders with one value give
// "takes 2 values but 1 were given". The value 2^64 - 1 does not fit a signed integer, and the
// error counts it as value 1. A query holding only a comment and a semicolon has no statement.
// Syntax errors and missing tables carry SQLite's code 1 in the "error returned from database"
// form.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedStatement,
    ::testing::Values(
        BadCall{"TooFewValues", "INSERT INTO t VALUES (?, ?)", {1}, "the statement takes 2 values but 1 were given"},
        BadCall{"TooManyValues", "INSERT INTO t VALUES (?, ?)", {1, 2, 3}, "takes 2 values but 3 were given"},
        BadCall{"NamedParameter", "INSERT INTO t VALUES (:a, :b)", {1, 2}, "named parameter :a is not supported"},
        BadCall{"UnsignedTooLarge",
                "INSERT INTO t VALUES (?, 1)",
                {18446744073709551615ULL},
                "value 1 does not fit a signed 64-bit integer"},
        BadCall{"TwoStatements", "INSERT INTO t VALUES (1, 2); INSERT INTO t VALUES (3, 4)", json::array(),
                "a query may hold one SQL statement only"},
        BadCall{"Empty", "  -- nothing\n ; ", json::array(), "the query holds no SQL statement"},
        BadCall{"SyntaxError", "INSERT INTO t VALUES (", json::array(),
                "error returned from database: (code: 1) incomplete input"},
        BadCall{"MissingTable", "INSERT INTO nowhere VALUES (1)", json::array(),
                "error returned from database: (code: 1) no such table: nowhere"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Comments and semicolons before or after a single statement do not count as a second statement.
TEST_F(PluginTest, TrailingCommentsAndSemicolonsAreOneStatement) {
  load();
  EXPECT_TRUE(exec("CREATE TABLE t (a); -- done\n /* end */ ;").ok);
  EXPECT_TRUE(exec("; INSERT INTO t VALUES (1)").ok);
  EXPECT_EQ(select("SELECT a FROM t").json.size(), 1u);
}

TEST_F(PluginTest, ArgumentErrorsNameTheKey) {
  EXPECT_EQ(error_of(call("load", json::object())), "invalid args `db` for command `load`: missing required key db");
  EXPECT_EQ(error_of(call("execute", {{"db", "sqlite:test.db"}, {"query", 5}})),
            "invalid args `query` for command `execute`: invalid type: expected a string");
  EXPECT_EQ(error_of(call("select", {{"db", "sqlite:test.db"}, {"query", "SELECT 1"}, {"values", "x"}})),
            "invalid args `values` for command `select`: invalid type: expected a sequence");
  EXPECT_EQ(error_of(call("execute", {{"db", "sqlite:test.db"}, {"query", "SELECT 1"}})),
            "database sqlite:test.db not loaded");
  EXPECT_EQ(error_of(plugin.handle("plugin:sql|drop", json::object())), "command plugin:sql|drop not found");
}

// A second connection takes the write lock with BEGIN IMMEDIATE, and RawDb's exec returns an empty
// string on success. The plugin's insert waits out its busy timeout and then fails with SQLite's
// code 5.
TEST_F(PluginTest, SqliteErrorTextPassesThroughForBusyDatabases) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  dbtest::RawDb other(dir.path() / "test.db");
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"), "");
  // Waits out the busy timeout, then answers with SQLite's own words, which the page matches.
  auto r = exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(error_of(r), "error returned from database: (code: 5) database is locked");
  // The rollback frees the lock, so the next write through the plugin succeeds.
  other.exec("ROLLBACK");
  EXPECT_TRUE(exec("INSERT INTO t VALUES (3)").ok);
}

// Closing one database leaves the others usable, and closing the same database twice is refused. A
// close with no db closes every database, so names() ends up empty.
TEST_F(PluginTest, CloseForgetsTheDatabase) {
  load();
  load("sqlite:other.db");
  EXPECT_EQ(call("close", {{"db", "sqlite:test.db"}}).json, true);
  EXPECT_EQ(error_of(exec("SELECT 1")), "database sqlite:test.db not loaded");
  EXPECT_EQ(error_of(call("close", {{"db", "sqlite:test.db"}})), "database sqlite:test.db not loaded");
  EXPECT_TRUE(select("SELECT 1", json::array(), "sqlite:other.db").ok);
  EXPECT_EQ(call("close", json::object()).json, true);
  EXPECT_TRUE(databases->names().empty());
}

// Migrations are checked on every load until one succeeds: a refused database stays refused, and
// is never used half-migrated by a later call.
TEST_F(PluginTest, RefusedDatabaseIsRecheckedOnEveryLoad) {
  auto file = dir.path() / "viewer.db";
  ASSERT_EQ(dbtest::make_library_db(file, 4), "");
  // This adds a row that marks an unknown migration 10 as applied, which the loader must refuse.
  ASSERT_EQ(dbtest::RawDb(file).exec("INSERT INTO schema_migrations VALUES (10, 'later', 0, 1, 'x', 0)"), "");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = call("load", {{"db", "sqlite:viewer.db"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(error_of(r).find("migration 10 is recorded as applied but is unknown"), std::string::npos);
    // A refused load leaves the database unregistered, so later calls answer "not loaded".
    EXPECT_EQ(error_of(select("SELECT 1", json::array(), "sqlite:viewer.db")), "database sqlite:viewer.db not loaded");
  }
  // The sync_outbox table is still missing, which shows the pending migrations were not applied
  // while the database was refused.
  EXPECT_EQ(dbtest::RawDb(file).one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_outbox'"), "0");
  // Once the database is acceptable again, the next load applies what is pending.
  ASSERT_EQ(dbtest::RawDb(file).exec("DELETE FROM schema_migrations WHERE version = 10"), "");
  ASSERT_TRUE(call("load", {{"db", "sqlite:viewer.db"}}).ok);
  // Once the unknown row is gone, one load brings the database to nine migration rows, the same as
  // a fresh library database.
  EXPECT_EQ(dbtest::RawDb(file).one("SELECT COUNT(*) FROM schema_migrations"), "9");
}

TEST_F(PluginTest, ConcurrentFirstLoadsMigrateOnce) {
  // Migrations that cannot run twice, the first one slow enough that every load overlaps it:
  // side-by-side loads would all read an empty record and then fail on the existing table.
  std::vector<persistence::Migration> once{
      {1, "t",
       "CREATE TABLE t (a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
       "INSERT INTO t SELECT i FROM n;"},
      {2, "col", "ALTER TABLE t ADD COLUMN b;"}};
  // This plugin shares the fixture's LoadedDatabases and registers only "sqlite:race.db".
  sql::SqlPlugin p(dir.path(), databases, {{"sqlite:race.db", once}});
  std::vector<std::thread> threads;
  std::vector<Response> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Eight threads load the same name at once. All must succeed, only two migration rows may
    // exist, and column b is added once, so the first loads cannot run their migrations side by
    // side.
    threads.emplace_back([&, i] { replies[i] = p.load({{"db", "sqlite:race.db"}}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_TRUE(r.ok) << error_of(r);
  dbtest::RawDb db(dir.path() / "race.db");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM schema_migrations"), "2");
  EXPECT_EQ(db.columns("t"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PluginTest, BatchIsAllOrNothing) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a UNIQUE)").ok);
  ASSERT_TRUE(exec("INSERT INTO t VALUES ('page')").ok);
  auto ok =
      call("execute_batch", {{"db", "sqlite:test.db"},
                             {"statements", json::array({{{"query", "INSERT INTO t VALUES (?)"}, {"values", {1}}},
                                                         {{"query", "DELETE FROM t WHERE a = ?"}, {"values", {1}}},
                                                         {{"query", "INSERT INTO t VALUES (2)"}}})}});
  ASSERT_TRUE(ok.ok) << error_of(ok);
  // Each statement answers with an object rather than an array. The 'page' row holds rowid 1, so
  // inserting 1 gets rowid 2. The DELETE keeps the last insert id at 2, and inserting 2 reuses
  // rowid 2 because the highest rowid is 1 again.
  EXPECT_EQ(
      ok.json.dump(),
      R"([{"rowsAffected":1,"lastInsertId":2},{"rowsAffected":1,"lastInsertId":2},{"rowsAffected":1,"lastInsertId":2}])");

  auto failed =
      call("execute_batch", {{"db", "sqlite:test.db"},
                             {"statements", json::array({{{"query", "DELETE FROM t"}},
                                                         {{"query", "INSERT INTO t VALUES (?)"}, {"values", {5}}},
                                                         {{"query", "INSERT INTO t VALUES (5)"}}})}});
  ASSERT_FALSE(failed.ok);
  // Statements are counted from 1. The third one repeats the value 5 and breaks the UNIQUE
  // constraint, so the DELETE and the first insert are undone too.
  EXPECT_EQ(error_of(failed),
            "statement 3 of the batch failed: error returned from database: (code: 19) UNIQUE constraint failed: t.a");
  // Nothing of the failed batch stays, and the page's own row was never part of it.
  EXPECT_EQ(select("SELECT a FROM t ORDER BY a").json.dump(), R"([{"a":2},{"a":"page"}])");
}

TEST_F(PluginTest, BatchCannotEndItsOwnTransaction) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  // Each transaction control statement is refused as statement 2 with "not authorized", and the
  // insert before it is undone, so t stays empty.
  for (const char* control : {"COMMIT", "ROLLBACK", "BEGIN", "SAVEPOINT s", "RELEASE s"}) {
    auto r = call("execute_batch", {{"db", "sqlite:test.db"},
                                    {"statements", json::array({{{"query", "INSERT INTO t VALUES (1)"}},
                                                                {{"query", control}},
                                                                {{"query", "INSERT INTO t VALUES (2)"}}})}});
    ASSERT_FALSE(r.ok) << control;
    EXPECT_NE(error_of(r).find("statement 2 of the batch failed"), std::string::npos) << error_of(r);
    EXPECT_NE(error_of(r).find("not authorized"), std::string::npos) << error_of(r);
  }
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM t").json[0]["n"], 0);
  // The batch connection is clean afterwards.
  auto again = call("execute_batch",
                    {{"db", "sqlite:test.db"}, {"statements", json::array({{{"query", "INSERT INTO t VALUES (3)"}}})}});
  EXPECT_TRUE(again.ok) << error_of(again);
  // An empty batch answers with an empty array, and an entry that is not an object is refused.
  EXPECT_EQ(call("execute_batch", {{"db", "sqlite:test.db"}, {"statements", json::array()}}).json, ojson::array());
  EXPECT_FALSE(call("execute_batch", {{"db", "sqlite:test.db"}, {"statements", json::array({"x"})}}).ok);
}

// apply_desktop_migration works only on a database registered in the shared LoadedDatabases.
// Before the page loads viewer.db it fails with "not loaded". After the load, its row is visible
// to select through the same name.
TEST_F(PluginTest, ImportCommandRunsOnTheDatabaseThePageLoaded) {
  json batch{{"studyNotes", json::array({{{"studyUid", "1.2"}, {"description", "d"}, {"updatedAt", 1}}})},
             {"seriesNotes", json::array()},
             {"comments", json::array()},
             {"reports", json::array()},
             {"appConfig", json::array()}};
  auto parsed = persistence::parse_desktop_migration_batch(batch);
  ASSERT_TRUE(parsed);
  auto before = persistence::apply_desktop_migration("sqlite:viewer.db", *parsed, databases.get());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "Database is not loaded: sqlite:viewer.db");
  ASSERT_TRUE(call("load", {{"db", "sqlite:viewer.db"}}).ok);
  auto applied = persistence::apply_desktop_migration("sqlite:viewer.db", *parsed, databases.get());
  ASSERT_TRUE(applied) << applied.error().message;
  auto rows = select("SELECT description FROM study_notes WHERE study_uid = ?", {"1.2"}, "sqlite:viewer.db");
  EXPECT_EQ(rows.json.dump(), R"([{"description":"d"}])");
}

}  // namespace
