#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// One statement of the page sent as bytes instead of JSON text: the page writes its values straight
// into a buffer, which costs it far less than turning hundreds of rows of metadata text into one
// JSON text (escaping every quote of them) in a single task. The backend reads the bytes in place:
// the texts are views into the body and the values are bound from there, without a JSON value made
// for each of them first. What a value binds as, and every check of the statement and its values,
// is the JSON call's. Pure; the worker that runs the statement reads it.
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
namespace sql {

inline constexpr char kPackedStatementMagic[4] = {'Q', 'S', 'X', '1'};
inline constexpr char kPackedBatchMagic[4] = {'Q', 'S', 'B', '1'};

// The largest packed statement: as large as a JSON call's arguments may be.
inline constexpr std::size_t kMaxPackedStatementBytes = 64u * 1024 * 1024;

// One value as it lies in the body; a text points into the body. As small as a JSON value, so
// that a body of many short values takes no more memory read this way than as JSON.
class PackedValue {
 public:
  enum class Tag : std::uint8_t { Null = 0, Number = 1, Text = 2 };

  static PackedValue null() { return PackedValue(); }
  static PackedValue of_number(double d) {
    PackedValue v;
    v.tag_ = Tag::Number;
    v.number_ = d;
    return v;
  }
  static PackedValue of_text(std::string_view text) {
    PackedValue v;
    v.tag_ = Tag::Text;
    v.text_size_ = static_cast<std::uint32_t>(text.size());
    v.text_data_ = text.data();
    return v;
  }

  Tag tag() const { return tag_; }
  double number() const { return tag_ == Tag::Number ? number_ : 0; }
  std::string_view text() const {
    return tag_ == Tag::Text ? std::string_view(text_data_, text_size_) : std::string_view();
  }

 private:
  PackedValue() : number_(0) {}
  Tag tag_ = Tag::Null;
  std::uint32_t text_size_ = 0;  // a body is far below 4 GiB (`kMaxPackedStatementBytes`)
  union {
    double number_;
    const char* text_data_;
  };
};
static_assert(sizeof(PackedValue) <= 16);

// The statements of a body, read in place: every view points into the body, which must outlive
// this. A packed statement reads as a batch of one.
struct PackedBatch {
  struct Statement {
    std::string_view query;
    std::size_t first_value = 0;
    std::size_t value_count = 0;
  };
  std::string_view db;
  std::vector<Statement> statements;
  std::vector<PackedValue> values;  // every statement's values, one after the other

  std::span<const PackedValue> values_of(const Statement& s) const {
    return std::span<const PackedValue>(values).subspan(s.first_value, s.value_count);
  }
};

// The one statement of a packed statement ("QSX1"), or why the bytes are not one.
Result<PackedBatch> read_packed_statement(std::span<const std::uint8_t> body);

// The statements of a packed batch ("QSB1"), or why the bytes are not one.
Result<PackedBatch> read_packed_batch(std::span<const std::uint8_t> body);

}  // namespace sql
