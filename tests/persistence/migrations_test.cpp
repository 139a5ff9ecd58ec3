/*
 * Tests the migrations of the library database. It checks that the nine shipped texts stay
 * byte-identical by their checksums, and that a fresh or partly migrated file reaches the final
 * schema with its data kept. It also checks that apply_migrations refuses a file whose migration
 * record disagrees with the list, and that a failing migration is rolled back completely.
 * dbtest::make_library_db migrates a file up to a given version and returns an error text, empty
 * on success. RawDb opens the file directly for setup and inspection. Connection::open followed by
 * apply_migrations is the path whose error messages are checked.
 */
#include <gtest/gtest.h>

#include <set>

#include "persistence/db_test_util.hpp"
#include "persistence/migrations.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using dbtest::RawDb;
using persistence::library_migrations;

// A shipped migration text never changes: the runner refuses every database that applied the old
// text. These digests pin the nine texts as they shipped; a failing case here means a text was
// edited (or its line endings rewritten) and the edit must become a new migration instead.
TEST(LibraryMigrations, TextsArePinnedByTheirDigests) {
  struct Pinned {
    std::int64_t version;
    const char* description;
    const char* sha256;
  };
  // Entries are matched to library_migrations() by index, so their order must follow the list's.
  const std::vector<Pinned> pinned{
      {1, "initial_schema", "c9f6f96daee4caf755d834161bd13794f3b111c97d942cf132ab745d70f5c5d9"},
      {2, "scan_cache_compat", "639e89150a269beb9568f9f8f9c80508f0505b049808a245e788adf0ce8a0d7c"},
      {3, "comments_sync", "b6144b916142c2f6dee9558eb722cada062b1c7006ee95fbddfe1608452c66ae"},
      {4, "study_notes_sync", "4a3255351d69b84bbe75e8aa2d25f060718d5575e45485067a026cc81f591362"},
      {5, "reports_sync", "e60a3f6e4e1644b571f90fb66b3699602aba32453dc3506d1af3382ad76c0de0"},
      {6, "sync_core", "e8e9e10e4433f9b16baca2866a8d85f04e7bb67bd9de6ed446d3322aee9e560c"},
      {7, "import_tracking", "d424cc2aba3963389b08c552d22a897bbf41a6db8177e91c5af1b2c3685118aa"},
      {8, "instrumentation", "1721ec78fccda44d6980d3591f5d9d13d9ecfe7229ed99ee299b1efb7749881f"},
      {9, "drop_last_seen_from_instrumentation", "0af1360fc9899144484d1db1a46ee1112ce491b66c80d8b1802e8bf20ecd2a67"},
  };
  const auto& list = library_migrations();
  // The sizes are checked first, so appending a migration fails here until its digest is pinned.
  ASSERT_EQ(list.size(), pinned.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].description);
    EXPECT_EQ(list[i].version, pinned[i].version);
    EXPECT_EQ(list[i].description, pinned[i].description);
    EXPECT_EQ(persistence::migration_checksum(list[i].sql), pinned[i].sha256);
    // A separate check for carriage returns gives a clearer message when only the line endings
    // changed.
    EXPECT_EQ(list[i].sql.find('\r'), std::string::npos) << "line endings were rewritten";
  }
}

