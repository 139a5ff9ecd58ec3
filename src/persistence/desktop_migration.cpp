/*
 * Turns the page's one-time import batch from JSON into typed rows, then writes those rows into a
 * loaded library database inside one transaction. parse_desktop_migration_batch reads each of the
 * five lists through read_list and RowReader, and stops at the first bad row with an error naming
 * its list, index and field. apply_desktop_migration takes an isolated lease on the named database
 * and runs write_batch inside run_in_transaction. write_batch prepares one statement per table and
 * runs it for every row through run_row. Notes and comments already stored are left alone, while
 * reports and config entries are overwritten, so applying the same batch twice gives the same
 * rows.
 */
#include "persistence/desktop_migration.hpp"

#include <limits>
#include <ostream>

#include "persistence/commands.hpp"
#include "persistence/loaded_databases.hpp"

namespace persistence {

namespace {

// Reads one field of a row object by key. A missing key or a wrong JSON type becomes an error
// prefixed with the row's position, e.g. "comments[3]: missing field `time`".
class RowReader {
 public:
  // Holds a reference to `row`, so it must not outlive that JSON; read_list builds one per element
  // and drops it before the next.
  RowReader(const nlohmann::json& row, std::string where) : row_(row), where_(std::move(where)) {}

  Result<std::string> text(const char* key) const {
    auto it = row_.find(key);
    if (it == row_.end()) return fail(missing(key));
    if (!it->is_string()) return fail(where_ + ": `" + key + "` must be a string");
    return it->get<std::string>();
  }

  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // get<std::int64_t> would wrap 9223372036854775808 into a negative number. nlohmann stores
  // non-negative literals as unsigned, so they take the first branch: 9223372036854775807 passes
  // and one more is refused. A float such as 1.5, or a string "3", fails both tests.
  Result<std::int64_t> integer(const char* key) const {
    auto it = row_.find(key);
    if (it == row_.end()) return fail(missing(key));
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(where_ + ": `" + key + "` does not fit a signed 64-bit integer");
      }
      return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return fail(where_ + ": `" + key + "` must be an integer");
  }

 private:
  std::string missing(const char* key) const { return where_ + ": missing field `" + key + "`"; }
  const nlohmann::json& row_;
  std::string where_;
};

// Reads the list under `key` in `batch` and passes each element to `read_row` through a RowReader.
// The first element that is not an object, or has a bad field, ends the whole read, so either
// every row comes back or none does. An empty list is accepted and gives no rows.
template <typename Row, typename ReadRow>
Result<std::vector<Row>> read_list(const nlohmann::json& batch, const char* key, ReadRow&& read_row) {
  auto it = batch.find(key);
  if (it == batch.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_array()) return fail(std::string("`") + key + "` must be a list");
  std::vector<Row> rows;
  rows.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& item = (*it)[i];
    // Position label used in every error for this element, e.g. "reports[2]".
    std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    if (!item.is_object()) return fail(where + " must be an object");
    RowReader r(item, where);
    auto row = read_row(r);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Assigns a field's value, or returns its error from the enclosing row lambda. The do/while(0)
// lets it stand as one statement before a semicolon. It is undefined again right after the parser.
#define ROW_FIELD(target, expr)       \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    target = std::move(*v_);          \
  } while (0)

using Statement = sqlite::StmtPtr;

// Binds `values` in order and steps the statement once; the statement is reset for the next row.
template <typename... Values>
Result<void> run_row(sqlite3* db, sqlite3_stmt* stmt, const Values&... values) {
  // Resetting first also recovers a statement left mid-step when a previous call returned on a
  // bind error, before reaching its own reset.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // SQLite parameters are 1-based, and the index is raised before each bind, so the first value
  // goes to ?1.
  int index = 0;
  Result<void> bound;
  auto bind_one = [&](const auto& v) {
    // Once a bind fails, the remaining ones are skipped, so `bound` keeps the first error.
    if (!bound) return;
    ++index;
    // std::int64_t fields bind as integers; every other field (all std::string here) binds as
    // text.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::int64_t>) {
      bound = sqlite::bind_int64(db, stmt, index, v);
    } else {
      bound = sqlite::bind_text(db, stmt, index, v);
    }
  };
  (bind_one(values), ...);
  if (!bound) return bound;
  auto done = sqlite::step_to_end(db, stmt);
  // Leaves the statement idle between rows and before the caller commits. The result was already
  // taken from the step.
  sqlite3_reset(stmt);
  return done;
}

// A fresh version 4 UUID per row, built by SQLite as the migrations build theirs.
constexpr const char* kUuidSql =
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-' || "
    "'4' || substr(lower(hex(randomblob(2))), 2) || '-' || "
    "substr('89ab', abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))), 2) || '-' || "
    "lower(hex(randomblob(6)))";

