/*
 * Turns a platform-neutral MenuBar into a GTK menu bar and its submenus, and parses shortcut text
 * into GTK keys and modifiers. build_gtk_menu_bar creates one Context, which the menu bar owns and
 * frees, and build_menu walks the items recursively, passing that Context to every activate
 * handler. Custom items hand their id to the caller's callback. Predefined items are looked up in
 * a fixed table and run run_standard, which acts on the window or web view directly. Shortcuts for
 * both kinds are registered in the caller's accelerator group.
 */
#include "shell/gtk/gtk_menu.hpp"

#include <memory>
#include <sstream>
#include <vector>

namespace {

struct Context {
  GtkWindow* window;
  WebKitWebView* view;
  GtkAccelGroup* accel;
  // Called from custom items' activate handlers, which check the stored function for emptiness
  // before calling it with the item's id.
  std::shared_ptr<std::function<void(const std::string&)>> on_custom;
  AboutMetadata about;
};

void show_about(const Context& c) {
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), c.about.name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), c.about.version.c_str());
  if (!c.about.copyright.empty()) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dialog), c.about.copyright.c_str());
  if (!c.about.authors.empty()) {
    std::vector<const char*> names;
    for (const auto& a : c.about.authors) names.push_back(a.c_str());
    // gtk_about_dialog_set_authors reads a null-terminated array, so the final null marks the end
    // of the names.
    names.push_back(nullptr);
    gtk_about_dialog_set_authors(GTK_ABOUT_DIALOG(dialog), names.data());
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), c.window);
  // Blocks in a nested loop until the dialog is dismissed; only then is it destroyed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

struct Standard {
  const char* id;
  const char* label;
  const char* accel;  // GTK accelerator text, or null
};

// Each id is distinct, so a predefined name matches at most one entry. The about label here is
// replaced by one built from the application name.
const Standard standards[] = {
    {"about", "About quillora", nullptr},
    {"hide", "Hide", "<Control>h"},
    {"quit", "Quit", "<Control>q"},
    {"close_window", "Close Window", "<Control>w"},
    {"copy", "Copy", "<Control>c"},
    {"select_all", "Select All", "<Control>a"},
    {"minimize", "Minimize", "<Control>m"},
    {"maximize", "Zoom", nullptr},
    {"fullscreen", "Enter Full Screen", "F11"},
};

void run_standard(const std::string& which, Context* c) {
  if (which == "about") return show_about(*c);
  // Both hide and minimize iconify the window.
  if (which == "hide" || which == "minimize") return gtk_window_iconify(c->window);
  // Quitting closes the one window the way its close button does, so the page's pending saves
  // are finished first.
  if (which == "quit") return gtk_window_close(c->window);
  if (which == "close_window") return gtk_window_close(c->window);
  if (which == "copy") return webkit_web_view_execute_editing_command(c->view, WEBKIT_EDITING_COMMAND_COPY);
  if (which == "select_all") return webkit_web_view_execute_editing_command(c->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c->window));
  // Before the window is realized there is no GdkWindow, so the state is empty and zoom or full
  // screen always enters rather than leaves.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (which == "maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED)
      gtk_window_unmaximize(c->window);
    else
      gtk_window_maximize(c->window);
  } else if (which == "fullscreen") {
    if (state & GDK_WINDOW_STATE_FULLSCREEN)
      gtk_window_unfullscreen(c->window);
    else
      gtk_window_fullscreen(c->window);
  }
}

