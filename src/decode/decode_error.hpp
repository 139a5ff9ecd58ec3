#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace decode {

// The rejection value of the decode and header commands: {"stage", "message"}.
struct DecodeError {
  std::string stage;
  std::string message;
};

inline nlohmann::ordered_json to_json(const DecodeError& e) {
  return nlohmann::ordered_json{{"stage", e.stage}, {"message", e.message}};
}

}  // namespace decode
