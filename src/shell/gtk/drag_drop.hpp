#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// Turns GTK drags over the web view into the page's drag events ("runtime://drag-enter", "-over",
// "-drop", "-leave") and keeps WebKit from handling the drop itself (it would navigate to the
// dropped file). `on_drop_paths` turns the dropped paths into grants and returns them canonical.
// Main thread; both callbacks are called there.
using DragEmit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
using DropGrant = std::function<std::vector<std::string>(const std::vector<std::string>& paths)>;

void attach_drag_drop(WebKitWebView* view, DragEmit emit, DropGrant on_drop_paths);