TEST(LibraryMigrations, ChecksumIsSha256OfTheExactText) {
  // Fixed digests of the empty text and of "abc" pin the function to the lowercase hex form of a
  // hash over the exact bytes.
  EXPECT_EQ(persistence::migration_checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(persistence::migration_checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct Library : ::testing::Test {
  TempDir dir;
  std::filesystem::path file = dir.path() / "viewer.db";

  // With the default of 9, the whole list is applied.
  std::string migrate(std::size_t version = 9) { return dbtest::make_library_db(file, version); }
};

TEST_F(Library, FreshDatabaseHasTheFinalSchema) {
  ASSERT_EQ(migrate(), "");
  RawDb db(file);
  std::set<std::string> tables;
  // The NOT LIKE filter leaves out SQLite's own internal tables.
  for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    tables.insert(r[0]);
  }
  EXPECT_EQ(tables, (std::set<std::string>{"study_notes", "series_notes", "comments", "reports", "app_config",
                                           "desktop_scan_cache", "sync_outbox", "sync_state", "import_jobs",
                                           "instrumentation", persistence::kMigrationRecordTable}));
  std::set<std::string> indexes;
  for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'")) {
    indexes.insert(r[0]);
  }
  EXPECT_EQ(indexes,
            (std::set<std::string>{"idx_comments_dedup", "idx_comments_record_uuid", "idx_desktop_scan_cache_root_path",
                                   "idx_outbox_operation_uuid", "idx_outbox_pending", "idx_import_jobs_started_at"}));

  using Cols = std::vector<std::string>;
  // The sync columns are added to these tables by later ALTER TABLE statements, and SQLite appends
  // added columns at the end, hence this order.
  const Cols sync{"deleted_at", "device_id", "sync_version"};
  auto with_sync = [&](Cols c) {
    c.insert(c.end(), sync.begin(), sync.end());
    return c;
  };
  EXPECT_EQ(db.columns("study_notes"), with_sync({"study_uid", "description", "updated_at"}));
  EXPECT_EQ(db.columns("series_notes"), with_sync({"study_uid", "series_uid", "description", "updated_at"}));
  EXPECT_EQ(db.columns("comments"),
            with_sync({"id", "study_uid", "series_uid", "text", "time", "record_uuid", "created_at", "updated_at"}));
  EXPECT_EQ(db.columns("reports"), with_sync({"id", "study_uid", "name", "type", "size", "file_path", "added_at",
                                              "updated_at", "content_hash"}));
  // No last_seen column remains after migration 9.
  EXPECT_EQ(db.columns("instrumentation"),
            (Cols{"id", "version", "revision", "installation_id", "first_seen", "sessions", "studies_imported",
                  "share_enabled", "consent_decision_at"}));
  EXPECT_EQ(db.columns("import_jobs"), (Cols{"id", "source_path", "started_at", "completed_at", "imported_count",
                                             "skipped_count", "error_count", "status"}));

  // The seeded device id: one row, a version 4 UUID, its time in whole seconds.
  auto device = db.rows("SELECT value, updated_at FROM sync_state WHERE key = 'device_id'");
  ASSERT_EQ(device.size(), 1u);
  const auto& uuid = device[0][0];
  ASSERT_EQ(uuid.size(), 36u);
  // Position 14 is the UUID version digit and position 19 the variant digit, which must be one of
  // 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  // A time in milliseconds that is divisible by 1000 holds whole seconds.
  EXPECT_EQ(std::stoll(device[0][1]) % 1000, 0);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM " + std::string(persistence::kMigrationRecordTable) + " WHERE success = 1"),
            "9");
}

