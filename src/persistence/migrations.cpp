/*
 * Checks and applies the library's embedded schema migrations, using a record table inside the
 * database that holds one row per applied version, its success flag and the SHA-256 hex of its
 * text. Each entry point first reads that record and decides whether to refuse the database: an
 * unreadable row, an unknown version, a failed version or a changed text. apply_migrations then
 * runs each unrecorded migration in its own transaction together with its record row.
 * pending_migration_conflict runs the same pending migrations on an in-memory copy of the schema
 * and record to find the first that would fail. migration_record_refusal only reports the refusal.
 */
#include "persistence/migrations.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "common/atomic_file.hpp"
#include "persistence/migration_texts.hpp"

namespace persistence {

namespace {

// One row of kListed, paired by index with the embedded text at the same index.
struct Listed {
  std::int64_t version;
  const char* description;
};

// Versions and descriptions, in the order of the embedded texts.
constexpr std::array<Listed, 9> kListed{{
    {1, "initial_schema"},
    {2, "scan_cache_compat"},
    {3, "comments_sync"},
    {4, "study_notes_sync"},
    {5, "reports_sync"},
    {6, "sync_core"},
    {7, "import_tracking"},
    {8, "instrumentation"},
    {9, "drop_last_seen_from_instrumentation"},
}};

// Example: version 3 gives "migration 3 (comments_sync)".
std::string describe(const Migration& m) {
  return "migration " + std::to_string(m.version) + " (" + m.description + ")";
}

struct Recorded {
  bool success;
  std::string checksum;
};

// The record as read, or why the runner refuses it. An error is SQLite's, reading it at all.
struct RecordRead {
  // Keyed by version, so the rows iterate in ascending version order.
  std::map<std::int64_t, Recorded> rows;
  // Set here only when a row has the wrong column types; check_record may fill it later from the
  // rows.
  std::optional<std::string> refusal;
};

Result<RecordRead> read_record(sqlite3* db) {
  RecordRead out;
  QUILLORA_TRY(exists, sqlite::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  if (auto b = sqlite::bind_text(db, exists.get(), 1, kMigrationRecordTable); !b) return fail(b.error());
  int rc = sqlite3_step(exists.get());
  // No table of that name gives empty rows and no refusal, so every listed migration counts as
  // pending.
  if (rc == SQLITE_DONE) return out;
  if (rc != SQLITE_ROW) return fail(sqlite::error_text(db));

  // Named in main: a temporary table of the same name must not stand in for the record.
  QUILLORA_TRY(rows, sqlite::prepare(db, std::string("SELECT version, success, checksum FROM main.") +
                                             kMigrationRecordTable + " ORDER BY version"));
  for (;;) {
    rc = sqlite3_step(rows.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite::error_text(db));
    // A NULL or non-integer version, or any other wrong storage type, stops the read with a
    // refusal rather than an error.
    if (sqlite3_column_type(rows.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(rows.get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_type(rows.get(), 2) != SQLITE_TEXT) {
      out.refusal = "the migration record is unreadable; refusing to open the database";
      return out;
    }
    out.rows[sqlite3_column_int64(rows.get(), 0)] =
        Recorded{sqlite3_column_int64(rows.get(), 1) != 0, sqlite::column_text(rows.get(), 2)};
  }
  return out;
}

// Walks the record in ascending version order and returns the first problem. With version 2 failed
// and version 12 unknown, version 2 is the one named. Listed versions missing from the record are
// not refused; they are the pending ones.
std::optional<std::string> refusal_of(const std::map<std::int64_t, Recorded>& record,
                                      const std::vector<Migration>& migrations) {
  std::map<std::int64_t, const Migration*> listed;
  for (const auto& m : migrations) listed[m.version] = &m;
  for (const auto& [version, rec] : record) {
    auto it = listed.find(version);
    if (it == listed.end()) {
      return "migration " + std::to_string(version) +
             " is recorded as applied but is unknown to this release (the database was written by a later "
             "release); refusing to open the database";
    }
    if (!rec.success) {
      return describe(*it->second) + " is recorded as failed; refusing to open the database";
    }
    // The recorded checksum is compared with a fresh hash of this release's text, so a shipped
    // text changed by even one byte refuses the database.
    if (rec.checksum != migration_checksum(it->second->sql)) {
      return describe(*it->second) +
             " was applied from a different text than this release holds; refusing to open the database";
    }
  }
  return std::nullopt;
}

Result<RecordRead> check_record(sqlite3* db, const std::vector<Migration>& migrations) {
  QUILLORA_TRY(read, read_record(db));
  // A type refusal found while reading takes precedence; otherwise the rows are judged against the
  // list.
  if (!read.refusal) read.refusal = refusal_of(read.rows, migrations);
  return read;
}

// Runs the text and inserts its record row in one run_in_transaction call, so either both land or
// neither does. The error is prefixed with the migration's description.
Result<void> apply_one(Connection& connection, const Migration& m) {
  sqlite3* db = connection.handle();
  auto body = [&]() -> Result<void> {
    auto started = std::chrono::steady_clock::now();
    // The text itself must not end or split the transaction that keeps it together with its record.
    connection.refuse_transaction_control(true);
    auto ran = sqlite::exec(db, m.sql.c_str());
    // Cleared before the result is checked, so a failing text does not leave the connection
    // refusing transaction control.
    connection.refuse_transaction_control(false);
    if (!ran) return fail(ran.error());
    // Only the text's own run is timed, in microseconds; the record insert is not included.
    auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    QUILLORA_TRY(insert, sqlite::prepare(db, std::string("INSERT INTO main.") + kMigrationRecordTable +
                                                 " (version, description, installed_at, success, checksum, "
                                                 "execution_time_us) VALUES (?, ?, ?, 1, ?, ?)"));
    auto* s = insert.get();
    if (auto r = sqlite::bind_int64(db, s, 1, m.version); !r) return r;
    if (auto r = sqlite::bind_text(db, s, 2, m.description); !r) return r;
    if (auto r = sqlite::bind_int64(db, s, 3, now_ms()); !r) return r;
    if (auto r = sqlite::bind_text(db, s, 4, migration_checksum(m.sql)); !r) return r;
    if (auto r = sqlite::bind_int64(db, s, 5, static_cast<std::int64_t>(elapsed)); !r) return r;
    return sqlite::step_to_end(db, s);
  };
  auto done = run_in_transaction(db, body);
  if (!done) return fail(describe(m) + " failed: " + done.error().message);
  return {};
}

// IF NOT EXISTS lets the same call serve a fresh database, one that already has a record, and the
// scratch copy.
Result<void> create_record_table(sqlite3* db) {
  if (auto made = sqlite::exec(db, (std::string("CREATE TABLE IF NOT EXISTS main.") + kMigrationRecordTable +
                                    " (\n"
                                    "    version INTEGER PRIMARY KEY,\n"
                                    "    description TEXT NOT NULL,\n"
                                    "    installed_at INTEGER NOT NULL,\n"
                                    "    success INTEGER NOT NULL,\n"
                                    "    checksum TEXT NOT NULL,\n"
                                    "    execution_time_us INTEGER NOT NULL\n"
                                    ")")
                                       .c_str());
      !made) {
    return fail("unable to create the migration record: " + made.error());
  }
  return {};
}

}  // namespace

const std::vector<Migration>& library_migrations() {
  static const std::vector<Migration> list = [] {
    // The loop also stops at the embedded count, so fewer embedded texts give a shorter list
    // rather than a read past the array.
    static_assert(kListed.size() == 9);
    std::vector<Migration> out;
    for (std::size_t i = 0; i < kListed.size() && i < embedded::migration_text_count; ++i) {
      const auto& text = embedded::migration_texts[i];
      // The text is copied from the embedded bytes by size, so it needs no terminating NUL.
      out.push_back(Migration{kListed[i].version, kListed[i].description,
                              std::string(reinterpret_cast<const char*>(text.data), text.size), MigrationKind::Up});
    }
    return out;
  }();
  return list;
}

std::string migration_checksum(const std::string& sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A failure at any step of the digest falls through to the fixed string below.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), sql.data(), sql.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    // Never equal to a recorded checksum, so a failing digest refuses instead of passing.
    return "unavailable";
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first. A byte 0xA7 gives "a7",
  // and SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// Only reads and judges the record, with no writes, so a read-only handle is enough.
Result<std::optional<std::string>> migration_record_refusal(sqlite3* db, const std::vector<Migration>& migrations) {
  QUILLORA_TRY(checked, check_record(db, migrations));
  return checked.refusal;
}

Result<void> apply_migrations(Connection& connection, const std::vector<Migration>& migrations) {
  sqlite3* db = connection.handle();
  QUILLORA_TRY(checked, check_record(db, migrations));
  if (checked.refusal) return fail(*checked.refusal);
  const auto& record = checked.rows;

  // When nothing is pending the record table is not even created, so an up-to-date database
  // receives no write.
  bool has_pending = false;
  for (const auto& m : migrations) has_pending = has_pending || !record.count(m.version);
  if (!has_pending) return {};

  if (auto made = create_record_table(db); !made) return made;
  for (const auto& m : migrations) {
    // Recorded versions are skipped and the rest run in list order. The first failure stops the
    // loop, and the migrations before it stay committed.
    if (record.count(m.version)) continue;
    if (auto ok = apply_one(connection, m); !ok) return ok;
  }
  return {};
}

Result<std::optional<std::string>> pending_migration_conflict(sqlite3* db, const std::vector<Migration>& migrations) {
  QUILLORA_TRY(checked, check_record(db, migrations));
  // A refused record yields no conflict here; reporting the refusal is migration_record_refusal's
  // job.
  if (checked.refusal) return std::optional<std::string>();
  std::vector<const Migration*> pending;
  for (const auto& m : migrations)
    if (!checked.rows.count(m.version)) pending.push_back(&m);
  if (pending.empty()) return std::optional<std::string>();

  // The pending texts run on a scratch connection, so db itself is never written.
  QUILLORA_TRY(scratch, Connection::open_scratch());
  sqlite3* copy = scratch->handle();
  // The schema alone, tables before what refers to them. Each text is one CREATE statement, as
  // SQLite itself reads it when it opens the database; anything else is not copied but refused.
  QUILLORA_TRY(schema, sqlite::prepare(db,
                                       "SELECT sql FROM main.sqlite_schema WHERE sql IS NOT NULL AND "
                                       "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY CASE type WHEN "
                                       "'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' THEN 2 ELSE 3 END, rowid"));
  for (;;) {
    int rc = sqlite3_step(schema.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite::error_text(db));
    std::string sql = sqlite::column_text(schema.get(), 0);
    std::size_t tail = 0;
    QUILLORA_TRY(statement, sqlite::prepare(copy, sql, &tail));
    // prepare gives a null statement for a text of blanks or comments, and anything after the
    // first statement must be blanks or comments; either case refuses the copy.
    if (!statement || !sqlite::only_blanks_and_comments(std::string_view(sql).substr(tail)))
      return fail(std::string("the database's schema holds a text that is not one statement"));
    if (auto done = sqlite::step_to_end(copy, statement.get()); !done)
      return fail("the database's schema cannot be copied: " + done.error());
  }
  // If the copied schema already held the record table, this does nothing; otherwise the table is
  // made here.
  if (auto made = create_record_table(copy); !made) return fail(made.error());
  // The recorded rows, so that each migration sees the record it would see.
  for (const auto& [version, recorded] : checked.rows) {
    // No check reads the description, time or duration, so an empty text and zeros fill them.
    QUILLORA_TRY(row, sqlite::prepare(copy, std::string("INSERT OR REPLACE INTO main.") + kMigrationRecordTable +
                                                " (version, description, installed_at, success, checksum, "
                                                "execution_time_us) VALUES (?, '', 0, ?, ?, 0)"));
    if (auto r = sqlite::bind_int64(copy, row.get(), 1, version); !r) return fail(r.error());
    if (auto r = sqlite::bind_int64(copy, row.get(), 2, recorded.success ? 1 : 0); !r) return fail(r.error());
    if (auto r = sqlite::bind_text(copy, row.get(), 3, recorded.checksum); !r) return fail(r.error());
    if (auto r = sqlite::step_to_end(copy, row.get()); !r) return fail(r.error());
  }
  for (const Migration* m : pending) {
    // A failing migration is the answer and is returned as a value; only failures in building the
    // copy are errors.
    if (auto applied = apply_one(*scratch, *m); !applied) return std::optional<std::string>(applied.error());
  }
  return std::optional<std::string>();
}

}  // namespace persistence
