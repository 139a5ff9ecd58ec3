/*
 * Tests prepare_database, which judges viewer.db in a data folder before start-up and acts on the
 * verdict. A healthy database is kept unchanged and its marker re-stamped. One that is missing,
 * truncated, badly headed, failing the quick check or carrying a refused migration record is moved
 * with its -wal and -shm files into db-quarantine/incident-<clock>, recorded in the marker and
 * returned as a warning. One SQLite cannot read is left alone as inconclusive. A failed move is
 * undone and returned as an error that stops start-up.
 */
#include "db_integrity/preflight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "db_integrity/marker.hpp"
#include "persistence/db_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using db_integrity::DbIntegrityWarning;
using db_integrity::Env;

// Small databases made on the spot, each showing one verdict.
namespace fixture {

// Sixty rows of 500 x characters, 30000 bytes of text, spread the table over several 4096-byte
// pages, so the file has pages 3 to 5 for damage_rows_then_error to overwrite.
void healthy(const fs::path& file) {
  dbtest::RawDb db(file);
  db.exec(
      "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO t (b) SELECT printf('%.500c', 'x') FROM n;");
}

// Setting user_version writes a valid database file that holds no table at all.
void without_tables(const fs::path& file) { dbtest::RawDb(file).exec("PRAGMA user_version = 7"); }

// A valid file whose header claims three free pages that the free list does not hold: SQLite
// opens it and its quick check answers with a finding, not an error.
void quick_check_fails(const fs::path& file) {
  // Once a healthy file is built, only header byte 39 changes, so every page stays as SQLite wrote
  // it.
  healthy(file);
  auto bytes = dbtest::read_bytes(file);
  bytes[39] = 3;
  dbtest::write_bytes(file, bytes);
}

// Noise over pages 3-5 of a valid file: the quick check first reports those pages as damaged and
// then stops with SQLITE_CORRUPT.
void damage_rows_then_error(const fs::path& file) {
  healthy(file);
  auto bytes = dbtest::read_bytes(file);
  // A fixed seed makes the noise the same on every run, and each byte is the top eight bits of the
  // state.
  std::uint32_t state = 12345;
  // The noise covers offsets 8192 up to 20480 and stops early if the file is shorter.
  for (std::size_t i = 2 * 4096; i < 5 * 4096 && i < bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  dbtest::write_bytes(file, bytes);
}

// The SQLite header followed by noise: SQLite refuses to read it at all.
void unreadable_after_header(const fs::path& file) {
  // Fifteen characters and the NUL pushed next make the header string. Then 300 bytes of 0x7f
  // follow, 316 bytes in all.
  std::string bytes("SQLite format 3", 15);
  bytes.push_back('\0');
  bytes += std::string(300, '\x7f');
  dbtest::write_bytes(file, bytes);
}

// The library database as the page's first load leaves it, then `tamper` run on its migration
// record from outside the program.
void migrated(const fs::path& file, const std::string& tamper = {}) {
  {
    // The enclosing block closes this connection before tamper opens its own handle on the file.
    auto c = persistence::Connection::open(file);
    ASSERT_TRUE(c) << c.error();
    auto applied = persistence::apply_migrations(**c, persistence::library_migrations());
    ASSERT_TRUE(applied) << applied.error();
  }
  if (!tamper.empty()) {
    // RawDb::exec answers an empty string when the SQL ran, so any other text fails the setup.
    ASSERT_EQ(dbtest::RawDb(file).exec(tamper), "");
  }
}

// The library database as a release whose last migration was `last` left it.
void migrated_until(const fs::path& file, std::int64_t last) {
  // With last set to 8, every migration numbered up to 8 is applied and the later ones stay
  // pending.
  std::vector<persistence::Migration> older;
  for (const auto& m : persistence::library_migrations())
    if (m.version <= last) older.push_back(m);
  auto c = persistence::Connection::open(file);
  ASSERT_TRUE(c) << c.error();
  auto applied = persistence::apply_migrations(**c, older);
  ASSERT_TRUE(applied) << applied.error();
}

// Writes size zero bytes, and the default size makes an empty file.
void touch(const fs::path& file, std::size_t size = 0) { dbtest::write_bytes(file, std::string(size, '\0')); }

}  // namespace fixture

struct Data : ::testing::Test {
  TempDir dir;
  fs::path db = dir.path() / "viewer.db";
  fs::path wal = dir.path() / "viewer.db-wal";
  fs::path shm = dir.path() / "viewer.db-shm";
  fs::path marker = dir.path() / "viewer.db.meta";
  fs::path quarantine = dir.path() / "db-quarantine";
  std::ostringstream log;
  // The clock is fixed, so every incident folder in these tests is named incident-1700000000123.
  std::uint64_t clock = 1700000000123;
  Env env{&log, [this] { return clock; }, Env::default_rename};

  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload yields an empty list for a folder that does not exist instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct PreflightCase {
  const char* name;
  std::function<void(Data&)> setup;
  std::optional<std::string> reason;     // the warning's reason, none for no warning
  std::vector<std::string> quarantined;  // names in the incident folder
  std::vector<std::string> left;         // names left in the data folder (besides marker and quarantine)
  // Checked only in cases with no warning: it says whether the marker must carry the new
  // verification time or stay exactly as it was.
  bool marker_written;
  const char* log_line;  // expected standard-error line prefix, or "" for no output
};

class Preflight : public Data, public ::testing::WithParamInterface<PreflightCase> {};

TEST_P(Preflight, ClassifiesAndActsOnTheVerdict) {
  const auto& c = GetParam();
  // setup gets the fixture itself, so it writes to this test's paths and can use its env.
  c.setup(*this);
  auto marker_before = fs::exists(marker) ? dbtest::read_bytes(marker) : std::string("<none>");
  // A folder or a missing file leaves this empty, which skips the unchanged-bytes check below.
  auto db_before = fs::is_regular_file(db) ? dbtest::read_bytes(db) : std::string();

  // The outer result fails only for an error that stops start-up. Its inner optional holds the
  // warning, present exactly when the case names a reason.
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->has_value(), c.reason.has_value());
  // kNoLine demands no output at all. Other expected lines are matched as prefixes, since the text
  // after them varies.
  if (*c.log_line == '\0') {
    EXPECT_EQ(log.str(), "");
  } else {
    EXPECT_EQ(log.str().rfind(c.log_line, 0), 0u) << log.str();
  }