TEST_F(Library, ConstraintsOfTheFinalSchemaHold) {
  ASSERT_EQ(migrate(), "");
  RawDb db(file);
  ASSERT_EQ(db.exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('s', '', 't', 1)"), "");
  // The same study, series, text and time are rejected the second time.
  EXPECT_NE(db.exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('s', '', 't', 1)"), "");
  // Null series never collide, as SQLite treats nulls as distinct.
  EXPECT_EQ(db.exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('s', NULL, 't', 1)"), "");
  EXPECT_EQ(db.exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('s', NULL, 't', 1)"), "");
  EXPECT_EQ(db.exec("INSERT INTO instrumentation (id, installation_id, first_seen) VALUES (1, 'i', 'f')"), "");
  // A second row with the same installation_id is rejected, even with a different id.
  EXPECT_NE(db.exec("INSERT INTO instrumentation (id, installation_id, first_seen) VALUES (2, 'i', 'f')"), "");

  // Running the seed of migration 6 again leaves the device id as it was.
  auto before = db.one("SELECT value FROM sync_state WHERE key = 'device_id'");
  // Index 5 holds version 6. The seed is the text from its INSERT OR IGNORE to the end of the
  // migration.
  const auto& seed_text = library_migrations()[5].sql;
  auto seed = seed_text.substr(seed_text.find("INSERT OR IGNORE INTO sync_state"));
  // OR IGNORE skips the existing device_id row, so the value and the row count stay the same.
  ASSERT_EQ(db.exec(seed), "");
  EXPECT_EQ(db.one("SELECT value FROM sync_state WHERE key = 'device_id'"), before);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sync_state"), "1");
}

TEST_F(Library, UpgradeFromVersionTwoBackfillsEveryComment) {
  ASSERT_EQ(migrate(2), "");
  {
    RawDb db(file);
    // Twenty comments across s0, s1 and s2 (i % 3), with times 1000 to 1019; each text differs, so
    // no duplicate rule rejects any of them.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(db.exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('s" + std::to_string(i % 3) +
                        "', '', 'note " + std::to_string(i) + "', " + std::to_string(1000 + i) + ")"),
                "");
    }
    ASSERT_EQ(db.exec("INSERT INTO study_notes VALUES ('s1', 'kept', 5)"), "");
    ASSERT_EQ(db.exec("INSERT INTO desktop_scan_cache VALUES ('/p', '/r', 1, NULL, 1, 1, NULL, 2)"), "");
  }
  ASSERT_EQ(migrate(), "");
  RawDb db(file);
  std::set<std::string> uuids;
  for (auto& r : db.rows("SELECT record_uuid, created_at, updated_at, time FROM comments")) {
    const auto& uuid = r[0];
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[13], '-');
    EXPECT_EQ(uuid[14], '4');
    EXPECT_EQ(uuid[18], '-');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_EQ(uuid[23], '-');
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    // created_at and updated_at are backfilled from each comment's time.
    EXPECT_EQ(r[1], r[3]);
    EXPECT_EQ(r[2], r[3]);
    uuids.insert(uuid);
  }
  // Twenty distinct values: every row got its own UUID.
  EXPECT_EQ(uuids.size(), 20u);
  EXPECT_EQ(db.one("SELECT description FROM study_notes WHERE study_uid = 's1'"), "kept");
  EXPECT_EQ(db.one("SELECT root_path FROM desktop_scan_cache"), "/r");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM " + std::string(persistence::kMigrationRecordTable)), "9");
}

TEST_F(Library, UpgradeFromVersionEightKeepsTheUsageRow) {
  ASSERT_EQ(migrate(8), "");
  {
    RawDb db(file);
    // Written at version 8, while last_seen still exists.
    ASSERT_EQ(db.exec("INSERT INTO instrumentation (id, version, revision, installation_id, first_seen, last_seen, "
                      "sessions, studies_imported, share_enabled) VALUES (1, 1, 4, 'inst', '2024-01-02T03:04:05Z', "
                      "'2024-02-02T00:00:00Z', 17, 3, 1)"),
              "");
  }
  ASSERT_EQ(migrate(), "");
  RawDb db(file);
  // After migration 9 the row keeps every other value in place, and consent_decision_at is NULL.
  EXPECT_EQ(
      db.rows("SELECT * FROM instrumentation"),
      (std::vector<std::vector<std::string>>{{"1", "1", "4", "inst", "2024-01-02T03:04:05Z", "17", "3", "1", "NULL"}}));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'instrumentation_next'"), "0");
}

// A database the runner must not open: nothing may be applied to it, and its file stays as it was.
struct Refusal {
  const char* name;
  // Applied through RawDb before the runner opens the file.
  const char* tamper;  // SQL run on a database at version 5
  const char* message;
};

