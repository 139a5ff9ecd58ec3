#pragma once

#include <iostream>

#include <nlohmann/json.hpp>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "persistence/desktop_migration.hpp"
#include "persistence/loaded_databases.hpp"

namespace persistence {

// The rejection value of "apply_desktop_migration": {"stage", "message"}.
struct PersistenceError {
  std::string stage;
  std::string message;
};

inline nlohmann::ordered_json to_json(const PersistenceError& e) {
  return nlohmann::ordered_json{{"stage", e.stage}, {"message", e.message}};
}

// Writes one batch of imported rows into the page's loaded database `db` ("sqlite:viewer.db") in
// one transaction on a connection of its own: all rows or none. Notes already held are kept,
// comments are de-duplicated, reports and settings take the batch's row. Runs on a worker of the
// blocking pool.
// A report row whose file lies outside the reports folder is left out with a line on `warnings`.
Result<void, PersistenceError> apply_desktop_migration(const std::string& db, const DesktopMigrationBatch& batch,
                                                       LoadedDatabases* databases, std::ostream& warnings = std::cerr);

// The old web-view storage databases found under the home directory, oldest first, as a JSON
// list of LegacyDesktopBrowserStore; never fails. Runs on a worker of the blocking pool.
nlohmann::ordered_json load_legacy_desktop_browser_stores(const AppHandle& app);

}  // namespace persistence
