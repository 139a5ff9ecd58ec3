/*
 * Bounds a JSON text before it is parsed. A single pass counts open brackets outside strings,
 * keeping only the string and escape state. `parse` runs the library parser only after that scan
 * passes, and it turns the parser's exceptions into a ParseError.
 */
#include "common/bounded_json.hpp"

namespace bounded_json {

Result<void> check_bounds(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return fail("the JSON text of " + std::to_string(text.size()) + " bytes is larger than the " +
                std::to_string(limits.max_bytes) + " bytes allowed");
  }
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // For example, with max_depth 2 the text "[[" passes, and a third "[" makes the depth 3
        // and fails.
        if (++depth > limits.max_depth) {
          return fail("the JSON text is nested deeper than the " + std::to_string(limits.max_depth) +
                      " levels allowed");
        }
        break;
      case ']':
      case '}':
        // A stray closer is the parser's to refuse; it must not buy room for more openers.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<nlohmann::json, ParseError> parse(std::string_view text, const Limits& limits) {
  // past_bounds set to true tells the caller that the text was never parsed.
  if (auto bounded = check_bounds(text, limits); !bounded) return fail(ParseError{true, bounded.error()});
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(ParseError{false, e.what()});
  }
}

}  // namespace bounded_json
