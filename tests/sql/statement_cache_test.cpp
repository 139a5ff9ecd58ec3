#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "shell/sql/statement.hpp"
#include "sql/plugin_fixture.hpp"

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A statement that exists on a connection: its text and how often it was run to its end.
struct Prepared {
  std::string sql;
  int runs;
  bool operator==(const Prepared&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Prepared& p) { return out << "{" << p.sql << ", " << p.runs << "}"; }

// Every statement prepared on `db` and not finalized, oldest first.
std::vector<Prepared> prepared_on(sqlite3* db) {
  std::vector<Prepared> out;
  for (auto* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    out.push_back({sqlite3_sql(s), sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0)});
  }
  // SQLite lists the newest first.
  return {out.rbegin(), out.rend()};
}

struct ScratchTest : ::testing::Test {
  std::unique_ptr<persistence::Connection> connection = [] {
    auto c = persistence::Connection::open_scratch();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }();

  Result<sql::StatementResult> run(const std::string& query, const json& values = json::array()) {
    return sql::run_statement(*connection, query, values, true);
  }
};

TEST_F(ScratchTest, ATextRunAgainIsRunOnTheStatementPreparedForItFirst) {
  ASSERT_TRUE(run("CREATE TABLE t (a)"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run("INSERT INTO t VALUES (?)", {i}));
  auto rows = run("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.dump(), R"([{"a":0},{"a":1},{"a":2}])");
  EXPECT_EQ(prepared_on(connection->handle()),
            (std::vector<Prepared>{
                {"CREATE TABLE t (a)", 1}, {"INSERT INTO t VALUES (?)", 3}, {"SELECT a FROM t ORDER BY a", 1}}));
}

TEST_F(ScratchTest, TheStatementsKeptAreBoundedAndTheOneUsedLongestAgoGoesFirst) {
  constexpr std::size_t kept = persistence::Connection::kMaxKeptStatements;
  const auto text = [](std::size_t i) { return "SELECT " + std::to_string(i) + " AS n"; };
  for (std::size_t i = 0; i < kept; ++i) ASSERT_TRUE(run(text(i)));
  // Text 0 is used again, so text 1 is the one used longest ago when text `kept` comes.
  ASSERT_TRUE(run(text(0)));
  ASSERT_TRUE(run(text(kept)));
  std::vector<Prepared> expected;
  for (std::size_t i = 2; i < kept; ++i) expected.push_back({text(i), 1});
  expected.push_back({text(0), 2});
  expected.push_back({text(kept), 1});
  auto now = prepared_on(connection->handle());
  std::sort(now.begin(), now.end(), [](const auto& a, const auto& b) { return a.sql < b.sql; });
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.sql < b.sql; });
  EXPECT_EQ(now, expected);
  // A text let go is prepared again and runs as before.
  auto again = run(text(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows.dump(), R"([{"n":1}])");
}

// A statement that failed is let go, whatever the failure; the text runs again afterwards as new.
TEST_F(ScratchTest, AStatementThatFailedIsNotKept) {
  ASSERT_TRUE(run("CREATE TABLE t (a UNIQUE)"));
  ASSERT_TRUE(run("INSERT INTO t VALUES (?)", {1}));
  struct Case {
    const char* name;
    std::string query;
    json values;
    std::string error;
  };
  const Case cases[] = {
      {"Constraint",
       "INSERT INTO t VALUES (?)",
       {1},
       "error returned from database: (code: 19) UNIQUE constraint failed: t.a"},
      {"ValueCount", "INSERT INTO t VALUES (?)", {1, 2}, "the statement takes 1 values but 2 were given"},
      {"BeyondSigned64", "INSERT INTO t VALUES (?)", json::array({json(9223372036854775808ULL)}),
       "value 1 does not fit a signed 64-bit integer"},
      {"InStep", "SELECT abs(?) AS x", json::array({json(-9223372036854775807LL - 1)}),
       "error returned from database: (code: 1) integer overflow"},
  };
  for (const auto& c : cases) {
    auto r = run(c.query, c.values);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    for (const auto& p : prepared_on(connection->handle())) EXPECT_NE(p.sql, c.query) << c.name;
  }
  ASSERT_TRUE(run("INSERT INTO t VALUES (?)", {2}));
  auto abs = run("SELECT abs(?) AS x", {-3});
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->rows.dump(), R"([{"x":3}])");
  EXPECT_EQ(run("SELECT a FROM t ORDER BY a")->rows.dump(), R"([{"a":1},{"a":2}])");
}

// A kept statement is handed to one caller at a time: taking it takes it out. It is kept for page
// statements only, under which it was prepared.
TEST_F(ScratchTest, AKeptStatementIsTakenOutWhileItIsUsed) {
  ASSERT_TRUE(run("SELECT 1 AS one"));
  EXPECT_EQ(connection->take_statement("SELECT 1 AS one"), nullptr) << "not a page statement";
  persistence::sqlite::StmtPtr taken;
  {
    persistence::Connection::PageStatement page(*connection, std::chrono::seconds(10));
    taken = connection->take_statement("SELECT 1 AS one");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(connection->take_statement("SELECT 1 AS one"), nullptr);
  }
  // A run meanwhile prepares a statement of its own.
  ASSERT_TRUE(run("SELECT 1 AS one"));
  EXPECT_EQ(prepared_on(connection->handle()).size(), 2u);
  persistence::Connection::PageStatement page(*connection, std::chrono::seconds(10));
  auto other = connection->take_statement("SELECT 1 AS one");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other.get(), taken.get());
}

