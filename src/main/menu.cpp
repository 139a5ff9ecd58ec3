#include "main/menu.hpp"

#include <array>
#include <utility>

namespace {

// The menu names the platform's own file manager: "Finder" where the program is a bundle, the
// desktop's "Files" on Linux.
constexpr const char* show_library_label() {
#if defined(__linux__)
  // Only the label differs by platform; the item id stays "show-library-in-finder", so
  // menu_event_for matches it everywhere.
  return "Show Library in Files";
#else
  return "Show Library in Finder";
#endif
}

}  // namespace

Result<MenuBar> build_menu(const AppContext& context) {
  MenuBar bar;
  bar.about = AboutMetadata{context.product_name, context.version, context.bundle_copyright, {}};
  // The publisher is listed as an author only when it is not empty; otherwise the authors list
  // stays empty.
  if (!context.bundle_publisher.empty()) bar.about.authors.push_back(context.bundle_publisher);
  auto updates = MenuItem::custom("check-for-updates", "Check for Updates...");
  bar.menus.push_back(build_app_menu(context.product_name, updates));
  // Each custom id here must also appear in menu_event_for's table, or activating that item sends
  // nothing.
  bar.menus.push_back(MenuItem::submenu(
      "File", {MenuItem::custom("open-folder", "Import Folder...", "CmdOrCtrl+O"), MenuItem::separator(),
               MenuItem::custom("show-library-in-finder", show_library_label()), MenuItem::separator(),
               MenuItem::standard("close_window")}));
  bar.menus.push_back(MenuItem::submenu("Edit", {MenuItem::standard("copy"), MenuItem::standard("select_all")}));
  bar.menus.push_back(MenuItem::submenu(
      "Window", {MenuItem::standard("minimize"), MenuItem::standard("maximize"), MenuItem::standard("fullscreen"),
                 MenuItem::separator(), MenuItem::standard("close_window")}));
  bar.menus.push_back(MenuItem::submenu("Help", {MenuItem::custom("open-help", "Viewer Help")}));
  return bar;
}

MenuItem build_app_menu(const std::string& title, const MenuItem& check_for_updates) {
  return MenuItem::submenu(title, {MenuItem::standard("about"), MenuItem::separator(), check_for_updates,
                                   MenuItem::separator(), MenuItem::standard("services"), MenuItem::separator(),
                                   MenuItem::standard("hide"), MenuItem::standard("hide_others"),
                                   MenuItem::standard("show_all"), MenuItem::separator(), MenuItem::standard("quit")});
}

std::optional<std::string> menu_event_for(const std::string& item_id) {
  static const std::array<std::pair<const char*, const char*>, 4> events{{
      {"open-folder", "desktop://open-folder"},
      {"show-library-in-finder", "desktop://show-library-in-finder"},
      {"open-help", "desktop://open-help"},
      {"check-for-updates", "desktop://check-for-updates"},
  }};
  for (const auto& [id, event] : events) {
    if (item_id == id) return std::string(event);
  }
  return std::nullopt;
}

void menu_event_hook(Shell& shell, const std::string& item_id) {
  if (auto event = menu_event_for(item_id)) emit_menu_event(shell, *event);
}

void emit_menu_event(Shell& shell, const std::string& event) {
  if (!shell.has_main_window()) return;
  // Emission problems are dropped silently: the menu action simply has no effect.
  (void)shell.emit(event, nullptr);
}
