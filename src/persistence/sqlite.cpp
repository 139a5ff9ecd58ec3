/*
 * Thin wrappers that open databases, prepare, step and bind statements, and turn SQLite failures
 * into a single error-text form. Every failure passes through error_text, which keeps only the
 * primary result code, and open_name also turns off extended codes on each handle it opens.
 * open_read_only chooses between a plain read-only open and an immutable URI open built by
 * file_uri.
 */
#include "persistence/sqlite.hpp"

#include <climits>

namespace persistence::sqlite {

std::string error_text(int code, std::string_view message) {
  // The mask keeps the primary code: an extended busy code of 517 gives 517 & 0xff = 5.
  return "error returned from database: (code: " + std::to_string(code & 0xff) + ") " + std::string(message);
}

std::string error_text(sqlite3* db) {
  // A null handle has no error to ask for, so it is reported as out of memory.
  if (db == nullptr) return error_text(SQLITE_NOMEM, "out of memory");
  return error_text(sqlite3_errcode(db), sqlite3_errmsg(db));
}

namespace {

Result<DbPtr> open_name(const char* name, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name, &raw, flags, nullptr);
  DbPtr db(raw);
  // The DbPtr already owns any handle SQLite returned, so returning here closes it. Without a
  // handle, the message comes from the code alone.
  if (rc != SQLITE_OK) return fail(raw ? error_text(raw) : error_text(rc, sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 0);
  return db;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

Result<DbPtr> open(const std::filesystem::path& file, int flags) { return open_name(file.c_str(), flags); }

Result<DbPtr> open_uri(const std::string& uri, int flags) { return open_name(uri.c_str(), flags | SQLITE_OPEN_URI); }

Result<DbPtr> open_read_only(const std::filesystem::path& file) {
  bool has_sidecar = false;
  // Any one of the three sidecars is enough to choose the plain read-only open.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    auto sidecar = file;
    sidecar += suffix;
    // A sidecar whose presence cannot be told counts as present: the plain open is always correct.
    if (std::filesystem::exists(sidecar, ec) || ec) has_sidecar = true;
  }
  if (has_sidecar) return open(file, SQLITE_OPEN_READONLY);
  // Example: "/lib/a b.db" with no sidecar opens "file:/lib/a%20b.db?immutable=1".
  return open_uri(file_uri(file) + "?immutable=1", SQLITE_OPEN_READONLY);
}

std::string file_uri(const std::filesystem::path& file) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (char ch : file.native()) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes outside letters, digits, "-._~" and "/" become "%" plus two uppercase hex digits, so
      // a space becomes "%20".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

Result<StmtPtr> prepare(sqlite3* db, std::string_view sql, std::size_t* tail) {
  // sqlite3_prepare_v2 takes the length as an int, so a longer text is refused before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(error_text(SQLITE_TOOBIG, "statement too long"));
  sqlite3_stmt* raw = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &end);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return fail(error_text(db));
  // The tail is a byte offset from the start of sql; a null end counts as the whole text consumed.
  if (tail) *tail = end ? static_cast<std::size_t>(end - sql.data()) : sql.size();
  return stmt;
}

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error_text(db));
  return {};
}

bool only_blanks_and_comments(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      auto nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl + 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto close = text.find("*/", i + 2);
      // SQLite accepts an unterminated block comment at the end of the text.
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

Result<void> step_to_end(sqlite3* db, sqlite3_stmt* stmt) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    // Rows are stepped past without being read; any code other than a row or done ends with the
    // handle's error.
    if (rc != SQLITE_ROW) return fail(error_text(db));
  }
}

Result<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may go away once the call returns.
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return fail(error_text(db));
  }
  return {};
}

Result<void> bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) return fail(error_text(db));
  return {};
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* p = sqlite3_column_text(stmt, column);
  int n = sqlite3_column_bytes(stmt, column);
  // A NULL column and an empty text both give an empty string.
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace persistence::sqlite