  std::vector<std::string> left;
  for (const auto& n : names(dir.path())) {
    // The marker and the quarantine folder are checked separately below, so only the other names
    // are compared here.
    if (n != "viewer.db.meta" && n != "db-quarantine") left.push_back(n);
  }
  EXPECT_EQ(left, c.left);

  if (c.reason) {
    const auto& w = **r;
    EXPECT_EQ(w.reason, *c.reason);
    EXPECT_EQ(w.detected_at_ms, 1700000000123);
    EXPECT_EQ(w.quarantine_dir_name, "incident-1700000000123");
    // Exactly one incident folder exists, named from the fixed clock.
    EXPECT_EQ(names(quarantine), std::vector<std::string>{"incident-1700000000123"});
    EXPECT_EQ(names(quarantine / *w.quarantine_dir_name), c.quarantined);
    // The marker records the same incident the caller shows.
    auto m = db_integrity::read_marker(marker, env);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->last_incident, w);
    EXPECT_EQ(m->last_verified_at_ms, clock);
  } else {
    EXPECT_FALSE(fs::exists(quarantine));
    if (!db_before.empty()) {
      EXPECT_EQ(dbtest::read_bytes(db), db_before) << "a kept database is never changed";
    }
    if (c.marker_written) {
      auto m = db_integrity::read_marker(marker, env);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->last_verified_at_ms, clock);
    } else {
      // Without a new marker the file must keep its bytes, and an absent marker must stay absent.
      auto marker_after = fs::exists(marker) ? dbtest::read_bytes(marker) : std::string("<none>");
      EXPECT_EQ(marker_after, marker_before);
    }
  }
}

const char* const kNoLine = "";
const char* const kRecordRefused = "[db-integrity] the library database's migration record is refused: ";
const char* const kRecordBehind = "[db-integrity] the library database's migration record is behind its own schema: ";
const char* const kInconclusive = "[db-integrity] preflight was inconclusive; preserving the database unchanged: ";

