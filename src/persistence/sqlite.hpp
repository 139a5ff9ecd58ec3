#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Small owning wrappers over the SQLite C interface, shared by the library database, the start-up
// check and the readers of old web-view storage.
namespace persistence::sqlite {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The error of the last call on `db`, in the form the page matches on:
// "error returned from database: (code: 5) database is locked". The code is SQLite's primary
// result code, so every kind of busy reads "code: 5".
std::string error_text(sqlite3* db);
std::string error_text(int code, std::string_view message);

// Opens `file` with `flags` (SQLITE_OPEN_*); on failure the handle is closed and its error given.
Result<DbPtr> open(const std::filesystem::path& file, int flags);
// Opens a URI filename ("file:...?immutable=1"); SQLITE_OPEN_URI is added to `flags`.
Result<DbPtr> open_uri(const std::string& uri, int flags);

// Opens an existing database read-only, never creating a file. When no sidecar ("-wal", "-shm",
// "-journal") exists there is nothing but the file itself to read, and it is opened immutable so
// that SQLite does not create the WAL sidecars of a WAL-mode file either; otherwise the sidecars
// are needed to read it and it is opened plainly read-only.
Result<DbPtr> open_read_only(const std::filesystem::path& file);

// A "file:" URI for `file` with every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& file);

// Prepares the first statement of `sql`; `tail` receives the offset after it. A text holding no
// statement (blank or only comments) gives a null statement.
Result<StmtPtr> prepare(sqlite3* db, std::string_view sql, std::size_t* tail = nullptr);

// Runs every statement of a trusted text (migrations, transaction control) to completion.
Result<void> exec(sqlite3* db, const char* sql);

// True when `text` holds nothing but blanks, ";" and SQL comments.
bool only_blanks_and_comments(std::string_view text);

// Steps a statement that returns no rows (or whose rows are ignored) to its end.
Result<void> step_to_end(sqlite3* db, sqlite3_stmt* stmt);

Result<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text);
Result<void> bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value);

// The column as UTF-8 text exactly as stored (may hold invalid UTF-8 from other writers).
std::string column_text(sqlite3_stmt* stmt, int column);

}  // namespace persistence::sqlite