void add_accel(GtkWidget* item, GtkAccelGroup* accel, guint key, GdkModifierType mods) {
  // A key of 0 means the text did not parse, so no accelerator is added.
  if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, Context* c) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), c->accel);
  // Starting as true drops a leading separator and collapses runs. For example, [Sep, A, Sep, Sep,
  // B] gives A, Sep, B. A skipped predefined item leaves the flag unchanged, so a separator on
  // either side of it still collapses.
  bool last_was_separator = true;
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        if (last_was_separator) continue;
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items, c));
        break;
      case MenuItem::Kind::Custom: {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        auto* id = new std::string(item.id);
        // The widget owns the id copy and frees it when destroyed; the activate handler reads it
        // back by key.
        g_object_set_data_full(G_OBJECT(widget), "quillora-id", id,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* ctx = static_cast<Context*>(data);
                           auto* item_id = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "quillora-id"));
                           if (item_id && *ctx->on_custom) (*ctx->on_custom)(*item_id);
                         }),
                         c);
        guint key = 0;
        GdkModifierType mods{};
        if (!item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods))
          add_accel(widget, c->accel, key, mods);
        break;
      }
      case MenuItem::Kind::Predefined: {
        const Standard* s = nullptr;
        for (const auto& candidate : standards) {
          if (item.predefined == candidate.id) s = &candidate;
        }
        // Names not in the table are left out of the menu.
        if (!s) continue;
        std::string label = s->label;
        if (item.predefined == "about") label = "About " + c->about.name;
        widget = gtk_menu_item_new_with_label(label.c_str());
        auto* which = new std::string(item.predefined);
        g_object_set_data_full(G_OBJECT(widget), "quillora-standard", which,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* w = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "quillora-standard"));
                           if (w) run_standard(*w, static_cast<Context*>(data));
                         }),
                         c);
        if (s->accel) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(s->accel, &key, &mods);
          add_accel(widget, c->accel, key, mods);
        }
        break;
      }
    }
    last_was_separator = item.kind == MenuItem::Kind::Separator;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // A separator left at the end by an omitted item is dropped.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GList* last = g_list_last(children);
  // Only one trailing separator can remain, because runs were already collapsed.
  if (last && GTK_IS_SEPARATOR_MENU_ITEM(last->data)) gtk_widget_destroy(GTK_WIDGET(last->data));
  g_list_free(children);
  return menu;
}

}  // namespace

// Every part but the last must be a modifier; any other word rejects the whole text. For example,
// "CmdOrCtrl+Shift+O" becomes "<Control><Shift>o". Empty text yields no parts and returns false.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  std::stringstream in(text);
  std::string part;
  std::string gtk_text;
  std::vector<std::string> parts;
  while (std::getline(in, part, '+')) parts.push_back(part);
  if (parts.empty()) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& m = parts[i];
    if (m == "CmdOrCtrl" || m == "CommandOrControl" || m == "Ctrl" || m == "Control")
      gtk_text += "<Control>";
    else if (m == "Shift")
      gtk_text += "<Shift>";
    else if (m == "Alt" || m == "Option")
      gtk_text += "<Alt>";
    else
      return false;
  }
  std::string k = parts.back();
  // A single-character key is lowered, so "O" and "o" produce the same GTK text.
  if (k.size() == 1) k[0] = static_cast<char>(g_ascii_tolower(k[0]));
  gtk_text += k;
  gtk_accelerator_parse(gtk_text.c_str(), &key, &mods);
  // gtk_accelerator_parse leaves the key at 0 for text it cannot read, which makes the result
  // false.
  return key != 0;
}

// The context created below is freed when the returned menu bar is destroyed. Item handlers hold
// it only as a raw pointer, so they must not run after that.
GtkWidget* build_gtk_menu_bar(const MenuBar& bar, GtkWindow* window, WebKitWebView* view, GtkAccelGroup* accel,
                              std::function<void(const std::string&)> on_custom) {
  // The context lives as long as the menu bar.
  auto* c = new Context{window, view, accel,
                        std::make_shared<std::function<void(const std::string&)>>(std::move(on_custom)), bar.about};
  GtkWidget* menubar = gtk_menu_bar_new();
  g_object_set_data_full(G_OBJECT(menubar), "quillora-menu-context", c,
                         [](gpointer p) { delete static_cast<Context*>(p); });
  for (const auto& top : bar.menus) {
    GtkWidget* item = gtk_menu_item_new_with_label(top.label.c_str());
    // All menus share the one context, so every item reaches the same window, view, accelerator
    // group and callback.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(top.items, c));
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), item);
  }
  return menubar;
}
