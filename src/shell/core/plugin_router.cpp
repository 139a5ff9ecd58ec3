/*
 * Keeps plugin groups in a table in the order they were added. Each call goes either to the
 * own-commands dispatcher or, once the window's capability allows it, to the handler whose group
 * matches the text between "plugin:" and "|".
 */
#include "shell/core/plugin_router.hpp"

#include <string_view>

#include "common/command_text.hpp"

PluginRouter::PluginRouter(Shell& shell, OwnCommands own_commands)
    : shell_(shell), own_commands_(std::move(own_commands)) {}

bool PluginRouter::add(std::string group, PluginHandler handler) {
  // A linear scan, so the first handler registered for a group is the one that stays.
  for (const auto& [name, existing] : plugins_) {
    if (name == group) return false;
  }
  plugins_.emplace_back(std::move(group), std::move(handler));
  return true;
}

void PluginRouter::route(const Invocation& call, Responder respond) const {
  constexpr std::string_view plugin_prefix = "plugin:";
  if (call.command.rfind(plugin_prefix, 0) != 0) {
    if (!own_commands_ || !own_commands_(shell_, call, respond)) {
      respond(Response::reject(command_not_found_text(call.command)));
    }
    return;
  }
  const AppContext& context = shell_.context();
  if (!capability_allows(context, context.window.label, call.command)) {
    respond(Response::reject(call.command + " not allowed. Permissions associated with this command: " +
                             context.capability + " does not grant it"));
    return;
  }
  // Example: "plugin:fs|read_file" gives group "fs" and command "read_file". Without a "|", the
  // whole rest becomes the group and the command is empty.
  auto bar = call.command.find('|');
  std::string group = call.command.substr(plugin_prefix.size(), bar - plugin_prefix.size());
  std::string command = bar == std::string::npos ? std::string() : call.command.substr(bar + 1);
  for (const auto& [name, handler] : plugins_) {
    if (name == group) return handler(shell_, command, call, std::move(respond));
  }
  respond(Response::reject(call.command + " is not supported by this program"));
}
