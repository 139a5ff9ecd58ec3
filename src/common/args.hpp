#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/invoke.hpp"
#include "common/path_bytes.hpp"
#include "common/result.hpp"

// Reads a command's typed arguments from its JSON object, for the backend's own commands and every
// plugin alike: a command reads its arguments into a struct of its own (`read_args`), and the
// failure to read one is the call's argument-error rejection, which names the command and the key;
// the command's body never runs with arguments it could not read. Pure; any thread.
// A file path from the page: its text, or {"pathBytes": hex} for a name that is not UTF-8.
struct PathArgument {
  std::string bytes;
};

// The argument-error rejection: it names the key, the command and why the key could not be read.
inline std::string argument_error(std::string_view command, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  template <typename T>
  Result<T> get(std::string_view key) const {
    if (!object_.is_object()) return fail(error(key, "the arguments are not a JSON object"));
    auto it = object_.find(key);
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

  // A key read where it holds a value of the type, and passed over otherwise (absent, null, of
  // another type, or arguments that are no object): for options whose wrong value means the default.
  template <typename T>
  std::optional<T> get_if(std::string_view key) const {
    if (!object_.is_object()) return std::nullopt;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    auto v = convert<T>(key, *it);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

  // As `get`, with the command's own reason for every failure (no such key, null, another type).
  template <typename T>
  Result<T> require(std::string_view key, const std::string& reason) const {
    auto v = get_if<T>(key);
    if (!v) return fail(error(key, reason));
    return std::move(*v);
  }

  // True when the arguments hold `key`, whatever its value (null too).
  bool contains(std::string_view key) const { return object_.is_object() && object_.contains(key); }

  // The object under `key` read the same way (for the same command), or an empty one when the key
  // holds no object.
  Args nested(std::string_view key) const {
    if (object_.is_object()) {
      auto it = object_.find(key);
      if (it != object_.end() && it->is_object()) return Args(command_, *it);
    }
    return Args(command_, empty_object());
  }

  std::string error(std::string_view key, const std::string& reason) const {
    return argument_error(command_, key, reason);
  }

 private:
  template <typename T>
  Result<T> convert(std::string_view key, const nlohmann::json& v) const {
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return fail(error(key, "invalid type: expected a boolean"));
      return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return fail(error(key, "invalid type: expected a string"));
      return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!v.is_array()) return fail(error(key, "invalid type: expected a sequence"));
      std::vector<std::string> out;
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
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      if (!v.is_number_integer()) return fail(error(key, "invalid type: expected an integer"));
      bool in_range = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                          : v.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                                v.get<std::int64_t>() <= std::numeric_limits<T>::max();
      if (!in_range) return fail(error(key, "invalid value: integer out of range"));
      return v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>()) : static_cast<T>(v.get<std::int64_t>());
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      if (!v.is_number_integer() && !v.is_number_unsigned()) {
        return fail(error(key, "invalid type: expected an unsigned integer"));
      }
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
        return fail(error(key, "invalid value: expected an unsigned integer"));
      }
      auto n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max()) return fail(error(key, "invalid value: integer out of range"));
      return static_cast<T>(n);
    } else {
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
  }

  static const nlohmann::json& empty_object() {
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
  }

  std::string_view command_;
  const nlohmann::json& object_;
};

// Reads a command's arguments into its struct: `read` answers the struct or the argument-error
// text. The argument errors are the reader's to give, not the command's: `body` runs only with what
// was read, and a failure to read is the call's rejection.
template <typename Read, typename Body>
auto with_args(std::string_view command, const nlohmann::json& object, Read read, Body body)
    -> decltype(body(*read(std::declval<const Args&>()))) {
  Args args(command, object);
  auto read_result = read(args);
  if (!read_result) return Response::reject(read_result.error());
  return body(std::move(*read_result));
}
