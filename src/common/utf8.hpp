#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Any thread.
namespace utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart, so
// the result can always be written as JSON text.
std::string lossy(std::string_view bytes);

// Strict UTF-16 little-endian to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> from_utf16le(std::span<const std::uint8_t> bytes);

}  // namespace utf8