// A marker with no database and sidecars with no database both read as missing. 99 bytes, short of
// SQLite's 100-byte header, read as truncated. 100 zero bytes, or a folder, read as bad-header. A
// changed checksum, a failed row, an unknown version or an unreadable checksum each refuse the
// migration record with the refused line, while lost rows log the behind-schema line. An empty
// folder gives no verdict and writes no marker.
INSTANTIATE_TEST_SUITE_P(
    Databases, Preflight,
    ::testing::Values(
        PreflightCase{"EmptyFolder", [](Data&) {}, std::nullopt, {}, {}, false, kNoLine},
        PreflightCase{
            "Healthy", [](Data& d) { fixture::healthy(d.db); }, std::nullopt, {}, {"viewer.db"}, true, kNoLine},
        PreflightCase{"HealthyWithoutTables",
                      [](Data& d) { fixture::without_tables(d.db); },
                      std::nullopt,
                      {},
                      {"viewer.db"},
                      true,
                      "[db-integrity] database is physically healthy but has no application tables; migrations will "
                      "validate its logical schema\n"},
        PreflightCase{
            "OnlyMarker",
            [](Data& d) { ASSERT_TRUE(db_integrity::write_marker(d.marker, std::nullopt, std::nullopt, d.env)); },
            "missing",
            {},
            {},
            true,
            kNoLine},
        PreflightCase{"OnlySidecars",
                      [](Data& d) {
                        // Ten bytes each, so the sidecars are not empty files, and both are moved
                        // into the incident folder.
                        fixture::touch(d.wal, 10);
                        fixture::touch(d.shm, 10);
                      },
                      "missing",
                      {"viewer.db-shm", "viewer.db-wal"},
                      {},
                      true,
                      kNoLine},
        PreflightCase{"TruncatedWithWal",
                      [](Data& d) {
                        // 99 bytes, one short of the header, with a 32-byte wal beside it; both
                        // files are quarantined.
                        fixture::touch(d.db, 99);
                        fixture::touch(d.wal, 32);
                      },
                      "truncated",
                      {"viewer.db", "viewer.db-wal"},
                      {},
                      true,
                      kNoLine},
        PreflightCase{
            "ZeroHeader", [](Data& d) { fixture::touch(d.db, 100); }, "bad-header", {"viewer.db"}, {}, true, kNoLine},
        PreflightCase{"FolderNamedLikeTheDatabase",
                      [](Data& d) {
                        // A folder where the database file should be is read as a bad header and
                        // moved with its contents.
                        fs::create_directory(d.db);
                        fixture::touch(d.db / "inside", 3);
                      },
                      "bad-header",
                      {"viewer.db"},
                      {},
                      true,
                      kNoLine},
        PreflightCase{"QuickCheckFindsDamage",
                      [](Data& d) {
                        fixture::quick_check_fails(d.db);
                        // The empty sidecars are quarantined along with the damaged file.
                        fixture::touch(d.wal);
                        fixture::touch(d.shm);
                      },
                      "quick-check-failed",
                      {"viewer.db", "viewer.db-shm", "viewer.db-wal"},
                      {},
                      true,
                      kNoLine},
        PreflightCase{"QuickCheckReportsDamageThenStops",
                      [](Data& d) { fixture::damage_rows_then_error(d.db); },
                      "quick-check-failed",
                      {"viewer.db"},
                      {},
                      true,
                      kNoLine},
        PreflightCase{"MigratedLibrary",
                      [](Data& d) { fixture::migrated(d.db); },
                      std::nullopt,
                      {},
                      {"viewer.db"},
                      true,
                      kNoLine},
        // A database the migration runner would refuse at every start is moved aside and named, not
        // left to show an empty library.
        PreflightCase{
            "RecordChecksumChanged",
            [](Data& d) { fixture::migrated(d.db, "UPDATE schema_migrations SET checksum = 'x' WHERE version = 4"); },
            "migration-record-refused",
            {"viewer.db"},
            {},
            true,
            kRecordRefused},
        PreflightCase{
            "RecordMarksAFailure",
            [](Data& d) { fixture::migrated(d.db, "UPDATE schema_migrations SET success = 0 WHERE version = 9"); },
            "migration-record-refused",
            {"viewer.db"},
            {},
            true,
            kRecordRefused},
        PreflightCase{"RecordHasAnUnknownVersion",
                      [](Data& d) {
                        // The new row takes version 10 and the name 'later', and copies
                        // installed_at and checksum from row 9.
                        fixture::migrated(
                            d.db,
                            "INSERT INTO schema_migrations SELECT 10, 'later', installed_at, 1, checksum, 0 "
                            "FROM schema_migrations WHERE version = 9");
                      },
                      "migration-record-refused",
                      {"viewer.db"},
                      {},
                      true,
                      kRecordRefused},
        PreflightCase{
            "RecordUnreadable",
            [](Data& d) { fixture::migrated(d.db, "UPDATE schema_migrations SET checksum = 5 WHERE version = 2"); },
            "migration-record-refused",
            {"viewer.db"},
            {},
            true,
            kRecordRefused},
        // Rows deleted from the record from outside: the runner would run those migrations again.
        // One that fails on what it made the first time would fail at every start.
        PreflightCase{"RecordLostItsLastRow",
                      [](Data& d) { fixture::migrated(d.db, "DELETE FROM schema_migrations WHERE version = 9"); },
                      "migration-record-refused",
                      {"viewer.db"},
                      {},
                      true,
                      kRecordBehind},
        PreflightCase{"RecordLostARowInTheMiddle",
                      [](Data& d) { fixture::migrated(d.db, "DELETE FROM schema_migrations WHERE version = 4"); },
                      "migration-record-refused",
                      {"viewer.db"},
                      {},
                      true,
                      kRecordBehind},
        PreflightCase{"RecordLostEveryRow",
                      [](Data& d) { fixture::migrated(d.db, "DELETE FROM schema_migrations"); },
                      "migration-record-refused",
                      {"viewer.db"},
                      {},
                      true,
                      kRecordBehind},
        // A migration that runs again as it ran the first time (it only makes what is missing)
        // leaves nothing to refuse; nor does a database of an earlier release, whose pending
        // migrations apply to its schema. Neither database is changed by the preflight.
        PreflightCase{"RecordLostARowThatRunsAgain",
                      [](Data& d) { fixture::migrated(d.db, "DELETE FROM schema_migrations WHERE version = 7"); },
                      std::nullopt,
                      {},
                      {"viewer.db"},
                      true,
                      kNoLine},
        PreflightCase{"EarlierReleasesLibrary",
                      [](Data& d) { fixture::migrated_until(d.db, 8); },
                      std::nullopt,
                      {},
                      {"viewer.db"},
                      true,
                      kNoLine},
        PreflightCase{"EarlierReleasesLibraryWithAPageTable",
                      [](Data& d) {
                        fixture::migrated_until(d.db, 2);
                        // A table, index and view made outside the migrations are accepted beside
                        // the older schema.
                        ASSERT_EQ(dbtest::RawDb(d.db).exec("CREATE TABLE kept_notes (id INTEGER PRIMARY KEY, t TEXT); "
                                                           "CREATE INDEX kept_notes_t ON kept_notes (t); "
                                                           "CREATE VIEW kept_view AS SELECT t FROM kept_notes"),
                                  "");
                      },
                      std::nullopt,
                      {},
                      {"viewer.db"},
                      true,
                      kNoLine},
        PreflightCase{"SqliteCannotReadIt",
                      [](Data& d) { fixture::unreadable_after_header(d.db); },
                      std::nullopt,
                      {},
                      {"viewer.db"},
                      false,
                      kInconclusive}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The folder goes into the incident folder whole, with its file inside it.
TEST_F(Data, FolderIncidentIsMovedWhole) {
  fs::create_directory(db);
  fixture::touch(db / "inside", 3);
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(names(quarantine / "incident-1700000000123" / "viewer.db"), std::vector<std::string>{"inside"});
}

TEST_F(Data, HealthyStartKeepsCreationAndIncidentAndLeavesNoSidecar) {
  fixture::healthy(db);
  DbIntegrityWarning old{"truncated", "incident-10", 10};
  clock = 100;
  // An older marker is written at clock 100 with an earlier incident.
  ASSERT_TRUE(db_integrity::write_marker(marker, std::nullopt, old, env));
  clock = 200;
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_TRUE(r && !*r);
  // The healthy preflight keeps creation at 100 and the old incident, and only moves verification
  // to 200.
  EXPECT_EQ(db_integrity::read_marker(marker, env), (db_integrity::DbMarker{1, 100, 200, old}));
  // Checking the database leaves no -wal or -shm file beside it.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"viewer.db", "viewer.db.meta"}));
}

TEST_F(Data, UnsupportedMarkerBesideHealthyDatabaseIsReplaced) {
  fixture::healthy(db);
  dbtest::write_bytes(marker, R"({"version":2,"createdAtMs":1,"lastVerifiedAtMs":2,"lastIncident":null})");
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(log.str(), "[db-integrity] replacing an unsupported database marker\n");
  // The version 2 marker is replaced with a fresh one stamped at the current clock, not repaired.
  EXPECT_EQ(db_integrity::read_marker(marker, env), (db_integrity::DbMarker{1, clock, clock, std::nullopt}));
}

TEST_F(Data, TakenIncidentNamesGetACounter) {
  fixture::touch(db, 50);
  // The base name and the -1 name are taken, so the incident goes to -2 and the existing folders
  // are left as they were.
  fs::create_directories(quarantine / "incident-1700000000123");
  fs::create_directories(quarantine / "incident-1700000000123-1");
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->quarantine_dir_name, "incident-1700000000123-2");
  EXPECT_EQ(names(quarantine / "incident-1700000000123-2"), std::vector<std::string>{"viewer.db"});
  EXPECT_TRUE(fs::is_empty(quarantine / "incident-1700000000123"));
}

TEST_F(Data, FailedMoveUndoesTheQuarantineAndStopsStartUp) {
  fixture::quick_check_fails(db);
  dbtest::write_bytes(wal, "wal bytes");
  auto db_before = dbtest::read_bytes(db);
  std::vector<std::string> attempts;
  // Each rename is logged as file>destination folder. The wal's move fails after the database has
  // already gone into the incident folder.
  env.rename = [&](const fs::path& from, const fs::path& to) {
    attempts.push_back(from.filename().string() + ">" + to.parent_path().filename().string());
    if (from.filename() == "viewer.db-wal") return std::make_error_code(std::errc::permission_denied);
    return Env::default_rename(from, to);
  };
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Database recovery stopped before startup because the unreadable database could not be preserved safely: "
            "Permission denied (os error 13)");
  // The third attempt moves the database back from the incident folder into the data folder.
  EXPECT_EQ(attempts,
            (std::vector<std::string>{"viewer.db>incident-1700000000123", "viewer.db-wal>incident-1700000000123",
                                      "viewer.db>" + dir.path().filename().string()}));
  EXPECT_EQ(dbtest::read_bytes(db), db_before);
  EXPECT_EQ(dbtest::read_bytes(wal), "wal bytes");
  EXPECT_TRUE(fs::is_empty(quarantine)) << "the empty incident folder is removed";
  // A failed quarantine writes no marker.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Data, FailedUndoIsNamedInTheFatalText) {
  fixture::touch(db, 10);
  fixture::touch(wal, 10);
  fixture::touch(shm, 10);
  env.rename = [&](const fs::path& from, const fs::path& to) {
    // The shm move fails with EIO after the database and the wal were moved, so both need moving
    // back.
    if (from.filename() == "viewer.db-shm") return std::make_error_code(std::errc::io_error);
    // Both moves back out of the incident folder fail, each with its own error: the text names the
    // last undo attempted, the one of the database itself.
    if (from.parent_path().filename().string().rfind("incident-", 0) == 0) {
      if (from.filename() == "viewer.db-wal") return std::make_error_code(std::errc::permission_denied);
      return std::make_error_code(std::errc::read_only_file_system);
    }
    return Env::default_rename(from, to);
  };
  auto r = db_integrity::prepare_database(dir.path(), env);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("quarantine failed (Input/output error (os error 5)) and rollback failed (Read-only file "
                           "system (os error 30))"),
            std::string::npos)
      << r.error();
}

TEST_F(Data, DataFolderThatCannotBeMadeSkipsThePreflight) {
  fixture::touch(dir.path() / "file");
  // The path runs through a regular file, so the data folder cannot be made. The preflight is
  // skipped with a log line, and neither an error nor a warning comes back.
  auto r = db_integrity::prepare_database(dir.path() / "file" / "app", env);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(log.str().rfind("[db-integrity] unable to prepare app data directory; continuing without preflight: ", 0),
            0u)
      << log.str();
}

TEST_F(Data, UnwritableMarkerAfterQuarantineStillWarns) {
  fixture::touch(db, 10);
  env.rename = [](const fs::path& from, const fs::path& to) {
    // Only the marker's install fails, with ENOSPC, after the 10-byte file has been quarantined.
    if (to.filename() == "viewer.db.meta") return std::make_error_code(std::errc::no_space_on_device);
    return Env::default_rename(from, to);
  };
  auto r = db_integrity::prepare_database(dir.path(), env);
  // The warning is returned even though the incident was not recorded.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->reason, "truncated");
  EXPECT_EQ(log.str(),
            "[db-integrity] unable to record the recovery incident: No space left on device (os error 28)\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"db-quarantine"}) << "the temporary marker is removed";
}

}  // namespace
