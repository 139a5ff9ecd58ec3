#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"
#include "persistence/connection.hpp"

namespace sql {

struct StatementResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();  // filled only when asked for
};

// The largest reply a select may build (its JSON text, about): the page's own reads stay far
// below it, and a reply much larger costs the page seconds and hundreds of megabytes.
constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;

// Prepares the one statement of `query`, binds `values` by position, runs it to its end and, when
// `collect_rows` is set, returns its rows as objects keyed by column name in column order; a reply
// beyond `kMaxReplyBytes` is refused before it is built whole. Runs on
// the caller's thread; the caller owns the connection for the call.
Result<StatementResult> run_statement(persistence::Connection& connection, const std::string& query,
                                      const nlohmann::json& values, bool collect_rows);

}  // namespace sql
