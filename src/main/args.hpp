/*
 * Reads typed values out of a command's JSON arguments. get requires the key, and get_or gives a
 * fallback when the key is absent or null; both hand the value to convert, which checks the JSON
 * type for each supported C++ type and fails to compile for any other type. Every error comes from
 * error(), so each rejection has the same form, naming the key and the command.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/path_bytes.hpp"
#include "common/result.hpp"

// Reads a command's typed arguments from its JSON object. Every failure is the argument-error
// rejection text, naming the command and the key. Pure; any thread.
// A file path from the page: its text, or {"pathBytes": hex} for a name that is not UTF-8.
struct PathArgument {
  // The path's bytes as path_bytes::from_json returned them, which need not be UTF-8.
  std::string bytes;
};

// Holds a view of the command name and a reference to the JSON and copies neither, so both must
// outlive the Args. The runners build one on the stack for each call.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  template <typename T>
  Result<T> get(std::string_view key) const {
    // An argument value that is not an object, such as an array or null, fails every key alike.
    if (!object_.is_object()) return fail(error(key, "the arguments are not a JSON object"));
    auto it = object_.find(key);
    // A key that is present with a null value counts as missing.
    if (it == object_.end() || it->is_null()) return fail(error(key, "missing required key " + std::string(key)));
    return convert<T>(key, *it);
  }

  // An optional key: absent or null gives `fallback`.
  template <typename T>
  Result<T> get_or(std::string_view key, T fallback) const {
    if (!object_.is_object()) return fail(error(key, "the arguments are not a JSON object"));
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return fallback;
    return convert<T>(key, *it);
  }

  // For key path and command decode_frame this gives: invalid args `path` for command
  // `decode_frame`: missing required key path.
  std::string error(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  }

 private:
  template <typename T>
  Result<T> convert(std::string_view key, const nlohmann::json& v) const {
    // bool is tested first because it is also an unsigned integral type and would otherwise reach
    // the integer branch.
    if constexpr (std::is_same_v<T, bool>) {
      // No conversion is made, so 1 or the text true is refused where a boolean is expected.
      if (!v.is_boolean()) return fail(error(key, "invalid type: expected a boolean"));
      return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return fail(error(key, "invalid type: expected a string"));
      return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!v.is_array()) return fail(error(key, "invalid type: expected a sequence"));
      std::vector<std::string> out;
      // The first item that is not text fails the whole sequence.
      for (const auto& item : v) {
        if (!item.is_string()) return fail(error(key, "invalid type: expected a string in the sequence"));
        out.push_back(item.get<std::string>());
      }
      return out;
    } else if constexpr (std::is_same_v<T, PathArgument>) {
      auto bytes = path_bytes::from_json(v);
      if (!bytes) return fail(error(key, "invalid type: expected a path text or {pathBytes}"));
      return PathArgument{std::move(*bytes)};
    } else if constexpr (std::is_same_v<T, std::vector<PathArgument>>) {
      if (!v.is_array()) return fail(error(key, "invalid type: expected a sequence"));
      std::vector<PathArgument> out;
      out.reserve(v.size());
      for (const auto& item : v) {
        auto bytes = path_bytes::from_json(item);
        if (!bytes) return fail(error(key, "invalid type: expected a path text or {pathBytes} in the sequence"));
        out.push_back(PathArgument{std::move(*bytes)});
      }
      return out;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      // Floating values are refused even when they are whole, such as 3.0.
      if (!v.is_number_integer() && !v.is_number_unsigned()) {
        return fail(error(key, "invalid type: expected an unsigned integer"));
      }
      // A negative signed value is refused before get<std::uint64_t>, which would otherwise wrap
      // it.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
        return fail(error(key, "invalid value: expected an unsigned integer"));
      }
      auto n = v.get<std::uint64_t>();
      // The range is checked against T: 70000 for a std::uint16_t is refused as out of range.
      if (n > std::numeric_limits<T>::max()) return fail(error(key, "invalid value: integer out of range"));
      return static_cast<T>(n);
    } else {
      // The condition depends on T, so it fires only when an unsupported type is actually
      // instantiated.
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
  }

  std::string_view command_;
  const nlohmann::json& object_;
};
