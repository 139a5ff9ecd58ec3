#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// File names on Linux are bytes, and JSON text carries only UTF-8. A path that is valid UTF-8
// travels as its text, exactly as it is; any other path travels as {"pathBytes": "<hex>"}, two
// lower-case hex digits per byte, so a listing, a call from the page and a saved grant all name
// the very file they were given. Any thread.
namespace path_bytes {

std::string to_hex(std::string_view bytes);

// None for an odd length, a digit that is not lower-case hex, or a zero byte (no path holds one).
std::optional<std::string> from_hex(std::string_view hex);

// The key of the object form.
inline constexpr const char* kKey = "pathBytes";

// The path's bytes from either form; none for anything else.
std::optional<std::string> from_json(const nlohmann::json& value);

}  // namespace path_bytes