class RefusedDatabase : public Library, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedDatabase, IsRefusedBeforeAnythingIsApplied) {
  ASSERT_EQ(migrate(5), "");
  {
    RawDb db(file);
    ASSERT_EQ(db.exec(GetParam().tamper), "");
  }
  // Bytes captured after the tampering, so the comparison below shows the runner wrote nothing at
  // all.
  auto before = dbtest::read_bytes(file);
  auto c = persistence::Connection::open(file);
  ASSERT_TRUE(c);
  auto r = persistence::apply_migrations(**c, library_migrations());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(GetParam().message), std::string::npos) << r.error();
  // Closing the connection before reading the file lets its state be checked as it is on disk.
  c->reset();
  EXPECT_EQ(dbtest::read_bytes(file), before);
  RawDb db(file);
  // sync_outbox would come from a later migration; its absence shows nothing past version 5 ran.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_outbox'"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Record, RefusedDatabase,
    ::testing::Values(Refusal{"ChangedChecksum",
                              "UPDATE schema_migrations SET checksum = 'aa' || substr(checksum, 3) WHERE version = 3",
                              "migration 3 (comments_sync) was applied from a different text"},
                      Refusal{"FailedMigration", "UPDATE schema_migrations SET success = 0 WHERE version = 4",
                              "migration 4 (study_notes_sync) is recorded as failed"},
                      Refusal{"UnknownVersion", "INSERT INTO schema_migrations VALUES (12, 'future', 0, 1, 'ff', 0)",
                              "migration 12 is recorded as applied but is unknown to this release"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Library, MigrationThatFailsPartWayLeavesNoTrace) {
  // A database built outside the list already has one of the columns migration 3 adds.
  ASSERT_EQ(migrate(2), "");
  {
    RawDb db(file);
    // Migration 3's ADD COLUMN deleted_at will now fail with a duplicate column error.
    ASSERT_EQ(db.exec("ALTER TABLE comments ADD COLUMN deleted_at INTEGER"), "");
    ASSERT_EQ(db.exec("INSERT INTO comments (study_uid, series_uid, text, time) VALUES ('s', '', 't', 1)"), "");
  }
  auto c = persistence::Connection::open(file);
  ASSERT_TRUE(c);
  auto r = persistence::apply_migrations(**c, library_migrations());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("migration 3 (comments_sync) failed"), std::string::npos) << r.error();
  // SQLite's own error text is passed through in the message.
  EXPECT_NE(r.error().find("duplicate column name: deleted_at"), std::string::npos) << r.error();
  c->reset();

  RawDb db(file);
  // The statements before the failing one (record_uuid, created_at, updated_at) are gone too.
  EXPECT_EQ(db.columns("comments"),
            (std::vector<std::string>{"id", "study_uid", "series_uid", "text", "time", "deleted_at"}));
  // Only versions 1 and 2 are recorded; migration 3 left no record row.
  EXPECT_EQ(db.rows("SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_outbox'"), "0");
}

TEST_F(Library, MigrationTextCannotCommitItsOwnHalf) {
  // A text that tried to end its transaction would split the migration from its record.
  std::vector<persistence::Migration> list{{1, "one", "CREATE TABLE a (x); COMMIT; CREATE TABLE b (y);"}};
  auto c = persistence::Connection::open(file);
  ASSERT_TRUE(c);
  EXPECT_FALSE(persistence::apply_migrations(**c, list));
  // Autocommit mode means no transaction is left open after the failure.
  EXPECT_TRUE((*c)->in_autocommit());
  c->reset();
  RawDb db(file);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('a', 'b')"), "0");
}

TEST_F(Library, AppliedListIsNotAppliedAgain) {
  ASSERT_EQ(migrate(), "");
  // A second run over a fully migrated file must change nothing in the dump.
  auto before = RawDb(file).dump();
  ASSERT_EQ(migrate(), "");
  EXPECT_EQ(RawDb(file).dump(), before);
}

}  // namespace
