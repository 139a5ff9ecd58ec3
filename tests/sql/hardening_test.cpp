#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>

#include "sql/plugin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class RefusedName : public PluginTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedName, NeverOpensAFile) {
  auto r = call("load", {{"db", GetParam()}});
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.json.is_string());
  EXPECT_TRUE(tree(dir.path()).empty()) << GetParam();
  EXPECT_TRUE(databases->names().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedName,
                         ::testing::Values("sqlite:", "viewer.db", "postgres://x/viewer.db", "sqlite:../viewer.db",
                                           "sqlite:/tmp/viewer.db", "sqlite:sub/viewer.db", "sqlite:..",
                                           "sqlite:.hidden.db", "sqlite::memory:", "sqlite:file:x.db?mode=rwc",
                                           "sqlite:viewer.db-wal", "sqlite:viewer.db.meta", "sqlite:viewer",
                                           "sqlite:VIEWER.DB", "sqlite:Viewer.db", "sqlite:v\\x.db", "sqlite:v x.db"));

TEST_F(PluginTest, AcceptedNamesResolveInTheDataFolder) {
  for (const char* name : {"viewer.db", "usage-stats_2.sqlite", "a.b.sqlite3"}) {
    auto file = plugin.resolve(std::string("sqlite:") + name);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, dir.path() / name);
  }
}

// Page SQL must not reach any file but the loaded database.
struct Escape {
  const char* name;
  const char* query;
};

class ContainedStatement : public PluginTest, public ::testing::WithParamInterface<Escape> {};

// A relative file name in page SQL resolves against the process's working folder, so the test
// works from a folder of its own and checks that too.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& p) : previous_(fs::current_path()) { fs::current_path(p); }
  ~WorkingFolder() { fs::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
};

