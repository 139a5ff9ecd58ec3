// The scan-index rows that an import's copies write: the page's own columns and upsert, and all of
// a batch's rows or none.

#include "scan/import_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "persistence/db_test_util.hpp"
#include "scan/index_changes.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Creates a fresh library database in a temp folder, opens it and registers it under
// scan::kScanIndexDatabase. A failure shows as a test error, and databases is then left without
// that entry.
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
  // A prior row with the same path as the first new row but a different root and old values, so
  // replacement shows in every column.
  ASSERT_EQ(raw.exec("INSERT INTO desktop_scan_cache VALUES ('/lib/1/2/3.dcm', '/old', 1, 1, 1, 0, NULL, 1)"), "");
  // The second row has no modified time, which must be stored as NULL.
  std::vector<scan::ImportIndexRow> rows{{"/lib/1/2/3.dcm", "/lib", 8904, 1700000000123, "{\"sopInstanceUid\":\"3\"}"},
                                         {"/lib/1/2/4.dcm", "/lib", 10, std::nullopt, "{}"}};
  auto saved = scan::save_import_index_rows(&env.databases, rows);
  ASSERT_TRUE(saved) << saved.error();
  // updated_at > 1 checks that the save stamped a fresh time over the old value of 1.
  auto got = raw.rows(
      "SELECT path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at > 1 FROM "
      "desktop_scan_cache ORDER BY path");
  ASSERT_EQ(got.size(), 2u);
  // scanner_version and renderable read 1 on both rows, including the row that replaced the old
  // one.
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

  // An empty LoadedDatabases fails any save that has rows, with a fixed message.
  persistence::LoadedDatabases none;
  auto unloaded = scan::save_import_index_rows(&none, rows);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error(), "the scan index is not loaded");
  // An empty batch succeeds even without a database.
  EXPECT_TRUE(scan::save_import_index_rows(&none, {})) << "nothing to write needs no database";
}

TEST(ImportIndex, SavesThatComeTogetherKeepEachTheirOwnRowsAndTheirOwnFailure) {
  IndexDb env;
  dbtest::RawDb raw(env.file);
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON desktop_scan_cache WHEN NEW.path = '/lib/3/1' "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
            "");
  constexpr std::size_t kBatches = 6;
  std::vector<std::vector<scan::ImportIndexRow>> batches(kBatches);
  for (std::size_t b = 0; b < kBatches; ++b) {
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/lib/" + std::to_string(b) + "/" + std::to_string(i);
      batches[b].push_back({path, "/lib", 1, 1, "{}"});
    }
  }
  // The database is held while the saves start, so that they meet in line and commit together.
  ASSERT_EQ(raw.exec("BEGIN IMMEDIATE"), "");
  std::vector<std::string> errors(kBatches);
  std::atomic<std::size_t> started{0};
  std::vector<std::thread> savers;
  for (std::size_t b = 0; b < kBatches; ++b) {
    savers.emplace_back([&, b] {
      ++started;
      auto saved = scan::save_import_index_rows(&env.databases, batches[b]);
      errors[b] = saved ? "" : saved.error();
    });
  }
  while (started < kBatches) std::this_thread::yield();
  ASSERT_EQ(raw.exec("COMMIT"), "");
  for (auto& t : savers) t.join();
  for (std::size_t b = 0; b < kBatches; ++b) {
    const std::string count =
        raw.one("SELECT COUNT(*) FROM desktop_scan_cache WHERE path LIKE '/lib/" + std::to_string(b) + "/%'");
    // Only batch 3 holds /lib/3/1, the path the trigger refuses. It loses all three rows, while
    // the other five batches keep all of theirs.
    if (b == 3) {
      EXPECT_NE(errors[b].find("database or disk is full"), std::string::npos) << errors[b];
      EXPECT_EQ(count, "0") << "the refused batch writes none of its rows";
    } else {
      EXPECT_EQ(errors[b], "") << "batch " << b;
      EXPECT_EQ(count, "3") << "batch " << b << " keeps its rows beside the refused one";
    }
  }
}

}  // namespace
