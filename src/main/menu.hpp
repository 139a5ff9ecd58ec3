#pragma once

#include <optional>
#include <string>

#include "shell/core/menu_model.hpp"
#include "shell/shell.hpp"

// The menu bar and the events its four custom items send to the page.

Result<MenuBar> build_menu(const AppContext& context);
MenuItem build_app_menu(const std::string& title, const MenuItem& check_for_updates);

// The event of a custom item's id, or nothing for any other id.
std::optional<std::string> menu_event_for(const std::string& item_id);

// Called on the main thread for every menu activation.
void menu_event_hook(Shell& shell, const std::string& item_id);
void emit_menu_event(Shell& shell, const std::string& event);