TEST_P(ContainedStatement, IsRefusedAndCreatesNoFile) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  TempDir cwd;
  fs::create_directory(cwd.path() / "inner");
  auto before = tree(dir.path());
  {
    WorkingFolder in(cwd.path() / "inner");
    auto r = exec(GetParam().query);
    EXPECT_FALSE(r.ok) << GetParam().query;
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(tree(cwd.path()), std::vector<std::string>{"inner"});
  EXPECT_TRUE(exec("INSERT INTO t VALUES (1)").ok) << "the connection still works";
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ContainedStatement,
    ::testing::Values(
        Escape{"Attach", "ATTACH DATABASE 'escaped.db' AS e"},
        Escape{"AttachOutside", "ATTACH DATABASE '../escaped.db' AS e"},
        Escape{"AttachUri", "ATTACH DATABASE 'file:escaped.db?mode=rwc' AS e"},
        Escape{"AttachMemory", "ATTACH DATABASE ':memory:' AS e"},
        // A file name that is not a plain literal reaches the authorizer as no name.
        Escape{"AttachComputedName", "ATTACH DATABASE 'escaped' || '.db' AS e"},
        Escape{"AttachComputedOutside", "ATTACH DATABASE '../escaped' || '.db' AS e"},
        Escape{"AttachNameFromFunction", "ATTACH DATABASE lower('ESCAPED.DB') AS e"},
        Escape{"VacuumIntoComputedName", "VACUUM INTO 'copy' || '.db'"}, Escape{"Detach", "DETACH DATABASE main"},
        Escape{"VacuumInto", "VACUUM INTO 'copy.db'"}, Escape{"VacuumIntoOutside", "VACUUM INTO '../escaped.db'"},
        Escape{"LoadExtension", "SELECT load_extension('libsomething')"},
        Escape{"TempDirectory", "PRAGMA temp_store_directory = '/tmp'"},
        Escape{"WritableSchema", "UPDATE sqlite_master SET sql = 'x' WHERE name = 't'"},
        Escape{"Fts3TokenizerRead", "SELECT fts3_tokenizer('simple')"},
        Escape{"Fts3TokenizerForge", "SELECT fts3_tokenizer('evil', x'4141414141414141')"},
        Escape{"Fts3Table", "CREATE VIRTUAL TABLE v USING fts3(body)"},
        Escape{"Fts3TableWithTokenizer", "CREATE VIRTUAL TABLE v USING fts3(body, tokenize=simple)"},
        Escape{"Fts5Table", "CREATE VIRTUAL TABLE v USING fts5(body)"},
        Escape{"RtreeTable", "CREATE VIRTUAL TABLE v USING rtree(id, a, b)"},
        Escape{"JsonEach", "SELECT * FROM json_each('[1, 2]')"}, Escape{"Dbstat", "SELECT * FROM dbstat"},
        Escape{"PragmaFunction", "SELECT * FROM pragma_compile_options"},
        Escape{"CompileOptions", "SELECT sqlite_compileoption_get(0)"},
        Escape{"JournalModeMemory", "PRAGMA journal_mode = MEMORY"},
        Escape{"JournalModeOff", "PRAGMA main.journal_mode = OFF"},
        Escape{"SynchronousOff", "PRAGMA synchronous = OFF"}, Escape{"WritableSchemaOn", "PRAGMA writable_schema = ON"},
        Escape{"SchemaVersion", "PRAGMA schema_version = 1"}, Escape{"UserVersionSet", "PRAGMA user_version = 3"},
        Escape{"ForeignKeysOff", "PRAGMA foreign_keys = OFF"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(PluginTest, RefusedPragmasLeaveTheJournalAndSettingsAsTheyWere) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  for (const char* q : {"PRAGMA journal_mode = MEMORY", "PRAGMA journal_mode = DELETE", "PRAGMA synchronous = 0",
                        "PRAGMA user_version = 9"}) {
    auto r = exec(q);
    ASSERT_FALSE(r.ok) << q;
    EXPECT_NE(error_of(r).find("not authorized"), std::string::npos) << error_of(r);
  }
  dbtest::RawDb raw(dir.path() / "test.db");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "0");
  // The reads the page may make still answer.
  auto info = select("PRAGMA table_info(t)");
  ASSERT_TRUE(info.ok) << error_of(info);
  EXPECT_EQ(info.json.at(0).at("name"), "a");
  auto uses =
      select("SELECT lower(hex(randomblob(4))) AS id, coalesce(NULL, substr('abc', 2)) AS s, count(*) AS n FROM t");
  ASSERT_TRUE(uses.ok) << error_of(uses);
  EXPECT_EQ(uses.json.at(0).at("id").get<std::string>().size(), 8u);
  EXPECT_EQ(uses.json.at(0).at("s"), "bc");
}

TEST_F(PluginTest, LargeRepliesAndValuesAreRefusedWithAClearError) {
  load();
  auto blob = select("SELECT randomblob(20000000) AS b");
  ASSERT_FALSE(blob.ok);
  EXPECT_EQ(
      error_of(blob),
      "the reply to this query is larger than the 64 MiB a select may return; select fewer rows or smaller values");
  // Many small rows add up the same way.
  auto rows = select(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT i, printf('%.700c', 'x') AS pad FROM n");
  ASSERT_FALSE(rows.ok);
  EXPECT_NE(error_of(rows).find("larger than the 64 MiB"), std::string::npos) << error_of(rows);
  // A single value beyond SQLite's length bound is never made at all.
  auto huge = select("SELECT length(randomblob(200000000)) AS n");
  ASSERT_FALSE(huge.ok);
  EXPECT_NE(error_of(huge).find("string or blob too big"), std::string::npos) << error_of(huge);
  // Below the bound a reply still comes whole.
  auto fine = select("SELECT length(randomblob(1000000)) AS n, randomblob(1000) AS b");
  ASSERT_TRUE(fine.ok) << error_of(fine);
  EXPECT_EQ(fine.json.at(0).at("n"), 1000000);
  EXPECT_EQ(fine.json.at(0).at("b").size(), 1000u);
}

TEST_F(PluginTest, DefensiveModeKeepsTheSchemaReadOnly) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  exec("PRAGMA writable_schema = ON");
  EXPECT_FALSE(exec("UPDATE sqlite_master SET sql = 'CREATE TABLE t (b)' WHERE name = 't'").ok);
  EXPECT_EQ(dbtest::RawDb(dir.path() / "test.db").columns("t"), std::vector<std::string>{"a"});
}

TEST_F(PluginTest, PlainVacuumStillWorks) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  auto r = exec("VACUUM");
  EXPECT_TRUE(r.ok) << error_of(r);
}

