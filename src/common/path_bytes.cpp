/*
 * Converts path bytes to and from the lower-case hex of the object form, and reads a path from
 * either its JSON string or that object.
 */
#include "common/path_bytes.hpp"

namespace path_bytes {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]);
    int lo = value(hex[i + 1]);
    // A zero byte fails the parse just as a non-hex digit does, and upper-case digits count as
    // non-hex: "2f61" gives "/a", while "2F61" gives none.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> from_json(const nlohmann::json& value) {
  // A string is taken as the path itself, with no UTF-8 check.
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kKey);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return from_hex(it->get_ref<const std::string&>());
}

}  // namespace path_bytes
