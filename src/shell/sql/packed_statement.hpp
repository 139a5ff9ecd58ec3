#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

// One statement of the page sent as bytes instead of JSON text: the page writes its values straight
// into a buffer, which costs it far less than turning hundreds of rows of metadata text into one
// JSON text (escaping every quote of them) in a single task. The statement is read back into the
// same {db, query, values} arguments as a JSON call, so it runs through exactly the same checks.
// Pure; the worker that runs the statement reads it.
//
// Layout, little-endian:
//   "QSX1"
//   u32 byte length, UTF-8 text: the connection string
//   u32 byte length, UTF-8 text: the query
//   u32 value count, then each value as a tag byte and its payload:
//     0 null
//     1 number: f64; bound as JSON text of the same number would bind it (an integral value
//       within a signed 64-bit integer binds as an integer, one within an unsigned one is refused
//       as the JSON road refuses it, anything else as a real; not finite binds null, as JSON has
//       no such number)
//     2 text: u32 byte length, well-formed UTF-8 text
//
// A batch of statements, for execute_batch, in the same way:
//   "QSB1"
//   u32 byte length, UTF-8 text: the connection string
//   u32 statement count, then each statement as its query (u32 byte length, UTF-8 text), its u32
//     value count and its values as above
// read back into the {db, statements: [{query, values}, ...]} arguments of the JSON call.
namespace sql {

inline constexpr char kPackedStatementMagic[4] = {'Q', 'S', 'X', '1'};
inline constexpr char kPackedBatchMagic[4] = {'Q', 'S', 'B', '1'};

// The largest packed statement: as large as a JSON call's arguments may be.
inline constexpr std::size_t kMaxPackedStatementBytes = 64u * 1024 * 1024;

// The {db, query, values} arguments of a packed statement, or why the bytes are not one.
Result<nlohmann::json> decode_packed_statement(const std::vector<std::uint8_t>& body);

// The {db, statements} arguments of a packed batch, or why the bytes are not one.
Result<nlohmann::json> decode_packed_batch(const std::vector<std::uint8_t>& body);

}  // namespace sql
