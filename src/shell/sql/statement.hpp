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

// Prepares the one statement of `query`, binds `values` by position, runs it to its end and, when
// `collect_rows` is set, returns its rows as objects keyed by column name in column order. Runs on
// the caller's thread; the caller owns the connection for the call.
Result<StatementResult> run_statement(persistence::Connection& connection, const std::string& query,
                                      const nlohmann::json& values, bool collect_rows);

}  // namespace sql
