// libFuzzer target for the bodies the page sends as bytes instead of JSON arguments: a packed SQL
// statement, a packed batch of statements and a packed batch copy into the library. Whatever the
// bytes: no crash, no read past the body, and what a decoder accepts is what the code behind it
// relies on: a packed statement or batch is read in place, so every text it names lies inside
// the body and is well-formed UTF-8 (as the JSON call's texts are), and every statement's values
// are its own run of the value list, together all of it; a copy batch has one destination and one
// metadata text per file, every text well-formed UTF-8.
//
// Input: [decoder] [body]: decoder 0 the packed statement, 1 the packed batch, 2 the copy batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "scan/packed_copy_batch.hpp"
#include "shell/sql/packed_statement.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// A text read in place: inside the body, well-formed UTF-8.
void check_text(std::string_view text, const std::vector<std::uint8_t>& body) {
  if (!text.empty()) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    require(first >= body.data() && text.size() <= body.size() &&
            first - body.data() <= static_cast<std::ptrdiff_t>(body.size() - text.size()));
  }
  require(utf8::is_valid(text));
}

void check_packed(const sql::PackedBatch& packed, const std::vector<std::uint8_t>& body) {
  check_text(packed.db, body);
  std::size_t next = 0;
  for (const auto& statement : packed.statements) {
    check_text(statement.query, body);
    require(statement.first_value == next && statement.value_count <= packed.values.size() - next);
    next += statement.value_count;
    for (const auto& value : packed.values_of(statement)) {
      const auto tag = value.tag();
      require(tag == sql::PackedValue::Tag::Null || tag == sql::PackedValue::Tag::Number ||
              tag == sql::PackedValue::Tag::Text);
      if (tag == sql::PackedValue::Tag::Text) check_text(value.text(), body);
    }
  }
  require(next == packed.values.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> body(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      auto decoded = sql::read_packed_statement(body);
      if (!decoded) break;
      require(decoded->statements.size() == 1);
      check_packed(*decoded, body);
      break;
    }
    case 1: {
      auto decoded = sql::read_packed_batch(body);
      if (!decoded) break;
      check_packed(*decoded, body);
      break;
    }
    default: {
      auto decoded = scan::decode_packed_copy_batch(body);
      if (!decoded) break;
      require(decoded->destinations.size() == decoded->entries.size());
      require(decoded->meta_json.size() == decoded->entries.size());
      for (const auto* text : {&decoded->job, &decoded->cancel, &decoded->index}) require(utf8::is_valid(*text));
      for (const auto& text : decoded->destinations) require(utf8::is_valid(text));
      for (const auto& text : decoded->meta_json) require(utf8::is_valid(text));
      break;
    }
  }
  return 0;
}
