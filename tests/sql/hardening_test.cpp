#include <gtest/gtest.h>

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
    ::testing::Values(Escape{"Attach", "ATTACH DATABASE 'escaped.db' AS e"},
                      Escape{"AttachOutside", "ATTACH DATABASE '../escaped.db' AS e"},
                      Escape{"AttachUri", "ATTACH DATABASE 'file:escaped.db?mode=rwc' AS e"},
                      Escape{"AttachMemory", "ATTACH DATABASE ':memory:' AS e"},
                      Escape{"Detach", "DETACH DATABASE main"},
                      Escape{"VacuumInto", "VACUUM INTO 'copy.db'"},
                      Escape{"VacuumIntoOutside", "VACUUM INTO '../escaped.db'"},
                      Escape{"LoadExtension", "SELECT load_extension('libsomething')"},
                      Escape{"TempDirectory", "PRAGMA temp_store_directory = '/tmp'"},
                      Escape{"WritableSchema", "UPDATE sqlite_master SET sql = 'x' WHERE name = 't'"}),
    [](const auto& tc) { return std::string(tc.param.name); });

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

}  // namespace
