#pragma once

#include <string>
#include <string_view>

// The answer to a command that no one serves: the same text from the call's gate, the router, and a
// plugin that does not know one of its own commands. Any thread.
inline std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}