// Writes the five lists in a fixed order on `db`, which the caller has already put inside its
// transaction. The first failing row ends the write with an error that names that row, and the
// caller's rollback then undoes every earlier row. Each statement is prepared once and reused for
// all rows of its list.
Result<void> write_batch(sqlite3* db, const DesktopMigrationBatch& batch, const std::filesystem::path& reports_dir,
                         std::ostream& warnings) {
  auto prepare = [db](const std::string& sql) { return sqlite::prepare(db, sql); };

  // A note already stored for the study keeps its existing text; the import does not overwrite it.
  QUILLORA_TRY(study, prepare("INSERT INTO study_notes (study_uid, description, updated_at) VALUES (?, ?, ?) "
                              "ON CONFLICT(study_uid) DO NOTHING"));
  for (const auto& row : batch.study_notes) {
    if (auto r = run_row(db, study.get(), row.study_uid, row.description, row.updated_at); !r) {
      return fail("Failed to import study note " + row.study_uid + ": " + r.error());
    }
  }

  QUILLORA_TRY(series, prepare("INSERT INTO series_notes (study_uid, series_uid, description, updated_at) "
                               "VALUES (?, ?, ?, ?) ON CONFLICT(study_uid, series_uid) DO NOTHING"));
  for (const auto& row : batch.series_notes) {
    if (auto r = run_row(db, series.get(), row.study_uid, row.series_uid, row.description, row.updated_at); !r) {
      return fail("Failed to import series note " + row.study_uid + " / " + row.series_uid + ": " + r.error());
    }
  }

  // The existence test keeps a repeated comment from being attempted at all: an insert ignored on
  // its conflict still uses up an AUTOINCREMENT id, so a second run of the batch would change the
  // database after all.
  QUILLORA_TRY(comment, prepare(std::string("INSERT OR IGNORE INTO comments (study_uid, series_uid, text, time, "
                                            "record_uuid, created_at, updated_at) SELECT ?1, ?2, ?3, ?4, ") +
                                kUuidSql +
                                ", ?4, ?4 WHERE NOT EXISTS (SELECT 1 FROM comments WHERE study_uid = ?1 AND "
                                "series_uid = ?2 AND text = ?3 AND time = ?4)"));
  // ?4 supplies time, created_at and updated_at alike, and the UUID is computed anew for each
  // inserted row. Because the test matches all four values, two comments in one batch with the
  // same study, series, text and time become one row.
  for (const auto& row : batch.comments) {
    if (auto r = run_row(db, comment.get(), row.study_uid, row.series_uid, row.text, row.time); !r) {
      return fail("Failed to import comment for " + row.study_uid + ": " + r.error());
    }
  }

  // A report with an existing id has every other column replaced with the batch's values, so a
  // repeated run rewrites the same row.
  QUILLORA_TRY(report, prepare("INSERT INTO reports (id, study_uid, name, type, size, file_path, added_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                               "study_uid = excluded.study_uid, name = excluded.name, type = excluded.type, "
                               "size = excluded.size, file_path = excluded.file_path, "
                               "added_at = excluded.added_at, updated_at = excluded.updated_at"));
  for (const auto& row : batch.reports) {
    // The page later serves and deletes the file a report row names; only the reports folder may
    // be named, or an imported row could point the page at any file of the user's. Such a row is
    // left out on its own: refusing the whole batch would refuse it again at every start.
    if (!report_path_allowed(row.file_path, reports_dir)) {
      // The warning goes to the caller's stream, and the batch still succeeds without this report.
      warnings << "[desktop-migration] skipped report " << row.id << ": its file " << row.file_path
               << " is outside the reports folder " << reports_dir.string() << "\n";
      continue;
    }
    if (auto r = run_row(db, report.get(), row.id, row.study_uid, row.name, row.type, row.size, row.file_path,
                         row.added_at, row.updated_at);
        !r) {
      return fail("Failed to import report " + row.id + ": " + r.error());
    }
  }

  // Config entries are upserted by key, so the batch's value replaces a stored one.
  QUILLORA_TRY(config,
               prepare("INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  for (const auto& row : batch.app_config) {
    if (auto r = run_row(db, config.get(), row.key, row.value, row.updated_at); !r) {
      return fail("Failed to import app config " + row.key + ": " + r.error());
    }
  }
  return {};
}

}  // namespace