TEST_F(PluginTest, ARunawayStatementIsStoppedAndTheConnectionServesTheNext) {
  // A recursive query without end held the page's connection for good; it is now stopped at the
  // time limit, whatever road it came by, and changes nothing.
  plugin.set_statement_time_limit(std::chrono::milliseconds(500));
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  ASSERT_TRUE(exec("INSERT INTO t VALUES (1)").ok);
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  const std::string stopped =
      "the statement was stopped after running for 500 ms, the longest a statement of the page may run";
  auto batch = [&](const std::string& query) {
    return call("execute_batch",
                {{"db", "sqlite:test.db"},
                 {"statements", json::array({{{"query", "INSERT INTO t VALUES (2)"}}, {{"query", query}}})}});
  };
  struct Case {
    const char* name;
    std::function<Response()> run;
    std::string error;
  };
  const Case cases[] = {
      {"select", [&] { return select(endless + "SELECT count(*) AS n FROM n"); }, stopped},
      {"execute", [&] { return exec("INSERT INTO t " + endless + "SELECT i FROM n"); }, stopped},
      {"batch", [&] { return batch("INSERT INTO t " + endless + "SELECT i FROM n"); },
       "statement 2 of the batch failed: the batch was stopped after running for 500 ms, the longest a call of the "
       "page may run"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    auto after = select("SELECT count(*) AS n, max(a) AS top FROM t");
    ASSERT_TRUE(after.ok) << c.name << ": " << error_of(after);
    EXPECT_EQ(after.json.at(0).at("n"), 1) << c.name << ": the stopped statement left rows behind";
    EXPECT_EQ(after.json.at(0).at("top"), 1) << c.name;
  }
  // A bounded recursive query, and statements after the stopped ones, run as before.
  auto bounded = select(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "SELECT sum(i) AS s FROM n");
  ASSERT_TRUE(bounded.ok) << error_of(bounded);
  EXPECT_EQ(bounded.json.at(0).at("s"), 500500);
  EXPECT_TRUE(batch("SELECT 1").ok);
}

// A clock that moves one millisecond each time it is read: a statement's time is then a count of
// the reads its steps make (one per thousand virtual-machine steps, and two around each step), the
// same on every machine whatever its load.
std::atomic<std::int64_t> stepping_clock_reads{0};
std::chrono::steady_clock::time_point stepping_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(stepping_clock_reads.fetch_add(1)));
}

