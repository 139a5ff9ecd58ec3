#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace persistence {

// The rejection value of "apply_desktop_migration": {"stage", "message"}.
struct PersistenceError {
  std::string stage;
  std::string message;
};

inline nlohmann::ordered_json to_json(const PersistenceError& e) {
  return nlohmann::ordered_json{{"stage", e.stage}, {"message", e.message}};
}

// The SQL plugin's table of loaded databases (connection string to connection), shared with the
// page's plugin calls. Placeholder until the SQL plugin lands.
class LoadedDatabases {};

// Writes one batch of imported rows into the page's loaded database in one transaction. Runs on a
// worker of the blocking pool.
Result<void, PersistenceError> apply_desktop_migration(const std::string& db, const nlohmann::json& batch,
                                                       LoadedDatabases* databases);

// The old web-view storage databases found under the home directory; never fails.
nlohmann::json load_legacy_desktop_browser_stores(const AppHandle& app);

}  // namespace persistence
