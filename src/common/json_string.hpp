#pragma once

#include <string>
#include <string_view>

// JSON text written by hand where a listing is too large to build as a value first. Any thread.
namespace json_text {

// Appends `text` (valid UTF-8) as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace json_text
