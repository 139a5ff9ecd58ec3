// libFuzzer target for the bodies the page sends as bytes instead of JSON arguments: a packed SQL
// statement, a packed batch of statements and a packed batch copy into the library. Whatever the
// bytes: no crash, no read past the body, and what a decoder accepts is what the code behind it
// relies on: the SQL arguments are JSON that prints (every text well-formed UTF-8) with the shape
// of the JSON call's arguments, and a copy batch has one destination and one metadata text per
// file, every text well-formed UTF-8.
//
// Input: [decoder] [body]: decoder 0 the packed statement, 1 the packed batch, 2 the copy batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/utf8.hpp"
#include "scan/packed_copy_batch.hpp"
#include "shell/sql/packed_statement.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void check_statement(const nlohmann::json& statement) {
  require(statement.is_object());
  require(statement.contains("query") && statement["query"].is_string());
  require(statement.contains("values") && statement["values"].is_array());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> body(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      auto decoded = sql::decode_packed_statement(body);
      if (!decoded) break;
      require(decoded->contains("db") && (*decoded)["db"].is_string());
      check_statement(*decoded);
      // Throws, and so fails here, on a text that is not well-formed UTF-8.
      (void)decoded->dump();
      break;
    }
    case 1: {
      auto decoded = sql::decode_packed_batch(body);
      if (!decoded) break;
      require(decoded->contains("db") && (*decoded)["db"].is_string());
      require(decoded->contains("statements") && (*decoded)["statements"].is_array());
      for (const auto& statement : (*decoded)["statements"]) check_statement(statement);
      (void)decoded->dump();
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
