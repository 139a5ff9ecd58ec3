#include "shell/sql/statement.hpp"

#include <cmath>
#include <limits>
#include <string_view>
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

// An integral value past the largest signed 64-bit integer, which SQLite cannot hold as one.
std::string too_large(std::size_t position) { return value_name(position) + " does not fit a signed 64-bit integer"; }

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
        return fail(too_large(position));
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

// A packed value binds as the JSON value its number or text would have been read into binds: an
// integral number within a signed 64-bit integer as an integer, one within an unsigned one refused
// as the JSON road refuses it, any other finite number as a real, what JSON has no number for as
// null.
Result<void> bind_packed_value(sqlite3* db, sqlite3_stmt* stmt, int index, const PackedValue& v, std::size_t position) {
  int rc = SQLITE_OK;
  switch (v.tag()) {
    case PackedValue::Tag::Null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case PackedValue::Tag::Number: {
      constexpr double two63 = 9223372036854775808.0;
      const double d = v.number();
      if (!std::isfinite(d)) {
        rc = sqlite3_bind_null(stmt, index);
      } else if (std::trunc(d) == d && d >= -two63 && d < two63) {
        rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(d));
      } else if (std::trunc(d) == d && d >= two63 && d < 2 * two63) {
        return fail(too_large(position));
      } else {
        rc = sqlite3_bind_double(stmt, index, d);
      }
      break;
    }
    case PackedValue::Tag::Text:
      // The body outlives the statement's run, and a kept statement lets go of its values
      // (`Connection::keep_statement`), so the text is bound where it lies instead of copied.
      rc = sqlite3_bind_text64(stmt, index, v.text().empty() ? "" : v.text().data(), v.text().size(), SQLITE_STATIC,
                               SQLITE_UTF8);
      break;
  }
  if (rc != SQLITE_OK) return fail(sqlite::error_text(db));
  return {};
}

// A statement's values, by the position a parameter names.
struct JsonValues {
  const nlohmann::json& list;
  std::size_t size() const { return list.size(); }
  Result<void> bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::size_t position) const {
    return bind_value(db, stmt, index, list[position], position);
  }
};

struct PackedValues {
  std::span<const PackedValue> list;
  std::size_t size() const { return list.size(); }
  Result<void> bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::size_t position) const {
    return bind_packed_value(db, stmt, index, list[position], position);
  }
};

template <typename Values>
Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, const Values& values) {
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
    if (auto b = values.bind(db, stmt, i, pos - 1); !b) return b;
  }
  return {};
}

// The one statement of `query`, or why it is not one.
Result<sqlite::StmtPtr> prepare_one(sqlite3* db, std::string_view query) {
  std::string_view rest(query);
  std::size_t tail = 0;
  for (;;) {
    if (sqlite::only_blanks_and_comments(rest)) return fail(std::string("the query holds no SQL statement"));
    QUILLORA_TRY(prepared, sqlite::prepare(db, rest, &tail));
    rest = rest.substr(tail);
    if (prepared) {
      if (!sqlite::only_blanks_and_comments(rest)) {
        return fail(std::string("a query may hold one SQL statement only; run several with execute_batch"));
      }
      return prepared;
    }
    if (tail == 0) return fail(std::string("the query holds no SQL statement"));
  }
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

namespace {

template <typename Values>
Result<StatementResult> run(persistence::Connection& connection, std::string_view query, const Values& values,
                            bool collect_rows, std::chrono::milliseconds time_limit, bool* timed_out,
                            persistence::StatementClock clock) {
  sqlite3* db = connection.handle();
  persistence::Connection::PageStatement page(connection, time_limit, clock);

  // A kept statement of the same text is used as a fresh one would be. One whose values are
  // refused is let go and the text prepared anew, so that the error is the one a fresh statement
  // gives first: a text whose table is gone since fails on being prepared, before its values are
  // looked at. (A kept one whose table is gone fails in its first step, on being prepared again,
  // with the same error.)
  sqlite::StmtPtr stmt = connection.take_statement(query);
  if (stmt && !bind_all(db, stmt.get(), values)) stmt.reset();
  if (!stmt) {
    QUILLORA_TRY(prepared, prepare_one(db, query));
    if (auto b = bind_all(db, prepared.get(), values); !b) return fail(b.error());
    stmt = std::move(prepared);
  }

  StatementResult result;
  std::size_t reply_bytes = 2;
  auto total_before = sqlite3_total_changes64(db);
  // The columns are read once the first row is there: a statement prepared before the schema
  // changed (by this connection or another) is prepared again in its first step, and only then
  // are its columns those of the tables as they are.
  int columns = -1;
  std::vector<std::string> names;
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
    if (columns < 0) {
      columns = sqlite3_column_count(stmt.get());
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        names.push_back(utf8::lossy(name ? name : ""));
      }
    }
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
  connection.keep_statement(query, std::move(stmt));
  return result;
}

}  // namespace

Result<StatementResult> run_statement(persistence::Connection& connection, std::string_view query,
                                      const nlohmann::json& values, bool collect_rows,
                                      std::chrono::milliseconds time_limit, bool* timed_out,
                                      persistence::StatementClock clock) {
  if (timed_out != nullptr) *timed_out = false;
  if (!values.is_array()) return fail(std::string("the values must be a list"));
  return run(connection, query, JsonValues{values}, collect_rows, time_limit, timed_out, clock);
}

Result<StatementResult> run_statement(persistence::Connection& connection, std::string_view query,
                                      std::span<const PackedValue> values, bool collect_rows,
                                      std::chrono::milliseconds time_limit, bool* timed_out,
                                      persistence::StatementClock clock) {
  if (timed_out != nullptr) *timed_out = false;
  return run(connection, query, PackedValues{values}, collect_rows, time_limit, timed_out, clock);
}

}  // namespace sql
