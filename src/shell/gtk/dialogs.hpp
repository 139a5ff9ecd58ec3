#pragma once

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

// The dialog plugin's native dialogs. All block in a nested main loop until the user answers. Main
// thread.
namespace dialogs {

struct Picked {
  std::vector<std::string> paths;
  bool directories = false;
};

// "open" and "save": the chosen paths (none when cancelled).
Result<Picked> open(GtkWindow* parent, const nlohmann::json& options);
Result<Picked> save(GtkWindow* parent, const nlohmann::json& options);

// "message" (no answer), "ask" (yes/no) and "confirm" (ok/cancel).
bool message(GtkWindow* parent, const std::string& command, const nlohmann::json& args);

}  // namespace dialogs
