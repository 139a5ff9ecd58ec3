#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/invoke.hpp"
#include "shell/shell.hpp"

// Where an admitted call goes: a name without the "plugin:" prefix is one of the program's own
// commands (the configuration's dispatcher); "plugin:<group>|<command>" goes, once the window's
// capability grants it, to the plugin of that group, found in one table that holds the built-in
// plugins and the configuration's alike. Built once at start-up; every call runs on the main
// thread, and a handler answers through its responder from wherever its work ends.
class PluginRouter {
 public:
  // The own commands: false for a name they do not know.
  using OwnCommands = std::function<bool(Shell&, const Invocation&, Responder)>;

  PluginRouter(Shell& shell, OwnCommands own_commands);

  // Main thread, before the page's first call. A group already in the table keeps its first
  // handler: false then.
  bool add(std::string group, PluginHandler handler);

  // Main thread.
  void route(const Invocation& call, Responder respond) const;

 private:
  Shell& shell_;
  OwnCommands own_commands_;
  std::vector<std::pair<std::string, PluginHandler>> plugins_;
};
