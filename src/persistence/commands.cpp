#include "persistence/commands.hpp"

// Placeholder bodies until the legacy import lands.
namespace persistence {

Result<void, PersistenceError> apply_desktop_migration(const std::string&, const nlohmann::json&, LoadedDatabases*) {
  return tl::unexpected(PersistenceError{"apply", "legacy storage import is not available in this build"});
}

nlohmann::json load_legacy_desktop_browser_stores(const AppHandle&) { return nlohmann::json::array(); }

}  // namespace persistence