TEST_F(PluginTest, ABatchIsHeldToTheTimeLimitAsAWhole) {
  // Statements that each stay below the limit held the batch's connection and write lock for as
  // many times the limit as there were statements; the batch is now stopped once they have run
  // for the limit together, and the connection serves the next call.
  constexpr auto limit = std::chrono::milliseconds(400);
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  plugin.set_statement_clock(&stepping_clock);
  plugin.set_statement_time_limit(limit);
  // A bounded count of a few tens of milliseconds on that clock.
  const std::string counting =
      "INSERT INTO t SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 5000) SELECT i FROM n)";
  const auto before = stepping_clock_reads.load();
  ASSERT_TRUE(exec(counting).ok);
  const auto one = stepping_clock_reads.load() - before;
  ASSERT_GT(one, 4) << "the count makes progress calls";
  ASSERT_LT(one * 4, limit.count()) << "one count stays well below the limit";
  ASSERT_TRUE(exec("DELETE FROM t").ok);
  auto statements = json::array();
  // Together they run for several times the limit.
  const int count = static_cast<int>(4 * limit.count() / one) + 1;
  for (int i = 0; i < count; ++i) statements.push_back({{"query", counting}});
  statements.push_back({{"query", "INSERT INTO t VALUES (-1)"}});
  auto r = call("execute_batch", {{"db", "sqlite:test.db"}, {"statements", statements}});
  ASSERT_FALSE(r.ok) << count << " statements of a quarter of the limit or less each ran to their end";
  const std::regex stopped(
      "statement ([0-9]+) of the batch failed: the batch was stopped after running for 400 ms, the longest a call of "
      "the page may run");
  std::smatch m;
  const auto error = error_of(r);
  ASSERT_TRUE(std::regex_match(error, m, stopped)) << error;
  // Stopped once the statements before it had used the limit up: not the first, and long before
  // the last.
  EXPECT_GE(std::stoi(m[1].str()), 4);
  EXPECT_LE(std::stoi(m[1].str()), count / 2);
  auto after = select("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(after.ok) << error_of(after);
  EXPECT_EQ(after.json.at(0).at("n"), 0) << "the stopped batch left rows behind";
  // A batch within the limit, and the page's next calls, run as before.
  auto fine = call("execute_batch",
                   {{"db", "sqlite:test.db"},
                    {"statements", json::array({{{"query", "INSERT INTO t VALUES (1)"}}, {{"query", counting}}})}});
  EXPECT_TRUE(fine.ok) << error_of(fine);
  auto next = select("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(next.ok) << error_of(next);
  EXPECT_EQ(next.json.at(0).at("n"), 2);
}

TEST_F(PluginTest, ThePageCannotDropOrAlterTheLibrarysTablesWhileItsMigrationsApply) {
  ASSERT_TRUE(call("load", {{"db", "sqlite:viewer.db"}}).ok)
      << "the migrations, ALTER TABLE and DROP among them, apply";
  const auto file = dir.path() / "viewer.db";
  const auto schema = [&] {
    return dbtest::RawDb(file).one(
        "SELECT group_concat(type || ' ' || name || ' ' || sql, ';') FROM "
        "(SELECT * FROM sqlite_master ORDER BY name)");
  };
  ASSERT_TRUE(
      exec("INSERT INTO study_notes (study_uid, description) VALUES ('S-1', 'kept')", json::array(), "sqlite:viewer.db")
          .ok);
  const auto before = schema();
  const auto record = [&] {
    return dbtest::RawDb(file).one(
        "SELECT group_concat(version || ' ' || description || ' ' || success || ' ' || checksum, ';') FROM "
        "(SELECT * FROM schema_migrations ORDER BY version)");
  };
  const auto record_before = record();
  for (const char* q :
       {"DROP TABLE study_notes", "DROP TABLE IF EXISTS main.comments", "DROP TABLE schema_migrations",
        "ALTER TABLE study_notes RENAME TO gone", "ALTER TABLE study_notes RENAME COLUMN description TO d",
        "ALTER TABLE study_notes ADD COLUMN extra TEXT", "ALTER TABLE study_notes DROP COLUMN deleted_at",
        "DROP INDEX idx_comments_dedup",
        // The migration record: any of these makes the runner refuse the database at the next start.
        "UPDATE schema_migrations SET checksum = 'x' WHERE version = 1",
        "UPDATE main.SCHEMA_MIGRATIONS SET success = 0", "DELETE FROM schema_migrations WHERE version = 9",
        "DELETE FROM schema_migrations", "INSERT INTO schema_migrations VALUES (99, 'later', 0, 1, 'x', 0)",
        "INSERT OR REPLACE INTO schema_migrations SELECT version, description, 0, 0, checksum, 0 FROM "
        "schema_migrations",
        "REPLACE INTO schema_migrations VALUES (1, 'initial_schema', 0, 0, 'x', 0)",
        "CREATE UNIQUE INDEX page_unique ON schema_migrations (success)",
        // Triggers and views outlive the statement and run inside the backend's own writes.
        "CREATE TRIGGER page_trigger BEFORE INSERT ON comments BEGIN SELECT RAISE(ABORT, 'no'); END",
        "CREATE TRIGGER IF NOT EXISTS main.page_trigger AFTER UPDATE ON study_notes BEGIN SELECT 1; END",
        "CREATE TEMP TRIGGER page_trigger BEFORE INSERT ON main.comments BEGIN SELECT RAISE(ABORT, 'no'); END",
        "CREATE VIEW page_view AS SELECT * FROM comments", "CREATE TEMP VIEW page_view AS SELECT 1"}) {
    for (const char* road : {"execute", "execute_batch"}) {
      auto r = std::string(road) == "execute"
                   ? exec(q, json::array(), "sqlite:viewer.db")
                   : call("execute_batch", {{"db", "sqlite:viewer.db"}, {"statements", json::array({{{"query", q}}})}});
      ASSERT_FALSE(r.ok) << road << ": " << q;
      EXPECT_NE(error_of(r).find("not authorized"), std::string::npos) << q << ": " << error_of(r);
    }
  }
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(record(), record_before);
  EXPECT_EQ(dbtest::RawDb(file).one("SELECT description FROM study_notes WHERE study_uid = 'S-1'"), "kept");
  ASSERT_TRUE(exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('S-1', '', 'still saved', 1)",
                   json::array(), "sqlite:viewer.db")
                  .ok);
  // The page's own temporary tables stay its own, and the record stays readable.
  for (const char* q :
       {"CREATE TEMP TABLE scratch (a)", "ALTER TABLE temp.scratch ADD COLUMN b",
        "ALTER TABLE scratch RENAME TO scratch2", "DROP TABLE scratch2", "SELECT version FROM schema_migrations"}) {
    auto r = exec(q, json::array(), "sqlite:viewer.db");
    EXPECT_TRUE(r.ok) << q << ": " << error_of(r);
  }
  EXPECT_EQ(schema(), before);
}

}  // namespace
