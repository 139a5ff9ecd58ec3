/*
 * Checks the desktop import from both ends. parse_desktop_migration_batch turns JSON into a batch
 * or names the bad row and field, and apply_desktop_migration writes the batch into a loaded
 * library database all or nothing. The fixture makes that database with the real migrations and
 * registers it under kDb, and apply() chains parse and apply so each test starts from JSON.
 * Results are read on a separate raw connection, and equal dump() results mean no row changed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "persistence/commands.hpp"
#include "persistence/db_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using persistence::apply_desktop_migration;
using persistence::parse_desktop_migration_batch;

// The name the database is loaded under; lookups match it exactly.
constexpr const char* kDb = "sqlite:viewer.db";

struct Import : ::testing::Test {
  TempDir dir;
  fs::path file = dir.path() / "viewer.db";
  persistence::LoadedDatabases databases;

  // make_library_db applies the first nine library migrations by default.
  void SetUp() override {
    ASSERT_EQ(dbtest::make_library_db(file), "");
    auto db = persistence::Database::open(file);
    ASSERT_TRUE(db);
    databases.insert(kDb, *db);
  }

  // Report files belong under the reports folder beside viewer.db, one subfolder per study.
  std::string report_path(const std::string& name) { return (dir.path() / "reports" / "1.2.3" / name).string(); }

  // The batch holds two notes for study 1.2.3, two identical comments and two config rows for one
  // key, so each table's conflict rule shows in the result. The report row also carries an unknown
  // field, which the parser must ignore.
  json batch() {
    return json{
        {"studyNotes", json::array({{{"studyUid", "1.2.3"}, {"description", "first"}, {"updatedAt", 10}},
                                    {{"studyUid", "1.2.3"}, {"description", "second"}, {"updatedAt", 20}}})},
        {"seriesNotes",
         json::array({{{"studyUid", "1.2.3"}, {"seriesUid", "4.5"}, {"description", "axial"}, {"updatedAt", 11}}})},
        {"comments", json::array({{{"studyUid", "1.2.3"}, {"seriesUid", ""}, {"text", "hello"}, {"time", 100}},
                                  {{"studyUid", "1.2.3"}, {"seriesUid", ""}, {"text", "hello"}, {"time", 100}},
                                  {{"studyUid", "1.2.3"}, {"seriesUid", "4.5"}, {"text", "again"}, {"time", 101}}})},
        {"reports", json::array({{{"id", "r1"},
                                  {"studyUid", "1.2.3"},
                                  {"name", "scan.pdf"},
                                  {"type", "pdf"},
                                  {"size", 1234},
                                  {"filePath", report_path("r1.pdf")},
                                  {"addedAt", 5},
                                  {"updatedAt", 6},
                                  {"ignored", true}}})},
        {"appConfig",
         json::array({{{"key", "desktop_library_config"}, {"value", "{\"folder\":\"/a\"}"}, {"updatedAt", 7}},
                      {{"key", "desktop_library_config"}, {"value", "{\"folder\":\"/b\"}"}, {"updatedAt", 8}}})},
    };
  }

  // A parse failure gets the stage "parse", which tells it apart from an apply failure at stage
  // "desktop-migration".
  Result<void, persistence::PersistenceError> apply(const json& j) {
    auto parsed = parse_desktop_migration_batch(j);
    if (!parsed) return tl::unexpected(persistence::PersistenceError{"parse", parsed.error()});
    return apply_desktop_migration(kDb, *parsed, &databases);
  }
};

// Before the import, the file already holds a study note for 9.9 and a report r1 with a content
// hash.
TEST_F(Import, WritesEveryTableWithItsConflictRules) {
  {
    dbtest::RawDb db(file);
    ASSERT_EQ(db.exec("INSERT INTO study_notes (study_uid, description, updated_at) VALUES ('9.9', 'mine', 1)"), "");
    ASSERT_EQ(db.exec("INSERT INTO reports (id, study_uid, name, type, size, file_path, added_at, updated_at, "
                      "content_hash) VALUES ('r1', 'old', 'old.pdf', 'pdf', 1, NULL, 1, 1, 'abc')"),
              "");
  }
  auto j = batch();
  j["studyNotes"].push_back({{"studyUid", "9.9"}, {"description", "imported"}, {"updatedAt", 99}});
  auto r = apply(j);
  ASSERT_TRUE(r) << r.error().message;

  dbtest::RawDb db(file);
  using Rows = std::vector<std::vector<std::string>>;
  // Study notes keep the first row for each study: the stored row for 9.9 wins over the imported
  // one, and 'first' wins over 'second'.
  EXPECT_EQ(db.rows("SELECT study_uid, description, updated_at FROM study_notes ORDER BY study_uid"),
            (Rows{{"1.2.3", "first", "10"}, {"9.9", "mine", "1"}}));
  EXPECT_EQ(db.rows("SELECT study_uid, series_uid, description, updated_at FROM series_notes"),
            (Rows{{"1.2.3", "4.5", "axial", "11"}}));
  // The two identical comments become one row, and created_at and updated_at both take the
  // comment's time.
  EXPECT_EQ(db.rows("SELECT series_uid, text, time, created_at, updated_at FROM comments ORDER BY time"),
            (Rows{{"", "hello", "100", "100", "100"}, {"4.5", "again", "101", "101", "101"}}));
  auto uuids = db.rows("SELECT record_uuid FROM comments");
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_NE(uuids[0][0], uuids[1][0]);
  EXPECT_EQ(uuids[0][0].size(), 36u);
  // 36 characters with '4' at index 14 is the layout of a version 4 UUID, so each imported comment
  // gets its own fresh id.
  EXPECT_EQ(uuids[0][0][14], '4');
  // The report row is replaced whole, its study included; the hash is not the import's to change.
  EXPECT_EQ(db.rows("SELECT study_uid, name, size, file_path, added_at, updated_at, content_hash FROM reports"),
            (Rows{{"1.2.3", "scan.pdf", "1234", report_path("r1.pdf"), "5", "6", "abc"}}));
  // Both config rows share one key, and the later one, with updatedAt 8, is the one kept.
  EXPECT_EQ(db.rows("SELECT value, updated_at FROM app_config"), (Rows{{"{\"folder\":\"/b\"}", "8"}}));
}

// dump() includes record_uuid, so an equal dump also shows that the second import adds no comments
// with new ids.
TEST_F(Import, SameBatchTwiceChangesNothing) {
  ASSERT_TRUE(apply(batch()));
  auto once = dbtest::RawDb(file).dump();
  ASSERT_TRUE(apply(batch()));
  EXPECT_EQ(dbtest::RawDb(file).dump(), once);
}

TEST_F(Import, EmptyBatchSucceeds) {
  auto before = dbtest::RawDb(file).dump();
  json empty{{"studyNotes", json::array()},
             {"seriesNotes", json::array()},
             {"comments", json::array()},
             {"reports", json::array()},
             {"appConfig", json::array()}};
  EXPECT_TRUE(apply(empty));
  EXPECT_EQ(dbtest::RawDb(file).dump(), before);
}

// A name that is not loaded and a null table pointer are both refused; the second check looks only
// at the failure.
TEST_F(Import, DatabaseNotLoadedIsRefused) {
  auto parsed = parse_desktop_migration_batch(batch());
  ASSERT_TRUE(parsed);
  auto r = apply_desktop_migration("sqlite:other.db", *parsed, &databases);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "desktop-migration");
  EXPECT_EQ(r.error().message, "Database is not loaded: sqlite:other.db");
  EXPECT_FALSE(apply_desktop_migration(kDb, *parsed, nullptr));
}

// A batch whose last row fails leaves nothing of the batch behind, whichever table that row is in.
struct LastRowFailure {
  // The test name, the batch list that gets the bad row appended, the row itself, and the prefix
  // the error message must start with.
  const char* name;
  const char* list;
  json row;
  const char* message;
};

// Reuses the Import fixture, so each case starts from a freshly made and loaded database.
class FailingLastRow : public Import, public ::testing::WithParamInterface<LastRowFailure> {};

TEST_P(FailingLastRow, LeavesTheDatabaseAsItWas) {
  {
    dbtest::RawDb db(file);
    // A trigger stands in for any database failure on one chosen row.
    for (const char* table : {"study_notes", "series_notes", "comments", "reports", "app_config"}) {
      // The trigger aborts any insert whose study_uid, or key for app_config, is 'boom', so only
      // the appended row fails.
      ASSERT_EQ(db.exec(std::string("CREATE TRIGGER fail_") + table + " BEFORE INSERT ON " + table + " WHEN NEW." +
                        (std::string(table) == "app_config" ? "key" : "study_uid") +
                        " = 'boom' BEGIN SELECT RAISE(ABORT, 'refused row'); END"),
                "");
    }
  }
  // Taken after the triggers exist; dump() lists only tables, so the triggers do not show in it.
  auto before = dbtest::RawDb(file).dump();
  auto j = batch();
  j[GetParam().list].push_back(GetParam().row);
  // The failing row comes after every good row of its list, so an unchanged dump proves that every
  // row written before it was undone.
  auto r = apply(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "desktop-migration");
  // rfind at position 0 is a starts-with check, so a case may give only the fixed front of the
  // message.
  EXPECT_EQ(r.error().message.rfind(GetParam().message, 0), 0u) << r.error().message;
  EXPECT_EQ(dbtest::RawDb(file).dump(), before);
}

// RAISE(ABORT) comes back as SQLite code 19, which the study-note case spells out in full.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailingLastRow,
    ::testing::Values(
        LastRowFailure{"StudyNote",
                       "studyNotes",
                       {{"studyUid", "boom"}, {"description", "d"}, {"updatedAt", 1}},
                       "Failed to import study note boom: error returned from database: (code: 19) refused row"},
        LastRowFailure{"SeriesNote",
                       "seriesNotes",
                       {{"studyUid", "boom"}, {"seriesUid", "s"}, {"description", "d"}, {"updatedAt", 1}},
                       "Failed to import series note boom / s: "},
        LastRowFailure{"Comment",
                       "comments",
                       {{"studyUid", "boom"}, {"seriesUid", ""}, {"text", "t"}, {"time", 1}},
                       "Failed to import comment for boom: "},
        LastRowFailure{"Report",
                       "reports",
                       {{"id", "r9"},
                        {"studyUid", "boom"},
                        {"name", "n"},
                        {"type", "pdf"},
                        {"size", 1},
                        {"filePath", ""},
                        {"addedAt", 1},
                        {"updatedAt", 1}},
                       "Failed to import report r9: error returned from database"},
        LastRowFailure{"AppConfig",
                       "appConfig",
                       {{"key", "boom"}, {"value", "v"}, {"updatedAt", 1}},
                       "Failed to import app config boom: "}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The outside report is put first in its list, so the test also shows that skipping it does not
// stop the rows after it. The warning goes to the stream passed to this form of
// apply_desktop_migration, as one line ending in a newline.
TEST_F(Import, ReportOutsideTheReportsFolderIsSkippedWithAWarningAndTheRestIsImported) {
  auto j = batch();
  auto outside = (dir.path() / "old-reports" / "r8.pdf").string();
  j["reports"].insert(j["reports"].begin(), json{{"id", "r8"},
                                                 {"studyUid", "1.2.3"},
                                                 {"name", "n"},
                                                 {"type", "pdf"},
                                                 {"size", 1},
                                                 {"filePath", outside},
                                                 {"addedAt", 1},
                                                 {"updatedAt", 1}});
  auto parsed = parse_desktop_migration_batch(j);
  ASSERT_TRUE(parsed) << parsed.error();
  std::ostringstream warnings;
  auto r = apply_desktop_migration(kDb, *parsed, &databases, warnings);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(warnings.str(), "[desktop-migration] skipped report r8: its file " + outside +
                                " is outside the reports folder " + (dir.path() / "reports").string() + "\n");
  dbtest::RawDb db(file);
  // Only r1 remains, and the notes and comments arrive as they do from the plain batch.
  EXPECT_EQ(db.one("SELECT group_concat(id) FROM reports"), "r1");
  EXPECT_EQ(db.one("SELECT description FROM study_notes WHERE study_uid = '1.2.3'"), "first");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM comments"), "2");
}

// An empty path is allowed, and so is any absolute path strictly below the reports folder, even
// through a folder that does not exist yet or a '..' that stays inside.
TEST_F(Import, ReportPathsOnlyInsideTheReportsFolder) {
  auto reports = dir.path() / "reports";
  fs::create_directories(reports / "1.2.3");
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), reports / "link");
  struct Case {
    std::string path;
    bool allowed;
  };
  // Refused are the folder itself with or without a trailing '/', a '..' that leaves it, a sibling
  // whose name only begins the same, a link inside that points elsewhere, and relative paths.
  const std::vector<Case> cases{
      {"", true},
      {(reports / "1.2.3" / "r.pdf").string(), true},
      {(reports / "new-study" / "r.png").string(), true},
      {(reports / "1.2.3" / ".." / "r.pdf").string(), true},
      {reports.string(), false},
      {(reports.string() + "/"), false},
      {(reports / ".." / "viewer.db").string(), false},
      {(dir.path() / "reports-other" / "r.pdf").string(), false},
      {(reports / "link" / "r.pdf").string(), false},
      {"reports/1.2.3/r.pdf", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(persistence::report_path_allowed(c.path, reports), c.allowed) << c.path;
  }
}

// Errors name the row as list[index] and the field in backquotes, the same wording the dispatcher
// puts after the argument name.
TEST(ParseBatch, NamesTheWrongRowAndField) {
  json good{{"studyNotes", json::array()},
            {"seriesNotes", json::array()},
            {"comments", json::array()},
            {"reports", json::array()},
            {"appConfig", json::array()}};
  ASSERT_TRUE(parse_desktop_migration_batch(good));
  struct Case {
    const char* name;
    json batch;
    const char* error;
  };
  // with replaces one list and without drops one, each working on a copy of the good batch.
  auto with = [&](const char* key, json list) {
    auto b = good;
    b[key] = std::move(list);
    return b;
  };
  auto without = [&](const char* key) {
    auto b = good;
    b.erase(key);
    return b;
  };
  // A real number is refused for an integer field, and the unsigned maximum is refused rather than
  // turned into a signed value.
  const std::vector<Case> cases{
      {"NotAnObject", json::array(), "the batch must be an object"},
      {"MissingList", without("comments"), "missing field `comments`"},
      {"ListNotAList", with("reports", json::object()), "`reports` must be a list"},
      {"RowNotAnObject", with("studyNotes", json::array({1})), "studyNotes[0] must be an object"},
      {"MissingField", with("studyNotes", json::array({{{"studyUid", "a"}, {"updatedAt", 1}}})),
       "studyNotes[0]: missing field `description`"},
      {"NullField", with("appConfig", json::array({{{"key", "k"}, {"value", nullptr}, {"updatedAt", 1}}})),
       "appConfig[0]: `value` must be a string"},
      {"RealNumber",
       with("comments", json::array({{{"studyUid", "a"}, {"seriesUid", ""}, {"text", "t"}, {"time", 1.5}}})),
       "comments[0]: `time` must be an integer"},
      {"TooLarge",
       with("seriesNotes", json::array({{{"studyUid", "a"},
                                         {"seriesUid", "b"},
                                         {"description", "d"},
                                         {"updatedAt", 18446744073709551615ull}}})),
       "seriesNotes[0]: `updatedAt` does not fit a signed 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto r = parse_desktop_migration_batch(c.batch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
