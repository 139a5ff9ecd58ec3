#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Every JSON text the backend takes from the page or from a folder the page can write goes
// through here. The library's parser keeps its own stack, but copying, comparing, printing and
// converting a parsed value recurse once per level, so a text nested a few hundred thousand levels
// deep overflows the thread that handles it (the main thread, for the page's calls). The text is
// therefore measured first by a scan that keeps only a counter, and refused past its bounds before
// anything is built from it. Any thread.
namespace bounded_json {

struct Limits {
  std::size_t max_bytes;
  std::size_t max_depth;
};

// Deeper than anything this program writes or the page sends (a statement's values, an event's
// payload, a scan record) by a wide margin, and shallow enough for any thread's stack.
inline constexpr std::size_t default_max_depth = 128;

// Succeeds when `text` is at most `limits.max_bytes` long and no array or object in it is nested
// deeper than `limits.max_depth` levels (the outermost one is level 1). The text need not be valid
// JSON; brackets inside strings do not count. The error says which bound was passed.
Result<void> check_bounds(std::string_view text, const Limits& limits);

struct ParseError {
  bool past_bounds;  // true: refused by `check_bounds`, before any parse
  std::string text;  // which bound was passed, or the parser's message
};

// `text` parsed, once `check_bounds` has passed. Never throws.
Result<nlohmann::json, ParseError> parse(std::string_view text, const Limits& limits);

}  // namespace bounded_json
