// The scan-index rows that an import's copies write: the page's own columns and upsert, and all of
// a batch's rows or none.

#include "scan/import_index.hpp"

#include <gtest/gtest.h>

#include "persistence/db_test_util.hpp"
#include "scan/index_changes.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct IndexDb {
  TempDir tmp;
  persistence::LoadedDatabases databases;
  fs::path file;
  IndexDb() {
    file = fs::canonical(tmp.path()) / "viewer.db";
    EXPECT_EQ(dbtest::make_library_db(file), "");
    auto db = persistence::Database::open(file);
    EXPECT_TRUE(db);
    if (db) databases.insert(scan::kScanIndexDatabase, *db);
  }
};

TEST(ImportIndex, WritesThePagesRowsAndReplacesARowOfTheSamePath) {
  IndexDb env;
  dbtest::RawDb raw(env.file);
  ASSERT_EQ(raw.exec("INSERT INTO desktop_scan_cache VALUES ('/lib/1/2/3.dcm', '/old', 1, 1, 1, 0, NULL, 1)"), "");
  std::vector<scan::ImportIndexRow> rows{{"/lib/1/2/3.dcm", "/lib", 8904, 1700000000123, "{\"sopInstanceUid\":\"3\"}"},
                                         {"/lib/1/2/4.dcm", "/lib", 10, std::nullopt, "{}"}};
  auto saved = scan::save_import_index_rows(&env.databases, rows);
  ASSERT_TRUE(saved) << saved.error();
  auto got = raw.rows(
      "SELECT path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at > 1 FROM "
      "desktop_scan_cache ORDER BY path");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"/lib/1/2/3.dcm", "/lib", "8904", "1700000000123", "1", "1",
                                              "{\"sopInstanceUid\":\"3\"}", "1"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"/lib/1/2/4.dcm", "/lib", "10", "NULL", "1", "1", "{}", "1"}));
}

TEST(ImportIndex, ABatchThatCannotBeWrittenWritesNothingAndSaysWhy) {
  IndexDb env;
  dbtest::RawDb raw(env.file);
  // A row that the database refuses midway (a trigger standing in for a full disk).
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON desktop_scan_cache WHEN NEW.path = '/lib/b' "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
            "");
  std::vector<scan::ImportIndexRow> rows{{"/lib/a", "/lib", 1, 1, "{}"}, {"/lib/b", "/lib", 1, 1, "{}"}};
  auto saved = scan::save_import_index_rows(&env.databases, rows);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("database or disk is full"), std::string::npos) << saved.error();
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM desktop_scan_cache"), "0") << "the first row went back with the second";

  persistence::LoadedDatabases none;
  auto unloaded = scan::save_import_index_rows(&none, rows);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error(), "the scan index is not loaded");
  EXPECT_TRUE(scan::save_import_index_rows(&none, {})) << "nothing to write needs no database";
}

}  // namespace
