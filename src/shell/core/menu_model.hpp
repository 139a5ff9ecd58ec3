#pragma once

#include <string>
#include <vector>

// A platform-neutral description of the menu bar: the shell turns it into native menus. Custom items
// report their id when chosen; predefined items are carried out by the shell itself. Plain data.
struct MenuItem {
  enum class Kind { Custom, Predefined, Separator, Submenu };
  Kind kind = Kind::Separator;
  std::string id;               // custom items
  std::string label;            // custom items and submenus
  std::string accelerator;      // "CmdOrCtrl+O"
  std::string predefined;       // "about", "services", "hide", "hide_others", "show_all", "quit", "close_window",
                                // "copy", "select_all", "minimize", "maximize", "fullscreen"
  std::vector<MenuItem> items;  // submenus

  static MenuItem custom(std::string id, std::string label, std::string accelerator = {}) {
    MenuItem m;
    m.kind = Kind::Custom;
    m.id = std::move(id);
    m.label = std::move(label);
    m.accelerator = std::move(accelerator);
    return m;
  }
  static MenuItem standard(std::string which) {
    MenuItem m;
    m.kind = Kind::Predefined;
    m.predefined = std::move(which);
    return m;
  }
  static MenuItem separator() { return MenuItem{}; }
  static MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.label = std::move(label);
    m.items = std::move(items);
    return m;
  }
};

struct AboutMetadata {
  std::string name;
  std::string version;
  std::string copyright;             // empty when the bundle sets none
  std::vector<std::string> authors;  // the publisher, when set
};

struct MenuBar {
  AboutMetadata about;
  std::vector<MenuItem> menus;  // each a submenu
};
