#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "persistence/connection.hpp"
#include "shell/sql/packed_statement.hpp"

namespace sql {

struct StatementResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();  // filled only when asked for
};

// The largest reply a select may build (its JSON text, about): the page's own reads stay far
// below it, and a reply much larger costs the page seconds and hundreds of megabytes.
constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;

// The longest a page statement may run in SQLite (its steps, not the building of its reply). The
// page's own reads and writes take a fraction of a second; the bound is well above them and above
// the busy timeout a statement may first wait for a writer. Beyond it the statement is stopped,
// so that a runaway query (a recursive one without end) cannot hold the page's connection.
constexpr std::chrono::milliseconds kPageStatementTimeLimit{10000};

// "10 s", or "500 ms" for a bound that is not a whole number of seconds.
std::string time_limit_text(std::chrono::milliseconds limit);

// Prepares the one statement of `query`, binds `values` by position, runs it to its end and, when
// `collect_rows` is set, returns its rows as objects keyed by column name in column order; a reply
// beyond `kMaxReplyBytes` is refused before it is built whole. It runs as a page statement
// (`persistence::Connection::PageStatement`): stopped beyond `time_limit`, and refused if it would
// drop or alter the library's tables. When `timed_out` is given, it tells whether the statement
// failed for running beyond the limit; `clock` is what the limit is counted by. A statement that
// ran without an error is kept on the connection for the next run of the same text
// (`Connection::keep_statement`); the reply and every error are those of a statement prepared
// anew. Runs on the caller's thread; the caller owns the connection for the call.
Result<StatementResult> run_statement(persistence::Connection& connection, std::string_view query,
                                      const nlohmann::json& values, bool collect_rows,
                                      std::chrono::milliseconds time_limit = kPageStatementTimeLimit,
                                      bool* timed_out = nullptr,
                                      persistence::StatementClock clock = &std::chrono::steady_clock::now);

// The same with the values of a packed statement, each bound as its JSON form would be; a text is
// bound where it lies, so the body must outlive the call.
Result<StatementResult> run_statement(persistence::Connection& connection, std::string_view query,
                                      std::span<const PackedValue> values, bool collect_rows,
                                      std::chrono::milliseconds time_limit = kPageStatementTimeLimit,
                                      bool* timed_out = nullptr,
                                      persistence::StatementClock clock = &std::chrono::steady_clock::now);

}  // namespace sql