// What a text may do is decided when it is prepared, by the authorizer's settings of that moment:
// a statement prepared while transaction control was allowed is not run once it is refused.
TEST_F(ScratchTest, AKeptStatementIsOnlyRunUnderTheSettingsItWasPreparedWith) {
  ASSERT_TRUE(run("SAVEPOINT s"));
  ASSERT_TRUE(run("RELEASE s"));
  connection->refuse_transaction_control(true);
  for (const char* control : {"SAVEPOINT s", "RELEASE s"}) {
    auto r = run(control);
    ASSERT_FALSE(r) << control;
    EXPECT_EQ(r.error(), "error returned from database: (code: 23) not authorized") << control;
  }
  connection->refuse_transaction_control(false);
  EXPECT_TRUE(run("SAVEPOINT s"));
  EXPECT_TRUE(run("RELEASE s"));
  EXPECT_TRUE(connection->in_autocommit());
}

// A kept statement keeps none of the values of its last run: a packed text bound where it lay in
// a body that is gone once the call has answered.
TEST_F(ScratchTest, AKeptStatementHoldsNoneOfItsValues) {
  ASSERT_TRUE(run("CREATE TABLE t (a, b)"));
  const std::vector<sql::PackedValue> values = {sql::PackedValue::of_text("first value"),
                                                sql::PackedValue::of_number(7)};
  ASSERT_TRUE(sql::run_statement(*connection, "INSERT INTO t VALUES (?, ?)", values, false));
  ASSERT_TRUE(run("INSERT INTO t VALUES (?, ?)", {"second value", 8}));
  int seen = 0;
  for (auto* s = sqlite3_next_stmt(connection->handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection->handle(), s)) {
    if (std::string(sqlite3_sql(s)) != "INSERT INTO t VALUES (?, ?)") continue;
    ++seen;
    char* expanded = sqlite3_expanded_sql(s);
    ASSERT_NE(expanded, nullptr);
    EXPECT_STREQ(expanded, "INSERT INTO t VALUES (NULL, NULL)");
    sqlite3_free(expanded);
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(run("SELECT a, b FROM t ORDER BY rowid")->rows.dump(),
            R"([{"a":"first value","b":7},{"a":"second value","b":8}])");
}

// The page's batches repeat their statements: each batch connection keeps them between calls, and
// the page connection its own.
TEST_F(PluginTest, RepeatedBatchesRunOnTheStatementsTheirConnectionKept) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a, b)").ok);
  const std::string insert = "INSERT INTO t VALUES (?, ?), (?, ?)";
  const auto statement = [&](int n) { return json{{"query", insert}, {"values", {n, "x", n + 1, "y"}}}; };
  for (int call_no = 0; call_no < 3; ++call_no) {
    auto r = call(
        "execute_batch",
        {{"db", "sqlite:test.db"},
         {"statements",
          json::array(
              {statement(1), statement(3), statement(5), {{"query", "DELETE FROM t WHERE a > ?"}, {"values", {4}}}})}});
    ASSERT_TRUE(r.ok) << error_of(r);
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(select("SELECT count(*) AS n FROM t").ok);
  auto database = databases->find("sqlite:test.db");
  ASSERT_NE(database, nullptr);
  {
    // The batches ran one after the other, so on one connection, which is the idle one now.
    auto lease = database->acquire_isolated();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(prepared_on((*lease)->handle()), (std::vector<Prepared>{{insert, 9}, {"DELETE FROM t WHERE a > ?", 3}}));
  }
  database->with_page_connection([&](persistence::Connection& c) {
    EXPECT_EQ(prepared_on(c.handle()),
              (std::vector<Prepared>{{"CREATE TABLE t (a, b)", 1}, {"SELECT count(*) AS n FROM t", 2}}));
  });
  EXPECT_EQ(select("SELECT a, b FROM t ORDER BY rowid").json.dump(),
            R"([{"a":1,"b":"x"},{"a":2,"b":"y"},{"a":3,"b":"x"},{"a":4,"b":"y"},)"
            R"({"a":1,"b":"x"},{"a":2,"b":"y"},{"a":3,"b":"x"},{"a":4,"b":"y"},)"
            R"({"a":1,"b":"x"},{"a":2,"b":"y"},{"a":3,"b":"x"},{"a":4,"b":"y"}])");
}

// A kept statement follows the schema as it is when it runs, changed by another connection (a
// migration) or by its own: its reply is that of a statement prepared anew.
TEST_F(PluginTest, AKeptStatementRepliesAsOnePreparedAnewAfterTheSchemaChanged) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  ASSERT_TRUE(exec("INSERT INTO t VALUES (1)").ok);
  const std::string all = "SELECT * FROM t";
  EXPECT_EQ(select(all).json.dump(), R"([{"a":1}])");
  ASSERT_EQ(dbtest::RawDb(dir.path() / "test.db").exec("ALTER TABLE t ADD COLUMN b DEFAULT 'new'"), "");
  EXPECT_EQ(select(all).json.dump(), R"([{"a":1,"b":"new"}])");
  ASSERT_EQ(dbtest::RawDb(dir.path() / "test.db").exec("DROP TABLE t"), "");
  auto gone = select(all);
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(error_of(gone), "error returned from database: (code: 1) no such table: t");
  EXPECT_EQ(error_of(select("SELECT * FROM t ")), error_of(gone)) << "as a text never prepared before";

  // The connection's own change, to a temporary table of the page's.
  ASSERT_TRUE(exec("CREATE TEMP TABLE own (a)").ok);
  ASSERT_TRUE(exec("INSERT INTO own VALUES (2)").ok);
  const std::string own = "SELECT * FROM own";
  EXPECT_EQ(select(own).json.dump(), R"([{"a":2}])");
  ASSERT_TRUE(exec("ALTER TABLE own RENAME COLUMN a TO c").ok);
  EXPECT_EQ(select(own).json.dump(), R"([{"c":2}])");
}

}  // namespace
