#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/core/menu_model.hpp"

// Builds a GtkMenuBar from the platform-neutral description. Predefined items act on `window` and
// `view` directly; custom items call `on_custom` with their id. Items the platform has no
// counterpart for (Services, Hide Others, Show All) are left out. Main thread; `on_custom` is
// called there.
GtkWidget* build_gtk_menu_bar(const MenuBar& bar, GtkWindow* window, WebKitWebView* view, GtkAccelGroup* accel,
                              std::function<void(const std::string&)> on_custom);

// "CmdOrCtrl+O" → key and modifiers; false when the text is not understood.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);