// The lists are read in a fixed order, study notes first, so when several lists are wrong the
// error names the first one in that order.
Result<DesktopMigrationBatch> parse_desktop_migration_batch(const nlohmann::json& json) {
  if (!json.is_object()) return fail("the batch must be an object");
  DesktopMigrationBatch batch;
  QUILLORA_TRY(study, read_list<StudyNoteRow>(json, "studyNotes", [](const RowReader& r) -> Result<StudyNoteRow> {
                 StudyNoteRow row;
                 ROW_FIELD(row.study_uid, r.text("studyUid"));
                 ROW_FIELD(row.description, r.text("description"));
                 ROW_FIELD(row.updated_at, r.integer("updatedAt"));
                 return row;
               }));
  QUILLORA_TRY(series, read_list<SeriesNoteRow>(json, "seriesNotes", [](const RowReader& r) -> Result<SeriesNoteRow> {
                 SeriesNoteRow row;
                 ROW_FIELD(row.study_uid, r.text("studyUid"));
                 ROW_FIELD(row.series_uid, r.text("seriesUid"));
                 ROW_FIELD(row.description, r.text("description"));
                 ROW_FIELD(row.updated_at, r.integer("updatedAt"));
                 return row;
               }));
  QUILLORA_TRY(comments, read_list<CommentRow>(json, "comments", [](const RowReader& r) -> Result<CommentRow> {
                 CommentRow row;
                 ROW_FIELD(row.study_uid, r.text("studyUid"));
                 ROW_FIELD(row.series_uid, r.text("seriesUid"));
                 ROW_FIELD(row.text, r.text("text"));
                 ROW_FIELD(row.time, r.integer("time"));
                 return row;
               }));
  QUILLORA_TRY(reports, read_list<ReportRow>(json, "reports", [](const RowReader& r) -> Result<ReportRow> {
                 ReportRow row;
                 ROW_FIELD(row.id, r.text("id"));
                 ROW_FIELD(row.study_uid, r.text("studyUid"));
                 ROW_FIELD(row.name, r.text("name"));
                 ROW_FIELD(row.type, r.text("type"));
                 ROW_FIELD(row.size, r.integer("size"));
                 ROW_FIELD(row.file_path, r.text("filePath"));
                 ROW_FIELD(row.added_at, r.integer("addedAt"));
                 ROW_FIELD(row.updated_at, r.integer("updatedAt"));
                 return row;
               }));
  QUILLORA_TRY(config, read_list<AppConfigRow>(json, "appConfig", [](const RowReader& r) -> Result<AppConfigRow> {
                 AppConfigRow row;
                 ROW_FIELD(row.key, r.text("key"));
                 ROW_FIELD(row.value, r.text("value"));
                 ROW_FIELD(row.updated_at, r.integer("updatedAt"));
                 return row;
               }));
  batch.study_notes = std::move(study);
  batch.series_notes = std::move(series);
  batch.comments = std::move(comments);
  batch.reports = std::move(reports);
  batch.app_config = std::move(config);
  return batch;
}

#undef ROW_FIELD

// Compares component by component after weakly_canonical has resolved ".", ".." and the links of
// existing parts. A name prefix therefore does not pass: with root /lib/reports,
// /lib/reports-old/a.pdf fails on "reports-old". Likewise /lib/reports/../x.pdf resolves to
// /lib/x.pdf and fails on "x.pdf".
bool report_path_allowed(const std::string& file_path, const std::filesystem::path& reports_dir) {
  // With no path to check, nothing is resolved on disk.
  if (file_path.empty()) return true;
  std::filesystem::path p(file_path);
  // A relative path would resolve against the process's working directory, so it is refused before
  // resolving.
  if (!p.is_absolute()) return false;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(p, ec);
  // Any failure to resolve either path refuses the report.
  if (ec) return false;
  auto root = std::filesystem::weakly_canonical(reports_dir, ec);
  if (ec) return false;
  auto ri = root.begin();
  auto pi = resolved.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    // weakly_canonical keeps a trailing empty component for a folder path; it matches anything.
    if (ri->empty()) continue;
    // Running out of file components means the path is above the folder or beside it, e.g. /lib
    // against /lib/reports.
    if (pi == resolved.end() || *pi != *ri) return false;
  }
  // The folder itself is not a report file.
  return pi != resolved.end() && !pi->empty();
}

// Looks the database up by name and writes the batch under an isolated lease in one transaction.
// Every error comes back as a PersistenceError tagged "desktop-migration" and worded by the stage
// that failed. A null `databases` is reported as the database not being loaded.
Result<void, PersistenceError> apply_desktop_migration(const std::string& db, const DesktopMigrationBatch& batch,
                                                       LoadedDatabases* databases, std::ostream& warnings) {
  auto error = [](std::string message) {
    return tl::unexpected(PersistenceError{"desktop-migration", std::move(message)});
  };
  auto database = databases ? databases->find(db) : nullptr;
  if (!database) return error("Database is not loaded: " + db);

  auto lease = database->acquire_isolated();
  if (!lease) return error("Failed to begin desktop migration transaction: " + lease.error());
  // The allowed folder is "reports" beside the database file, e.g. /lib/main.db gives
  // /lib/reports.
  auto reports_dir = database->file().parent_path() / "reports";
  sqlite3* handle = (*lease)->handle();
  // The body runs synchronously, so capturing by reference is sound for the call's duration.
  auto done = run_in_transaction(handle, [&] { return write_batch(handle, batch, reports_dir, warnings); });
  if (!done) {
    switch (done.error().stage) {
      case TransactionError::Stage::Begin:
        return error("Failed to begin desktop migration transaction: " + done.error().message);
      case TransactionError::Stage::Commit:
        return error("Failed to commit desktop migration transaction: " + done.error().message);
      // Body errors already carry write_batch's wording, so they pass through without a prefix.
      case TransactionError::Stage::Body:
        return error(done.error().message);
    }
  }
  return {};
}

}  // namespace persistence
