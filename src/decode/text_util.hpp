#pragma once

#include <string>
#include <string_view>

namespace decode {

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends `text` (valid UTF-8) as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// The path as text (invalid UTF-8 replaced), cut after its last "/" or "\": decode diagnostics
// never show more of a path than its last component.
std::string redact_path_for_log(std::string_view path);

}  // namespace decode
