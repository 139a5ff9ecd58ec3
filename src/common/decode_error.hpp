#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace decode {

// The rejection value of the decode and header commands: {"stage", "message"}.
struct DecodeError {
  std::string stage;
  std::string message;
};

// A decode time limit as its messages name it: "30s" in whole seconds, else "400ms".
inline std::string limit_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// The failure of a decode stopped by its time limit, however far it got: waiting for a worker or
// a helper, or in a helper that was killed at the limit. `limit_text` names the limit ("30s").
inline DecodeError decode_timeout_error(const std::string& limit_text) {
  return DecodeError{"decode-timeout",
                     "Native decode timed out after " + limit_text + " while waiting on the bounded blocking pool."};
}

inline nlohmann::ordered_json to_json(const DecodeError& e) {
  return nlohmann::ordered_json{{"stage", e.stage}, {"message", e.message}};
}

}  // namespace decode
