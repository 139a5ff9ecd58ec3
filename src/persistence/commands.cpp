#include "persistence/commands.hpp"

#include "persistence/legacy_stores.hpp"

namespace persistence {

nlohmann::ordered_json load_legacy_desktop_browser_stores(const AppHandle& app) {
  auto out = nlohmann::ordered_json::array();
  auto home = app.home_dir();
  if (!home) return out;
  // The data directory is named by the application identifier, and so were the old storage
  // folders of the web view.
  std::string identifier;
  if (auto dir = app.app_data_dir()) identifier = dir->filename().string();
  for (const auto& store : load_legacy_desktop_browser_stores(*home, identifier)) out.push_back(to_json(store));
  return out;
}

}  // namespace persistence
