#include "shell/sql/statement.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common/utf8.hpp"

namespace sql {

namespace sqlite = persistence::sqlite;
using ojson = nlohmann::ordered_json;

namespace {

std::string value_name(std::size_t index) { return "value " + std::to_string(index + 1); }

// The 1-based position in `values` of the parameter at `index`: its own index for "?", its number
// for "?NNN", "$NNN", ":NNN" and "@NNN"; other names are refused.
Result<std::size_t> parameter_position(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_bind_parameter_name(stmt, index);
  if (name == nullptr) return static_cast<std::size_t>(index);
  std::string_view n(name);
  if (n.size() >= 2 && (n[0] == '?' || n[0] == '$' || n[0] == ':' || n[0] == '@')) {
    std::size_t pos = 0;
    bool digits = true;
    for (char c : n.substr(1)) {
      if (c < '0' || c > '9' || pos > 100000) {
        digits = false;
        break;
      }
      pos = pos * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits && pos > 0) return pos;
  }
  return fail("named parameter " + std::string(n) + " is not supported; use ?, ?NNN or $NNN with a list of values");
}

Result<void> bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const nlohmann::json& v, std::size_t position) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case nlohmann::json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
      break;
    case nlohmann::json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(value_name(position) + " does not fit a signed 64-bit integer");
      }
      rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
      break;
    }
    case nlohmann::json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      return sqlite::bind_text(db, stmt, index, v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return sqlite::bind_text(db, stmt, index, v.dump());
    default:
      return fail(value_name(position) + " has a type that cannot be bound");
  }
  if (rc != SQLITE_OK) return fail(sqlite::error_text(db));
  return {};
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, const nlohmann::json& values) {
  int count = sqlite3_bind_parameter_count(stmt);
  std::vector<std::size_t> positions;
  std::size_t expected = 0;
  for (int i = 1; i <= count; ++i) {
    QUILLORA_TRY(pos, parameter_position(stmt, i));
    positions.push_back(pos);
    expected = std::max(expected, pos);
  }
  // A value too many or too few means the statement and its values were not written together;
  // binding them anyway would store a value in the wrong column or a silent null.
  if (values.size() != expected) {
    return fail("the statement takes " + std::to_string(expected) + " values but " + std::to_string(values.size()) +
                " were given");
  }
  for (int i = 1; i <= count; ++i) {
    auto pos = positions[static_cast<std::size_t>(i - 1)];
    if (auto b = bind_value(db, stmt, i, values[pos - 1], pos - 1); !b) return b;
  }
  return {};
}

// About the size of a value in the reply's JSON text; blobs count their real digits.
std::size_t reply_size(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_TEXT:
      return static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)) + 2;
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      std::size_t size = 2;
      for (std::size_t k = 0; p != nullptr && k < n; ++k) size += p[k] >= 100 ? 4 : p[k] >= 10 ? 3 : 2;
      return size;
    }
    default:
      return 24;
  }
}

ojson column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, i);
      // JSON has no infinities; such a value reads as null.
      return std::isfinite(d) ? ojson(d) : ojson(nullptr);
    }
    case SQLITE_TEXT:
      // Text written by other programs may hold invalid UTF-8, which JSON cannot carry.
      return utf8::lossy(sqlite::column_text(stmt, i));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      auto out = ojson::array();
      for (std::size_t k = 0; p != nullptr && k < n; ++k) out.push_back(p[k]);
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::string time_limit_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

Result<StatementResult> run_statement(persistence::Connection& connection, const std::string& query,
                                      const nlohmann::json& values, bool collect_rows,
                                      std::chrono::milliseconds time_limit, bool* timed_out,
                                      persistence::StatementClock clock) {
  sqlite3* db = connection.handle();
  if (timed_out != nullptr) *timed_out = false;
  if (!values.is_array()) return fail(std::string("the values must be a list"));
  persistence::Connection::PageStatement page(connection, time_limit, clock);

  std::string_view rest(query);
  sqlite::StmtPtr stmt;
  std::size_t tail = 0;
  for (;;) {
    if (sqlite::only_blanks_and_comments(rest)) return fail(std::string("the query holds no SQL statement"));
    QUILLORA_TRY(prepared, sqlite::prepare(db, rest, &tail));
    rest = rest.substr(tail);
    if (prepared) {
      stmt = std::move(prepared);
      break;
    }
    if (tail == 0) return fail(std::string("the query holds no SQL statement"));
  }
  if (!sqlite::only_blanks_and_comments(rest)) {
    return fail(std::string("a query may hold one SQL statement only; run several with execute_batch"));
  }
  if (auto b = bind_all(db, stmt.get(), values); !b) return fail(b.error());

  StatementResult result;
  std::size_t reply_bytes = 2;
  auto total_before = sqlite3_total_changes64(db);
  int columns = sqlite3_column_count(stmt.get());
  std::vector<std::string> names;
  for (int i = 0; collect_rows && i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    names.push_back(utf8::lossy(name ? name : ""));
  }
  for (;;) {
    int rc = page.step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (page.timed_out()) {
        if (timed_out != nullptr) *timed_out = true;
        return fail("the statement was stopped after running for " + time_limit_text(time_limit) +
                    ", the longest a statement of the page may run");
      }
      return fail(sqlite::error_text(db));
    }
    if (!collect_rows) continue;
    for (int i = 0; i < columns; ++i) {
      reply_bytes += names[static_cast<std::size_t>(i)].size() + 4 + reply_size(stmt.get(), i);
    }
    if (reply_bytes > kMaxReplyBytes) {
      return fail("the reply to this query is larger than the " + std::to_string(kMaxReplyBytes / (1024 * 1024)) +
                  " MiB a select may return; select fewer rows or smaller values");
    }
    ojson row = ojson::object();
    for (int i = 0; i < columns; ++i) row[names[static_cast<std::size_t>(i)]] = column_value(stmt.get(), i);
    result.rows.push_back(std::move(row));
  }
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE; a statement that changed
  // nothing (a SELECT, a CREATE) must not report that stale count as its own.
  result.rows_affected = sqlite3_total_changes64(db) == total_before ? 0 : sqlite3_changes64(db);
  result.last_insert_id = sqlite3_last_insert_rowid(db);
  return result;
}

}  // namespace sql
